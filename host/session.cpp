// session: the session's life and loop (see session.h); what callers see
// and type is in session_io.cpp.
#include "session.h"

#include <poll.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zivevuva.h"

namespace zv::host {
namespace {

constexpr int kEndOfScriptGraceMs = 2000;  // a door may end by itself after its script
constexpr int kKillGraceMs = 2000;         // from SIGHUP to SIGKILL
constexpr int kQuietMs = 500;              // requests quiet this long: the session is over
constexpr int kQuietMaxMs = 3000;          // ... or this long after the last door ended

int elapsed_ms(Session::clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Session::clock::now() - since).count());
}

bool segment_exists() { return ::shmget(SEGMENT_KEY, 0, 0) != -1 || ::semget(SEMSET_KEY, 0, 0) != -1; }

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

}  // namespace

ScreenSize caller_screen_size(const CallerSettings& caller) {
  ScreenSize size;
  const std::uint32_t width = caller.acct.linlen;
  size.cols = width >= 35 && width <= 128 ? static_cast<int>(width) : 80;
  const int pagelen = caller.user.u_pagelen;
  size.rows = pagelen > 0 ? std::min(pagelen, kMaxScreenSize) : 24;
  return size;
}

std::string check_screen_steps(const HostSettings& settings, const Script& script) {
  for (const auto& [line, ls] : script.lines) {
    const ScreenSize size = caller_screen_size(settings.line[line]);
    for (const Step& st : ls.steps) {
      if (st.op != Op::screen && st.op != Op::screen_at) continue;
      if (st.row > size.rows)
        return st.where + ": row " + std::to_string(st.row) + " is below the caller's screen of " +
               std::to_string(size.rows) + " rows (line " + std::to_string(line) + ")";
      if (st.col > size.cols)
        return st.where + ": column " + std::to_string(st.col) + " is right of the caller's screen of " +
               std::to_string(size.cols) + " columns (line " + std::to_string(line) + ")";
    }
  }
  return "";
}

Session::Session(const HostSettings& settings, const Script& script, const SessionOptions& opt, HostLog& log)
    : settings_(settings), script_(script), opt_(opt), log_(log) {
  t0_ = last_request_ = clock::now();
}

Session::~Session() {
  restore_terminal();
  engine_.stop();
}

// ---- Start ----

std::string Session::start() {
  std::string err = start_host();
  if (!err.empty()) return err;
  err = start_doors();
  if (!err.empty()) {
    engine_.stop();
    return err;
  }
  if (opt_.interactive) enter_raw_mode();
  return "";
}

std::string Session::start_host() {
  if (!opt_.private_ipc && segment_exists() && !opt_.reuse)
    return "a host segment (key " + std::to_string(SEGMENT_KEY) + ") or semaphore set (key " +
           std::to_string(SEMSET_KEY) + ") exists already; another host may be running. Use --reuse to take it over.";
  Config cfg;
  cfg.lines = settings_.lines;
  for (int n = 0; n < settings_.lines; ++n) {
    const CallerSettings& cs = settings_.line[n];
    LineConfig lc;
    lc.ansi = cs.user.u_ansi;
    lc.pagelen = cs.user.u_pagelen;
    lc.linlen = cs.acct.linlen;
    lc.linfed = cs.acct.linfed;
    lc.name = cs.acct.acctname;
    lc.caller = false;  // set when a caller comes on
    cfg.line.push_back(lc);
  }
  cfg.private_ipc = opt_.private_ipc;
  std::string err = engine_.start(cfg);
  if (!err.empty() && opt_.private_ipc) {
    // No private IPC namespace here: go on in the shared one, but never
    // over another host's segment.
    log_.host("no private IPC namespace (%s); using the shared one", err.c_str());
    if (segment_exists() && !opt_.reuse)
      return "a host segment (key " + std::to_string(SEGMENT_KEY) + ") exists already. Use --reuse to take it over.";
    cfg.private_ipc = false;
    err = engine_.start(cfg);
  }
  if (!err.empty()) return "cannot start the host: " + err;
  engine_.on_output = [this](int line, const OutputBlock& b) { on_output(line, b); };
  engine_.on_request = [this](const Request& r) { on_request(r); };
  engine_.on_door_exit = [this](pid_t pid, int status) { on_door_exit(pid, status); };
  log_.host("%d line%s, door: %s", settings_.lines, settings_.lines == 1 ? "" : "s", opt_.door[0].c_str());
  return "";
}

std::string Session::start_doors() {
  if (opt_.interactive) callers_.push_back(0);
  for (const auto& [line, ls] : script_.lines) callers_.push_back(line);
  for (const int line : callers_) {
    LineState& l = lines_[line];
    engine_.user(line).u_stat = 1;
    l.used = true;
    const auto it = script_.lines.find(line);
    l.script = it == script_.lines.end() ? nullptr : &it->second;
    l.script_done = l.script == nullptr;
    const ScreenSize size = caller_screen_size(settings_.line[line]);
    l.screen.emplace(size.rows, size.cols, settings_.line[line].cp437 ? Charset::utf8 : Charset::cp437);
    l.door = engine_.start_door(line, opt_.door, DoorOptions{});
    if (l.door < 0) {
      log_.line(line, "cannot start the door");
      l.door_done = true;
      l.used = false;
      failures_.push_back({"", line, "the door did not start"});
      continue;
    }
    log_.line(line, "caller %s on %s, door %d", engine_.acct(line).acctname, engine_.tty_name(line).c_str(),
              static_cast<int>(l.door));
  }
  return "";
}

void Session::enter_raw_mode() {
  if (::tcgetattr(STDIN_FILENO, &saved_tty_) == 0) {
    termios raw = saved_tty_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) tty_raw_ = true;
  }
  const char banner[] = "zv-host: this terminal is the caller on line 0; Ctrl-] hangs up.\r\n";
  (void)!::write(STDOUT_FILENO, banner, sizeof banner - 1);
}

void Session::restore_terminal() {
  if (tty_raw_) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty_);
    tty_raw_ = false;
  }
}

// ---- The loop ----

void Session::run(const volatile std::sig_atomic_t* stop) {
  stop_ = stop;
  for (;;) {
    if (stop_requested()) break;
    serve_engine();
    read_local_terminal();
    run_scripts();
    chase_hung_doors();
    if (over()) break;
    check_time_limit();
  }
}

bool Session::stop_requested() {
  if (stop_ == nullptr || *stop_ == 0) return false;
  stopped_by_ = *stop_;
  log_.host("signal %d: stopping", stopped_by_);
  return true;
}

void Session::serve_engine() { engine_.step(opt_.interactive ? 0 : 5); }

void Session::read_local_terminal() {
  if (!opt_.interactive) return;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN) != 0) {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) hang_up(0, "end of input");
    if (n > 0) press(0, std::string_view(buf, static_cast<size_t>(n)));
  } else if ((p.revents & (POLLHUP | POLLERR)) != 0) {
    hang_up(0, "terminal closed");
  }
}

void Session::run_scripts() {
  for (const int line : callers_) {
    LineState& l = lines_[line];
    advance(line);
    if (l.script != nullptr && l.script_done && !l.door_done && !l.hung &&
        elapsed_ms(l.done_at) >= kEndOfScriptGraceMs)
      hang_up(line, "end of script");
  }
}

// Hang-up follow-up: SIGHUP, then SIGKILL, for a door that does not end.
void Session::chase_hung_doors() {
  for (const int i : callers_) {
    LineState& l = lines_[i];
    if (!l.hung || l.door_done) continue;
    const int ms = elapsed_ms(l.hung_at);
    if (l.kill_stage == 0 && ms >= settings_.hangup_grace_ms) {
      log_.line(i, "door %d still running after the hang-up: SIGHUP", static_cast<int>(l.door));
      engine_.signal_door(l.door, SIGHUP);
      l.kill_stage = 1;
    } else if (l.kill_stage == 1 && ms >= settings_.hangup_grace_ms + kKillGraceMs) {
      log_.line(i, "door %d still running: SIGKILL", static_cast<int>(l.door));
      engine_.signal_door(l.door, SIGKILL);
      l.kill_stage = 2;
    }
  }
}

// Every door ended and every script done; then the doors' last requests
// (and a game server's) get a moment to come in.
bool Session::over() {
  bool done = true;
  for (const int line : callers_) done = done && lines_[line].door_done && lines_[line].script_done;
  if (done && !all_done_) {
    all_done_ = true;
    all_done_at_ = clock::now();
  }
  return all_done_ && (elapsed_ms(last_request_) >= kQuietMs || elapsed_ms(all_done_at_) >= kQuietMaxMs);
}

void Session::check_time_limit() {
  if (timed_out_ || elapsed_ms(t0_) < opt_.limit_s * 1000) return;
  timed_out_ = true;
  failures_.push_back({"", -1, "the session did not end within " + std::to_string(opt_.limit_s) + " s"});
  log_.host("session time limit: hanging up every line");
  for (const int line : callers_) {
    lines_[line].script_done = true;
    hang_up(line, "session time limit");
  }
}

// ---- Requests and doors ----

bool Session::line_ok(int line) const { return line >= 0 && line < settings_.lines && lines_[line].used; }

void Session::on_request(const Request& r) {
  last_request_ = clock::now();
  const int line = r.line;
  switch (r.code) {
    case MSG_LOG:
      log_.line(line, "%s", r.text.c_str());
      return;
    case MSG_WAITEMPTY:
      return;  // the engine answers once the line's output is out
    case MSG_LOGOFF:
      log_.line(line, "log-off asked");
      if (line_ok(line)) hang_up(line, "log-off");
      return;
    case MSG_WAKEUP: {
      const int pid = r.flag & 0xffff;
      // 0 and 1 would name a process group or init: never signalled.
      if (pid <= 1) log_.line(line, "wake-up of process %d refused", pid);
      else if (::kill(pid, SIGUSR1) == 0) log_.line(line, "wake-up: SIGUSR1 to process %d", pid);
      else log_.line(line, "wake-up of process %d failed: %s", pid, std::strerror(errno));
      return;
    }
    case MSG_ECHO_ON:
    case MSG_ECHO_OFF:
    case MSG_ECHO_MODE2:
      if (line_ok(line)) {
        lines_[line].echo = r.code == MSG_ECHO_ON ? 1 : r.code == MSG_ECHO_OFF ? 0 : 2;
        log_.line(line, "echo %s", r.code == MSG_ECHO_ON ? "on" : r.code == MSG_ECHO_OFF ? "off" : "stars");
      } else {
        log_.line(line, "echo request %d for a line without a door", r.code);
      }
      return;
    case MSG_CLEARINPUT:
      if (line_ok(line)) lines_[line].typed.clear();
      log_.line(line, "pending input thrown away");
      return;
    default:
      log_.line(line, "request %d (length %d, flag %d)%s%s", r.code, r.length, r.flag, r.text.empty() ? "" : ": ",
                r.text.c_str());
  }
}

void Session::on_door_exit(pid_t pid, int status) {
  for (const int i : callers_) {
    LineState& l = lines_[i];
    if (l.door != pid) continue;
    l.door_done = true;
    l.status = status;
    log_.line(i, "door %d ended, status %d", static_cast<int>(pid), status);
    // The line is free again: no caller, no door owns it.
    engine_.user(i).u_stat = 0;
    std::memset(engine_.user(i).doors_id, 0, sizeof engine_.user(i).doors_id);
    if (l.more) {
      l.more = false;
      engine_.hold_output(i, false);
    }
  }
}

// ---- End ----

void Session::log_door_streams() {
  for (const int i : callers_) {
    const LineState& l = lines_[i];
    if (!l.used) continue;
    for (const std::string& s : {engine_.door_stdout(l.door), engine_.door_stderr(l.door)}) {
      std::istringstream in(s);
      std::string text;
      while (std::getline(in, text)) log_.line(i, "door wrote: %s", text.c_str());
    }
  }
}

void Session::write_transcripts() {
  for (const int line : callers_) {
    const std::string base = opt_.out_dir + "/line" + std::to_string(line);
    if (!write_file(base + ".txt", lines_[line].plain) || !write_file(base + ".ans", lines_[line].raw))
      log_.line(line, "cannot write the transcript %s.txt", base.c_str());
  }
}

void Session::save_snapshot(int line, const std::string& name) {
  const LineState& l = lines_[line];
  if (opt_.snapshot_dir.empty() || !l.screen) return;
  const std::string base = opt_.snapshot_dir + "/line" + std::to_string(line) + "-" + name;
  const std::string title =
      "line " + std::to_string(line) + " (" + engine_.acct(line).acctname + "): " + name;
  if (write_file(base + ".html", l.screen->html(title)) && write_file(base + ".txt", l.screen->text())) {
    log_.line(line, "snapshot %s: %s.html", name.c_str(), base.c_str());
    return;
  }
  log_.line(line, "cannot write the snapshot %s.html", base.c_str());
  failures_.push_back({"", line, "the snapshot " + base + ".html could not be written"});
}

void Session::finish() {
  restore_terminal();
  log_door_streams();
  if (!opt_.interactive) write_transcripts();
  for (const int line : callers_) save_snapshot(line, kEndSnapshot);
  for (const Failure& f : failures_) {
    const std::string what = (f.line >= 0 ? "line " + std::to_string(f.line) + ": " : "") + f.what;
    log_.host("FAILED %s", what.c_str());
  }
  log_.host("%s", failures_.empty() ? "session over: every expectation met" : "session over with failures");
  engine_.stop();
}

}  // namespace zv::host
