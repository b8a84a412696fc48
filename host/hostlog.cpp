// hostlog: see hostlog.h.
#include "hostlog.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace zv::host {

// Only a file that open() put in place is closed; the default, standard error, is left open.
HostLog::~HostLog() {
  if (f_ != stderr) std::fclose(f_);
}

std::string HostLog::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return std::strerror(errno);
  // The old file is closed only after the new one has opened, so a failed open leaves the log
  // where it was.
  if (f_ != stderr) std::fclose(f_);
  f_ = f;
  return "";
}

void HostLog::write(int line, const char* text) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  // strftime returns how many characters it wrote, and the milliseconds go right after them:
  // tv_usec 589123 gives 589, written as ".589".
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  if (line >= 0) std::fprintf(f_, "%s line %d: %s\n", stamp, line, text);
  else std::fprintf(f_, "%s host: %s\n", stamp, text);
  // Flushing every event lets a reader of the file see each event as soon as it is logged.
  std::fflush(f_);
}

void HostLog::line(int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than 1023 characters is cut by vsnprintf rather than overflowing the buffer.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  write(line, text);
}

void HostLog::host(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  write(-1, text);
}

}  // namespace zv::host
