// hostlog: see hostlog.h.
#include "hostlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace zv::host {

HostLog::HostLog() = default;

HostLog::~HostLog() {
  if (f_ != stderr) std::fclose(f_);
}

std::string HostLog::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return std::strerror(errno);
  if (f_ != stderr) std::fclose(f_);
  f_ = f;
  return "";
}

void HostLog::write(int line, const char* text) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_).count();
  const double s = static_cast<double>(ms) / 1000.0;
  if (line >= 0) std::fprintf(f_, "[%7.3f] line %d: %s\n", s, line, text);
  else std::fprintf(f_, "[%7.3f] host: %s\n", s, text);
  std::fflush(f_);
}

void HostLog::line(int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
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
