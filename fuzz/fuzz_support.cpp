// Helpers shared by the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zvfuzz {
namespace {

// Empty until the first scratch_dir call; afterwards every call returns this cached path, whatever
// its max_len.
std::string dir;

void remove_dir() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace

const std::string& scratch_dir(std::size_t max_len) {
  if (!dir.empty()) return dir;
  // A memory file system first: the targets rewrite their files thousands
  // of times a second, and a disk file system flushes a file cut back by
  // O_TRUNC when it is closed.
  const char* given = std::getenv("ZV_FUZZ_SCRATCH");
  std::string tmpl = "/dev/shm/zvf-XXXXXX";
  // The +9 counts the seven-character "/XXXXXX", the final "/" and one byte more: a 10-character
  // $ZV_FUZZ_SCRATCH needs a max_len of at least 19 and gives a directory path of 18 characters.
  if (given != nullptr && *given != '\0' && std::strlen(given) + 9 <= max_len) {
    tmpl = std::string(given) + "/XXXXXX";
  } else if (::access("/dev/shm", W_OK) != 0) {
    const char* base = std::getenv("TMPDIR");
    tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zvf-XXXXXX";
    // The +1 counts the final "/" added below; the /tmp fallback is not measured against max_len.
    if (tmpl.size() + 1 > max_len) tmpl = "/tmp/zvf-XXXXXX";
  }
  // mkdtemp replaces the X's inside tmpl itself, so dir gets the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) broken("cannot make a directory %s", tmpl.c_str());
  dir = tmpl + "/";
  // Runs only once, because every later call returns early at the cached dir.
  std::atexit(remove_dir);
  return dir;
}

void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) broken("cannot write %s", path.c_str());
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    // A write of zero bytes counts as a failure, so the loop cannot spin forever; short writes
    // just continue from done.
    if (n <= 0) broken("cannot write %s", path.c_str());
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Text exact_text(const uint8_t* data, std::size_t size) {
  // memchr is not called on a zero-length input, whose data pointer may be null.
  const void* nul = size == 0 ? nullptr : std::memchr(data, 0, size);
  Text t;
  t.length = nul != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  t.bytes = std::make_unique<char[]>(t.length + 1);
  if (t.length != 0) std::memcpy(t.bytes.get(), data, t.length);
  t.bytes[t.length] = '\0';
  return t;
}

void broken(const char* format, ...) {
  std::fputs("fuzz: broken: ", stderr);
  std::va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::abort();
}

std::string printable(const char* s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The backslash is escaped too, so a literal "\x41" in the text cannot be mistaken for an
    // escaped byte.
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace zvfuzz
