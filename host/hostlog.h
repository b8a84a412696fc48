// hostlog: the reference host's log, one event a line, stamped with the
// local wall-clock time to the millisecond:
//   2025-03-14 09:26:53.589 host: session begins: 2 lines, door: ./hello
//   2025-03-14 09:26:53.861 line 0: door log line
// Events of a line carry its number; events of the host as a whole say
// "host". A log file is appended to, so that sessions follow each other in
// it; every line is flushed when written.
#pragma once

#include <cstdio>
#include <string>

namespace zv::host {

class HostLog {
 public:
  // Logs to standard error until open() succeeds.
  HostLog() = default;
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Opens `path` for appending (creating it). Returns "" or why it could
  // not be opened (the log then stays where it was).
  std::string open(const std::string& path);

  // One event of `line` (0..63), or of the host when `line` is negative.
  void line(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void host(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  void write(int line, const char* text);

  std::FILE* f_ = stderr;
};

}  // namespace zv::host
