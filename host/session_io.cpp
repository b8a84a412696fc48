// session_io: what the session's callers are shown and what they type:
// output blocks and "more" prompts, echo and the typed line, hang-ups, and
// the scripted callers' steps (see session.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cp437.h"
#include "session.h"
#include "text.h"
#include "zivevuva.h"

namespace zv::host {
namespace {

constexpr unsigned char kHangupKey = 0x1d;  // Ctrl-]
constexpr size_t kTypedMax = 255;           // longest line a caller can type
constexpr char kMorePrompt[] = "[more]";

int elapsed_ms(Session::clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Session::clock::now() - since).count());
}

void write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// ---- Shown to the caller ----

// Feeds bytes the caller saw into the line's plain-text record.
void Session::add_plain(LineState& l, const std::string& bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (l.esc == 1) {
      l.esc = c == '[' ? 2 : 0;
      continue;
    }
    if (l.esc == 2) {
      if (c >= 0x40 && c <= 0x7e) l.esc = 0;
      continue;
    }
    if (c == 0x1b) {
      l.esc = 1;
      continue;
    }
    if (c == '\r') {
      l.plain.push_back('\n');
      l.last_cr = true;
      continue;
    }
    const bool after_cr = l.last_cr;
    l.last_cr = false;
    if (c == '\n') {
      if (!after_cr) l.plain.push_back('\n');
      continue;
    }
    if (c == '\b') {
      if (!l.plain.empty() && l.plain.back() != '\n') l.plain.pop_back();
      continue;
    }
    if (c < 0x20 && c != '\t') continue;
    l.plain.push_back(ch);
  }
}

void Session::show(int line, const std::string& bytes) {
  LineState& l = lines_[line];
  if (l.hung || bytes.empty()) return;
  l.raw += bytes;
  add_plain(l, bytes);
  if (l.screen) {
    l.screen->feed(bytes);
    l.screen->take_replies();  // a terminal's answers (cursor reports) are not typed for the caller
  }
  if (opt_.interactive && line == 0) write_all(STDOUT_FILENO, bytes);
  if (on_show) on_show(line, bytes);
}

std::string Session::newline(int line) const { return settings_.line[line].acct.linfed == 'y' ? "\r\n" : "\r"; }

void Session::on_output(int line, const OutputBlock& b) {
  LineState& l = lines_[line];
  if (b.code != MSG_OUTPUT) {
    log_.line(line, "block with code %d on the output queue", b.code);
    return;
  }
  std::string text = b.text;
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (settings_.line[line].cp437) text = cp437_to_utf8(text);
  show(line, text);
  if (b.page && !l.hung) {
    l.more = true;
    show(line, kMorePrompt);
    engine_.hold_output(line, true);
  }
}

// ---- Typed by the caller ----

void Session::hang_up(int line, const char* why) {
  LineState& l = lines_[line];
  if (l.hung || !l.used) return;
  log_.line(line, "hang-up (%s)", why);
  l.hung = true;
  l.hung_at = clock::now();
  l.kill_stage = 0;
  l.typed.clear();
  if (l.more) {
    l.more = false;
    engine_.hold_output(line, false);
  }
  engine_.user(line).u_stat = 0;
  if (!l.door_done && !engine_.post_gone(line)) log_.line(line, "no free block for the hang-up message");
}

void Session::press(int line, std::string_view keys) {
  for (const char ch : keys) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == kHangupKey) hang_up(line, "Ctrl-]");
    else type_byte(line, c);
  }
}

void Session::answer_more(int line, unsigned char c) {
  LineState& l = lines_[line];
  l.more = false;
  show(line, "\r" + std::string(sizeof kMorePrompt - 1, ' ') + "\r");
  engine_.hold_output(line, false);
  l.last_typed_cr = c == '\r';
}

// One byte typed by the caller on `line`.
void Session::type_byte(int line, unsigned char c) {
  LineState& l = lines_[line];
  if (l.hung || !l.used) return;
  if (l.more) {  // the key answers the "more" prompt
    answer_more(line, c);
    return;
  }
  const bool after_cr = l.last_typed_cr;
  l.last_typed_cr = c == '\r';
  if (c == '\r' || c == '\n') {
    if (c == '\n' && after_cr) return;
    if (l.echo != 0) show(line, newline(line));
    if (!engine_.post_input(line, l.typed)) log_.line(line, "no free block for the caller's input");
    l.typed.clear();
    return;
  }
  if (c == 0x08 || c == 0x7f) {
    if (!l.typed.empty()) {
      l.typed.pop_back();
      if (l.echo != 0) show(line, "\b \b");
    }
    return;
  }
  if (l.typed.size() >= kTypedMax) return;
  l.typed.push_back(static_cast<char>(c));
  if (l.echo == 1) show(line, std::string(1, static_cast<char>(c)));
  else if (l.echo == 2) show(line, "*");
}

// ---- Scripted callers ----

void Session::fail(int line, const std::string& where, const std::string& what, const std::function<void()>& details) {
  LineState& l = lines_[line];
  failures_.push_back({where, line, what});
  log_.line(line, "script failed: %s: %s", where.c_str(), what.c_str());
  if (details) details();
  l.script_done = true;
  l.done_at = clock::now();
  hang_up(line, "script failed");
}

// Whether the caller's screen shows what the screen step `st` expects.
bool Session::screen_shows(int line, const Step& st) const {
  const LineState& l = lines_[line];
  if (!l.screen) return false;
  if (st.op == Op::screen) return l.screen->row(st.row - 1) == trim_right(st.text);
  const std::string cells = l.screen->text_at(st.row - 1, st.col - 1, l.screen->cols());
  return cells.compare(0, st.text.size(), st.text) == 0;
}

// After a failed screen step: what was expected, and beside it the screen
// as it is, row by row, the row in question marked with ">".
void Session::log_screen(int line, const Step& st) {
  const LineState& l = lines_[line];
  if (!l.screen) return;
  const Screen& s = *l.screen;
  if (st.op == Op::screen)
    log_.line(line, "  expected at row %d: \"%s\"", st.row, trim_right(st.text).c_str());
  else
    log_.line(line, "  expected at row %d, column %d: \"%s\"", st.row, st.col, st.text.c_str());
  const Cursor c = s.cursor();
  log_.line(line, "  the screen (%d rows of %d columns; cursor at row %d, column %d%s):", s.rows(), s.cols(),
            c.row + 1, c.col + 1, c.visible ? "" : ", hidden");
  for (int r = 0; r < s.rows(); ++r) {
    const std::string row = s.row(r);
    log_.line(line, "%c%3d |%s%s", r + 1 == st.row ? '>' : ' ', r + 1, row.empty() ? "" : " ", row.c_str());
  }
}

// Runs the line's script as far as it can go now.
void Session::advance(int line) {
  LineState& l = lines_[line];
  while (!l.script_done) {
    if (l.step >= l.script->steps.size()) {
      l.script_done = true;
      l.done_at = clock::now();
      return;
    }
    const Step& st = l.script->steps[l.step];
    if (!l.step_begun) {
      l.step_begun = true;
      l.step_at = clock::now();
    }
    const int ms = elapsed_ms(l.step_at);
    bool next = true;
    switch (st.op) {
      case Op::expect: {
        const size_t at = l.plain.find(st.text, l.cursor);
        if (at != std::string::npos) {
          l.cursor = at + st.text.size();
        } else if (ms >= st.ms) {
          fail(line, st.where, "did not see \"" + st.text + "\" within " + std::to_string(st.ms / 1000) + " s");
          return;
        } else {
          next = false;
        }
        break;
      }
      case Op::send:
        for (const char c : st.text) type_byte(line, static_cast<unsigned char>(c));
        type_byte(line, '\r');
        break;
      case Op::key:
        press(line, st.text);
        break;
      case Op::pause:
        next = ms >= st.ms;
        break;
      case Op::hangup:
        hang_up(line, "the caller hung up");
        break;
      case Op::screen:
      case Op::screen_at:
        if (!screen_shows(line, st)) {
          if (ms >= st.ms) {
            const std::string place = st.op == Op::screen ? "row " + std::to_string(st.row)
                                                           : "row " + std::to_string(st.row) + ", column " +
                                                                 std::to_string(st.col);
            fail(line, st.where,
                 place + " did not show the expected text within " + std::to_string(st.ms / 1000) + " s",
                 [&] { log_screen(line, st); });
            return;
          }
          next = false;
        }
        break;
      case Op::snap:
        save_snapshot(line, st.text);
        break;
      case Op::exit:
        if (!l.door_done) {
          if (ms >= st.ms) {
            fail(line, st.where, "the door did not end within " + std::to_string(st.ms / 1000) + " s");
            return;
          }
          next = false;
        }
        break;
    }
    if (!next) return;
    ++l.step;
    l.step_begun = false;
  }
}

}  // namespace zv::host
