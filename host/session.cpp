// session: the session's life, loop, requests and verdict (see session.h);
// what callers see and type, and the scripts' steps, are in session_io.cpp.
#include "session.h"

#include <poll.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "listen.h"
#include <zivevuva/zivevuva.h>

namespace zv::host {
namespace {

constexpr int END_OF_SCRIPT_GRACE_MS = 2000;  // a door may end by itself after its script
constexpr int KILL_GRACE_MS = 2000;         // from SIGHUP to SIGKILL
constexpr int QUIET_MS = 500;              // requests quiet this long: the session is over
constexpr int QUIET_MAX_MS = 3000;          // ... or this long after the last door ended

int elapsed_ms(Session::clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Session::clock::now() - since).count());
}

bool segment_exists() { return ::shmget(SEGMENT_KEY, 0, 0) != -1 || ::semget(SEMSET_KEY, 0, 0) != -1; }

// Writes `data` to a new file `path`. Returns "" or why it failed.
std::string write_file(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::strerror(errno);
  const bool wrote = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const int e = errno;
  if (std::fclose(f) != 0 || !wrote) return std::strerror(wrote ? errno : e);
  return "";
}

}  // namespace

ScreenSize caller_screen_size(const CallerSettings& caller) {
  ScreenSize size;
  const std::uint32_t width = caller.acct.linlen;
  size.cols = width >= 35 && width <= 128 ? static_cast<int>(width) : 80;
  const int pagelen = caller.user.u_pagelen;
  size.rows = pagelen > 0 ? std::min(pagelen, MAX_SCREEN_SIZE) : 24;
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

std::string describe(const Failure& f) {
  std::string s = f.where.empty() ? "" : f.where + ": ";
  if (f.line >= 0) s += "line " + std::to_string(f.line) + ": ";
  return s + f.what;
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
  if (!opt_.out_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt_.out_dir, ec);
    if (ec) return "cannot create the transcript directory " + opt_.out_dir + ": " + ec.message();
  }
  if (!opt_.snapshot_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt_.snapshot_dir, ec);
    if (ec) return "cannot create the snapshot directory " + opt_.snapshot_dir + ": " + ec.message();
  }
  std::string err = start_host();
  if (!err.empty()) return err;
  configure_lines();
  err = start_doors();
  if (err.empty() && !opt_.listen.empty()) err = start_listening();
  if (!err.empty()) {
    log_.host("the session could not start: %s", err.c_str());
    net_.reset();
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
    LineConfig lc;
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
  log_.host("session begins: %d line%s, door: %s", settings_.lines, settings_.lines == 1 ? "" : "s",
            opt_.door[0].c_str());
  return "";
}

// The configured host and callers into the segment: cfg whole, acct[i]
// whole, user[i] but for the fields the host manages.
void Session::configure_lines() {
  engine_.segment().cfg = settings_.cfg;
  for (int n = 0; n < settings_.lines; ++n) {
    user_rec& u = engine_.user(n);
    user_rec kept = u;
    u = settings_.line[n].user;
    std::memcpy(u.doors_id, kept.doors_id, sizeof u.doors_id);
    u.u_stat = kept.u_stat;
    u.door_inq = kept.door_inq;
    u.door_outq = kept.door_outq;
    engine_.acct(n) = settings_.line[n].acct;
  }
}

std::string Session::start_doors() {
  if (opt_.interactive) callers_.push_back(0);
  for (const auto& [line, ls] : script_.lines) callers_.push_back(line);
  DoorOptions door_opt;
  door_opt.out = Stream::capture;
  door_opt.err = Stream::with_out;  // one stream, in the order written
  for (const int line : callers_) {
    LineState& l = lines_[line];
    engine_.user(line).u_stat = 1;
    l.used = true;
    const auto it = script_.lines.find(line);
    l.script = it == script_.lines.end() ? nullptr : &it->second;
    l.script_done = l.script == nullptr;
    const ScreenSize size = caller_screen_size(settings_.line[line]);
    l.screen.emplace(size.rows, size.cols, shows_utf8(settings_.line[line]) ? Charset::utf8 : Charset::cp437);
    l.door = engine_.start_door(line, opt_.door, door_opt);
    if (l.door < 0) return "line " + std::to_string(line) + ": cannot start the door: no process";
    const std::string err = engine_.door_start_error(l.door);
    if (!err.empty()) return "line " + std::to_string(line) + ": cannot start the door: " + err;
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
    serve_network();
    log_door_output(false);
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
  log_.host("stopped by %s", describe(DoorEnd{true, stopped_by_}).c_str());
  return true;
}

void Session::serve_engine() {
  // A listening host that nobody calls waits for a caller in one sleep,
  // not in looks a few milliseconds apart.
  constexpr int IDLE_WAIT_MS = 100;
  if (nobody_on()) {
    net_->wait_for_caller(IDLE_WAIT_MS);
    engine_.step(0);
    return;
  }
  engine_.step(opt_.interactive ? 0 : 5);
}

// The doors' standard output and error, line by line as they come; with
// `all` also an unfinished last line.
void Session::log_door_output(bool all) {
  for (const int line : callers_) log_door_output(line, all);
}

void Session::log_door_output(int line, bool all) {
  LineState& l = lines_[line];
  if (l.door < 0) return;
  const std::string& out = engine_.door_stdout(l.door);
  for (;;) {
    const size_t nl = out.find('\n', l.logged);
    if (nl == std::string::npos && !(all && l.logged < out.size())) break;
    const size_t end = nl == std::string::npos ? out.size() : nl;
    std::string text = out.substr(l.logged, end - l.logged);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    log_.line(line, "door: %s", text.c_str());
    l.logged = nl == std::string::npos ? out.size() : nl + 1;
  }
}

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

// Steps every script as far as it goes now; a line whose script is done but
// whose door still runs (or whose "more" prompt still waits) a moment later
// is hung up.
void Session::run_scripts() {
  for (const int line : callers_) {
    LineState& l = lines_[line];
    advance(line);
    if (l.script != nullptr && l.script_done && !l.hung && (!l.door_done || l.more) &&
        elapsed_ms(l.done_at) >= END_OF_SCRIPT_GRACE_MS)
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
    } else if (l.kill_stage == 1 && ms >= settings_.hangup_grace_ms + KILL_GRACE_MS) {
      log_.line(i, "door %d still running: SIGKILL", static_cast<int>(l.door));
      engine_.signal_door(l.door, SIGKILL);
      l.kill_stage = 2;
    }
  }
}

// Every door ended, every script done and no prompt waiting; then the
// doors' last requests (and a game server's) get a moment to come in.
bool Session::over() {
  bool done = true;
  for (const int line : callers_) {
    const LineState& l = lines_[line];
    done = done && l.door_done && l.script_done && (!l.more || l.hung);
  }
  // Listening goes on until a stop signal or the time limit, or until the
  // local caller's door has ended; then the network callers are hung up
  // (again a no-op once they are) and their doors are waited for.
  if (net_) {
    const bool local_left = opt_.interactive && lines_[0].door_done;
    if (!timed_out_ && !local_left) return false;
    if (local_left) net_->close_all("The host is shutting down");
  }
  if (done && !all_done_) {
    all_done_ = true;
    all_done_at_ = clock::now();
  }
  return all_done_ && (elapsed_ms(last_request_) >= QUIET_MS || elapsed_ms(all_done_at_) >= QUIET_MAX_MS);
}

void Session::check_time_limit() {
  if (timed_out_ || opt_.limit_s <= 0 || elapsed_ms(t0_) < opt_.limit_s * 1000) return;
  timed_out_ = true;
  const std::string limit = std::to_string(opt_.limit_s) + " s";
  // A listening host is meant to run until its time is up; its scripts are
  // judged below all the same.
  if (!net_) failures_.push_back({"", -1, "expected the session to end within " + limit + "; it was still running"});
  log_.host("session time limit: hanging up every line");
  if (net_) net_->close_all("The host's time is up");
  for (const int line : callers_) {
    LineState& l = lines_[line];
    if (!l.script_done && l.step < l.script->steps.size()) {
      const Step& st = l.script->steps[l.step];
      std::string what = st.op == Op::expect ? "expected \"" + st.text + "\""
                         : st.op == Op::exit ? "expected the door to end with " + describe(st.end)
                                             : "was at this step";
      fail(line, st.where, what + "; the session's time limit of " + limit + " ran out first");
    }
    l.script_done = true;
    hang_up(line, "session time limit");
  }
}

// ---- Requests and doors ----

bool Session::line_ok(int line) const { return line >= 0 && line < settings_.lines && lines_[line].used; }

void Session::on_request(const Request& r) {
  last_request_ = clock::now();
  const int line = r.line;
  if (line < 0 || line >= settings_.lines) {
    log_.host("request %d names line %d, which this host does not have (length %d, flag %d)%s%s", r.code, line,
              r.length, r.flag, r.text.empty() ? "" : ": ", r.text.c_str());
    return;
  }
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
    log_door_output(i, true);  // what it wrote comes before its end
    l.door_done = true;
    const int sig = engine_.door_signal(pid);
    l.end = sig != 0 ? DoorEnd{true, sig} : DoorEnd{false, status};
    if (sig != 0) log_.line(i, "door %d killed by %s", static_cast<int>(pid), describe(l.end).c_str());
    else log_.line(i, "door %d ended, status %d", static_cast<int>(pid), status);
    // The line is free again: no caller, no door owns it. Output the door
    // queued is still shown (and paged).
    engine_.user(i).u_stat = 0;
    std::memset(engine_.user(i).doors_id, 0, sizeof engine_.user(i).doors_id);
    if (net_line_[i]) {
      // The next caller may take the line at once: judge this door now.
      judge_door_end(i);
      if (net_) net_->line_freed(i);
    }
  }
}

// ---- End ----

// A door that ended otherwise than with status 0, unless an exit step
// judged its end already.
void Session::check_door_ends() {
  for (const int line : callers_) judge_door_end(line);
}

void Session::judge_door_end(int line) {
  LineState& l = lines_[line];
  if (!l.door_done || l.end_checked || l.end == DoorEnd{}) return;
  l.end_checked = true;
  std::string how = l.end.signaled ? "it was killed by " + describe(l.end) : "it ended with " + describe(l.end);
  if (l.end.signaled && l.kill_stage > 0 && (l.end.value == SIGHUP || l.end.value == SIGKILL))
    how += ", sent by the host because it outlived the hang-up";
  failures_.push_back({l.script != nullptr ? l.script->where : "", line, "expected the door to end with status 0; " + how});
}

void Session::write_transcripts() {
  for (const int line : callers_) {
    const std::string base = opt_.out_dir + "/line" + std::to_string(line);
    for (const auto& [path, data] : {std::pair{base + ".txt", &lines_[line].plain}, {base + ".ans", &lines_[line].raw}}) {
      const std::string err = write_file(path, *data);
      if (!err.empty()) failures_.push_back({"", line, "cannot write the transcript " + path + ": " + err});
    }
  }
}

void Session::save_snapshot(int line, const std::string& name) {
  const LineState& l = lines_[line];
  if (opt_.snapshot_dir.empty() || !l.screen) return;
  const std::string base = opt_.snapshot_dir + "/line" + std::to_string(line) + "-" + name;
  const std::string title = "line " + std::to_string(line) + " (" + engine_.acct(line).acctname + "): " + name;
  for (const auto& [path, data] : {std::pair{base + ".html", l.screen->html(title)}, {base + ".txt", l.screen->text()}}) {
    const std::string err = write_file(path, data);
    if (!err.empty()) {
      failures_.push_back({"", line, "cannot write the snapshot " + path + ": " + err});
      return;
    }
  }
  log_.line(line, "snapshot %s: %s.html", name.c_str(), base.c_str());
}

void Session::finish() {
  restore_terminal();
  if (net_) net_->close_all("The host is shutting down");
  log_door_output(true);
  check_door_ends();
  if (!opt_.interactive && !opt_.out_dir.empty()) write_transcripts();
  for (const int line : callers_) save_snapshot(line, END_SNAPSHOT);
  for (const Failure& f : failures_) log_.host("FAILED %s", describe(f).c_str());
  if (net_only_)  // only listening: a signal or the time limit is its normal end
    log_.host("listening over (%s): %s", stopped_by_ != 0 ? describe(DoorEnd{true, stopped_by_}).c_str() : "its time limit",
              failures_.empty() ? "every door ended with status 0"
                                : (std::to_string(failures_.size()) + " door" + (failures_.size() == 1 ? "" : "s") +
                                   " did not end with status 0").c_str());
  else if (stopped_by_ != 0)
    log_.host("session stopped by %s before its end: its expectations were not all checked",
              describe(DoorEnd{true, stopped_by_}).c_str());
  else if (!failures_.empty())
    log_.host("session over: %zu unmet expectation%s", failures_.size(), failures_.size() == 1 ? "" : "s");
  else if (opt_.interactive)
    log_.host("session over");
  else
    log_.host("session over: every expectation met");
  engine_.stop();
}

}  // namespace zv::host
