// libFuzzer target: fetching texts from a damaged message-text library.
// The input (layout in getmsg_input.h) holds an index file and a data file,
// which become the asked-for flavour's pair (the other flavours' files are
// empty), the caller's buffer start (its "MAX:" limit) and a label.
//
// The caller's buffer has exactly the room the rules promise to use: the
// limit when one is given, otherwise the longest text the data file can
// give or the error text. A label the index holds must give the bytes of
// the data file it names, cut to the limit and to the file's end; any other
// answer is an error text, NUL-terminated within the limit. Nothing may
// read or write outside its buffers, and the index is never written.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include <zivevuva/dbfutl.h>
#include "fuzz_support.h"
#include "getmsg_input.h"
#include <zivevuva/zivevuva.h>

namespace {

zv::cfg_rec config;
const char* const INDEX_FILES[] = {"msgtext.dbf", "msgansi.dbf", "msgrip.dbf"};
const char* const DATA_FILES[] = {"msgtext.dat", "msgansi.dat", "msgrip.dat"};

// The limit the buffer's start sets: -1 for none.
long model_limit(const std::string& start) {
  if (start.size() < 4 || ::strncasecmp(start.c_str(), "MAX:", 4) != 0) return -1;
  const char* p = start.c_str() + 4;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = std::min<long long>(v * 10 + (*p - '0'), INT_MAX);
  if (negative) v = -v;
  if (v == -1) return -1;
  return v < 0 ? 0 : static_cast<long>(v);
}

std::string file_in(const char* name) { return zvfuzz::scratch_dir() + name; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = zvfuzz::scratch_dir(sizeof config.bbs_path);
  std::snprintf(config.bbs_path, sizeof config.bbs_path, "%s", dir.c_str());
  zv::cfg = &config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zvfuzz::GetmsgInput in = zvfuzz::read_getmsg_input(data, size);
  const int slot = in.flavour < zv::MSG_FLAVOURS ? in.flavour : 0;
  for (int f = 0; f < zv::MSG_FLAVOURS; ++f) {
    const bool mine = f == slot;
    zvfuzz::write_file(file_in(INDEX_FILES[f]), reinterpret_cast<const uint8_t*>(in.index.data()), mine ? in.index.size() : 0);
    zvfuzz::write_file(file_in(DATA_FILES[f]), reinterpret_cast<const uint8_t*>(in.data.data()), mine ? in.data.size() : 0);
  }

  if (in.label_from_index) {
    zv::index_desc d;
    if (zv::open_index(file_in(INDEX_FILES[slot]).c_str(), &d, 0) != 1) zvfuzz::broken("cannot open the index");
    zv::index_entry e;
    for (int i = 0; i <= in.label_pick && zv::next_key(&e, &d) == 1; ++i)
      in.label.assign(e.key, ::strnlen(e.key, sizeof e.key));
    zv::close_index(&d);
  }

  const long limit = model_limit(in.buf_start);
  const std::size_t longest = std::max(in.data.size(), in.label.size() + 200);
  const std::size_t used = limit < 0 ? longest : std::min(static_cast<std::size_t>(limit), longest);
  const std::size_t room = std::max(used, in.buf_start.size() + 1);
  auto buf = std::make_unique<char[]>(room);
  std::memcpy(buf.get(), in.buf_start.c_str(), in.buf_start.size() + 1);
  struct stat before;
  if (::stat(file_in(INDEX_FILES[slot]).c_str(), &before) != 0) zvfuzz::broken("the index is gone");

  const int n = zv::getmsg(in.flavour, in.label.c_str(), buf.get());
  zv::close_msg_file();

  if (n < 0 || static_cast<std::size_t>(n) > used) zvfuzz::broken("getmsg gave %d bytes, the room is %zu", n, used);
  struct stat after;
  if (::stat(file_in(INDEX_FILES[slot]).c_str(), &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    zvfuzz::broken("the index was written");

  // What the index says about the label.
  bool found = false;
  zv::index_entry e{};
  if (in.flavour < zv::MSG_FLAVOURS && in.label.size() <= static_cast<std::size_t>(zv::MSG_LABEL_MAX)) {
    zv::index_desc d;
    if (zv::open_index(file_in(INDEX_FILES[slot]).c_str(), &d, 0) != 1) zvfuzz::broken("cannot open the index");
    std::memcpy(e.key, in.label.c_str(), in.label.size() + 1);
    found = zv::locate_key(&e, &d) == 1;
    zv::close_index(&d);
  }
  if (found) {
    long long count = e.reclen;
    if (limit >= 0 && limit < count) count = limit;
    const long long pos = e.recptr;
    long long want = 0;
    if (pos >= 0 && count > 0 && pos < static_cast<long long>(in.data.size()))
      want = std::min<long long>(count, static_cast<long long>(in.data.size()) - pos);
    if (n != want || (want > 0 && std::memcmp(buf.get(), in.data.data() + pos, static_cast<std::size_t>(want)) != 0))
      zvfuzz::broken("label \"%s\" (offset %d, length %d): got %d bytes, want %lld of the data file",
                     in.label.c_str(), e.recptr, e.reclen, n, want);
  } else if (limit != 0) {
    if (static_cast<std::size_t>(n) >= room || buf[static_cast<std::size_t>(n)] != '\0' || (limit > 0 && n >= limit))
      zvfuzz::broken("an error text of %d bytes within a limit of %ld, not ended by its NUL", n, limit);
  } else if (n != 0) {
    zvfuzz::broken("an error text of %d bytes with a limit of 0", n);
  }
  return 0;
}
