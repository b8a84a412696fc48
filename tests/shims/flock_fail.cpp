// A flock to preload (LD_PRELOAD) into a program under test, to play a file
// system on which locks cannot work:
//
//   ZV_FLOCK_ERRNO=N     every request for a lock fails with errno N
//   ZV_FLOCK_MATCH=TEXT  ... only on files whose path contains TEXT
//   ZV_FLOCK_COUNT=FILE  every request for a lock appends one byte to FILE
//
// Without ZV_FLOCK_ERRNO, and for every unlock, the C library's flock does
// the work. The variables are read at each call, so a program may change
// them as it goes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using flock_fn = int (*)(int, int);

flock_fn real_flock() {
  static flock_fn fn = reinterpret_cast<flock_fn>(::dlsym(RTLD_NEXT, "flock"));
  return fn;
}

void count_request() {
  const char* file = std::getenv("ZV_FLOCK_COUNT");
  if (file == nullptr) return;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, "l", 1) != 1) {
  }
  ::close(fd);
}

bool path_matches(int fd, const char* text) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  return std::strstr(path, text) != nullptr;
}

}  // namespace

extern "C" int flock(int fd, int op) {
  const int saved = errno;
  const bool request = (op & LOCK_UN) == 0;
  if (request) count_request();
  const char* err = std::getenv("ZV_FLOCK_ERRNO");
  if (request && err != nullptr) {
    const char* match = std::getenv("ZV_FLOCK_MATCH");
    if (match == nullptr || path_matches(fd, match)) {
      errno = std::atoi(err);
      return -1;
    }
  }
  errno = saved;
  const flock_fn fn = real_flock();
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn(fd, op);
}
