// libFuzzer target: the input is an index file. It is opened, walked both
// ways, searched, changed, walked again and checked; nothing may read or
// write outside its buffers, hang or crash. The last byte also chooses
// duplicates and the size of the cache of unchanged blocks.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zivevuva/bplus.h>
#include "fuzz_support.h"

namespace {

std::string file_path;

void set_key(zv::index_entry* e, const char* k, size_t n) {
  std::memset(e, 0, sizeof *e);
  if (n > 99) n = 99;
  std::memcpy(e->key, k, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (file_path.empty()) file_path = zvfuzz::scratch_dir() + "f.idx";
  zvfuzz::write_file(file_path, data, size);

  const int dups = size > 0 && (data[size - 1] & 1);
  // The cache of unchanged blocks: built in, none, or three blocks (fewer
  // than the four slots can hold at once).
  static unsigned char cache_mem[8192];
  switch (size > 0 ? (data[size - 1] >> 1) % 3 : 0) {
    case 0: zv::index_cache_default(); break;
    case 1: zv::index_cache_memory(nullptr, 0); break;
    default: zv::index_cache_memory(cache_mem, zv::index_cache_bytes(3)); break;
  }
  zv::index_desc d;
  if (zv::open_index(file_path.c_str(), &d, dups) != 1) std::abort();
  zv::index_entry e, keys[4];
  int nkeys = 0, steps = 0;
  while (zv::next_key(&e, &d) == 1 && ++steps < 20000)
    if (nkeys < 4 && steps % 3 == 1) keys[nkeys++] = e;
  steps = 0;
  while (zv::prev_key(&e, &d) == 1 && ++steps < 20000) {
  }
  for (int i = 0; i < nkeys; ++i) {
    e = keys[i];
    for (char* c = e.key; *c; ++c) *c = static_cast<char>(*c ^ ((*c >= 'a' && *c <= 'z') ? 0x20 : 0));
    zv::find_key(&e, &d);
    e = keys[i];
    zv::locate_key(&e, &d);
    e = keys[i];
    zv::find_exact(&e, &d);
  }
  static const char* probes[] = {"", "a", "m", "zzzz", "~"};
  for (const char* p : probes) {
    set_key(&e, p, std::strlen(p));
    zv::locate_key(&e, &d);
  }
  // Changes: keys made from the input, then some removed again.
  char k[100];
  for (int i = 0; i < 24; ++i) {
    size_t n = 1 + (size ? data[(i * 131) % size] % 99 : i);
    for (size_t j = 0; j < n; ++j) k[j] = static_cast<char>('A' + (i * 7 + j) % 58);
    set_key(&e, k, n);
    e.recptr = i;
    zv::add_key(&e, &d);
  }
  for (int i = 0; i < nkeys; ++i) {
    e = keys[i];
    zv::delete_key(&e, &d);
  }
  for (int i = 0; i < 24; i += 2) {
    size_t n = 1 + (size ? data[(i * 131) % size] % 99 : i);
    for (size_t j = 0; j < n; ++j) k[j] = static_cast<char>('A' + (i * 7 + j) % 58);
    set_key(&e, k, n);
    e.recptr = i;
    zv::delete_key(&e, &d);
  }
  zv::first_key(&d);
  steps = 0;
  while (zv::next_key(&e, &d) == 1 && ++steps < 20000) {
  }
  zv::buffer_flush(&d);
  zv::index_check_report rep;
  zv::check_index_fd(d.fd, dups, &rep);
  zv::close_index(&d);
  return 0;
}
