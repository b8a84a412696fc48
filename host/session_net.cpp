// session_net: the session's side of the network callers (see session.h
// and listen.h): which lines they may take, putting one on a line, and what
// the listener learns about a line.
#include <cstdint>
#include <cstring>

#include <zivevuva/abuf.h>
#include "listen.h"
#include <zivevuva/semutils.h>
#include "session.h"
#include <zivevuva/zivevuva.h>

namespace zv::host {

std::string Session::start_listening() {
  bool any = false;
  for (int line = 0; line < settings_.lines; ++line) {
    bool held = false;
    for (const int c : callers_) held = held || c == line;
    net_line_[line] = !held;
    any = any || !held;
  }
  if (!any) return "no line is left for network callers: the local caller and the script hold every line";
  net_only_ = callers_.empty();
  net_ = std::make_unique<Listener>(*this, settings_, log_);
  return net_->open(opt_.listen);
}

std::string Session::listen_address() const { return net_ ? net_->address() : ""; }

void Session::serve_network() {
  if (!net_) return;
  net_->step();
  // Nobody reads the engine's own records of what went by on a listening
  // host; left alone they would grow with every call.
  engine_.clear_records();
}

// Only listening, with no connection open and no door running: nothing
// can happen before a caller connects.
bool Session::nobody_on() {
  if (!net_only_ || !net_ || net_->connections() > 0) return false;
  for (int line = 0; line < settings_.lines; ++line)
    if (lines_[line].used && !lines_[line].door_done) return false;
  return true;
}

bool Session::line_free(int line) const {
  if (line < 0 || line >= settings_.lines || !net_line_[line]) return false;
  const LineState& l = lines_[line];
  return !l.used || l.door_done;
}

std::string Session::take_caller(int line, const CallerSettings& c) {
  if (!line_free(line)) return "the line is not free";
  settings_.line[line] = c;
  // What the last caller left: blocks its door did not read, output not
  // shown, a held "more" prompt.
  clean_queue(engine_.user(line).door_inq);
  engine_.discard_output(line);
  engine_.hold_output(line, false);
  user_rec& u = engine_.user(line);
  const user_rec kept = u;
  u = c.user;
  std::memset(u.doors_id, 0, sizeof u.doors_id);
  u.door_inq = kept.door_inq;
  u.door_outq = kept.door_outq;
  u.u_stat = 1;
  engine_.acct(line) = c.acct;
  // The last caller's door has been judged and logged: the engine need
  // not keep it any longer.
  if (lines_[line].door > 0) engine_.forget_door(lines_[line].door);
  lines_[line] = LineState{};
  LineState& l = lines_[line];
  l.used = true;
  bool listed = false;
  for (const int n : callers_) listed = listed || n == line;
  if (!listed) callers_.push_back(line);
  DoorOptions door_opt;
  door_opt.out = Stream::capture;
  door_opt.err = Stream::with_out;
  l.door = engine_.start_door(line, opt_.door, door_opt);
  std::string err = l.door < 0 ? "no process" : engine_.door_start_error(l.door);
  if (!err.empty()) {
    // The line stays free; a door that never ran is no caller's failure.
    l.door_done = true;
    l.end_checked = true;
    u.u_stat = 0;
    return err;
  }
  log_.line(line, "caller %s on %s, door %d", engine_.acct(line).acctname, engine_.tty_name(line).c_str(),
            static_cast<int>(l.door));
  return "";
}

void Session::resize(int line, int cols, int rows) {
  if (line < 0 || line >= settings_.lines) return;
  CallerSettings& c = settings_.line[line];
  fit_window(c, cols, rows);
  engine_.acct(line).linlen = c.acct.linlen;
  engine_.user(line).u_pagelen = c.user.u_pagelen;
}

int Session::input_backlog(int line) {
  const int q = engine_.user(line).door_inq;
  if (!valid_queue(q) || lock_wait(semid, SEM_QUEUES) != 0) return 0;
  // Counted as far as the links stay inside the block pool (a door could
  // have damaged them), and never round a loop.
  const auto first = reinterpret_cast<std::uintptr_t>(engine_.segment().mdblist);
  const auto last = first + sizeof engine_.segment().mdblist;
  int n = 0;
  for (addr32 a = engine_.segment().mdb[q]; a != 0 && n < NUM_MDBS; ++n) {
    const auto at = reinterpret_cast<std::uintptr_t>(from_addr<mdbrec>(a));
    if (at < first || at >= last || (at - first) % sizeof(mdbrec) != 0) break;
    a = from_addr<mdbrec>(a)->fptr;
  }
  lock_rel(semid, SEM_QUEUES);
  return n;
}

int Session::free_blocks() { return engine_.segment().free_m_cnt; }

bool Session::hot_keys(int line) { return engine_.user(line).hotkeys == 1; }

}  // namespace zv::host
