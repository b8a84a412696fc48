// hostlog: the reference host's log, one event a line:
//   [  1.234] host: 2 lines, door: ./hello
//   [  1.502] line 0: door log line
// Events of a line carry its number; events of the host as a whole say
// "host". Every line is flushed when written.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace zv::host {

class HostLog {
 public:
  // Logs to standard error until open() succeeds.
  HostLog();
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Opens `path` for writing (from its start). Returns "" or why it could
  // not be opened (the log then stays where it was).
  std::string open(const std::string& path);

  // One event of `line` (0..63), or of the host when `line` is negative.
  void line(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void host(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  void write(int line, const char* text);

  std::FILE* f_ = stderr;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

}  // namespace zv::host
