// session_io: what the session's callers are shown and what they type:
// output blocks and "more" prompts, echo, the typed line and hot keys,
// hang-ups, and the scripted callers' steps (see session.h).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cp437.h"
#include "listen.h"
#include "session.h"
#include "text.h"
#include <zivevuva/zivevuva.h>

namespace zv::host {
namespace {

constexpr unsigned char HANGUP_KEY = 0x1d;  // Ctrl-]
constexpr unsigned char ESCAPE = 0x1b;
constexpr size_t TYPED_MAX = 255;           // longest line a caller can type
constexpr char MORE_PROMPT[] = "[more: Enter, N nonstop, S stop]";
constexpr char HINT[] = " zv-host: line 0, Ctrl-] hangs up ";
constexpr char CLEAR_SCREEN[] = "\x1b[2J";
constexpr size_t LAST_SEEN_MAX = 60;         // characters of the caller's screen quoted in a failure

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

bool is_editing_key(unsigned char c) { return c == 0x08 || c == 0x7f; }
bool is_enter(unsigned char c) { return c == '\r' || c == '\n'; }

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
    if (c == ESCAPE) {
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
  if (net_line_[line]) {
    // No transcript and no screen: a network line may run for days.
    if (net_) net_->shown(line, bytes);
  } else {
    l.raw += bytes;
    add_plain(l, bytes);
    if (l.screen) {
      l.screen->feed(bytes);
      l.screen->take_replies();  // a terminal's answers (cursor reports) are not typed for the caller
    }
  }
  if (opt_.interactive && line == 0) {
    write_all(STDOUT_FILENO, bytes);
    if (bytes.find(CLEAR_SCREEN) != std::string::npos) show_hint();
  }
  if (on_show) on_show(line, bytes);
}

// The interactive hint, on the local terminal's bottom row, the cursor left
// where it was. Only the local terminal sees it.
void Session::show_hint() {
  winsize ws{};
  const int rows = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
  const std::string hint = "\x1b" "7\x1b[" + std::to_string(rows) + ";1H\x1b[7m" + HINT + "\x1b[0m\x1b" "8";
  write_all(STDOUT_FILENO, hint);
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
  if (shows_utf8(settings_.line[line])) text = cp437_to_utf8(text);
  show(line, text);
  if (b.page && !l.hung && !l.nonstop) {
    l.more = true;
    show(line, MORE_PROMPT);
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
    if (c == HANGUP_KEY) hang_up(line, "Ctrl-]");
    else type_byte(line, c);
  }
}

// The answer to a "more" prompt: N non-stop, S stop, anything else goes on.
void Session::answer_more(int line, unsigned char c) {
  LineState& l = lines_[line];
  l.more = false;
  const bool ansi = settings_.line[line].user.u_ansi != 0;
  std::string wipe(sizeof MORE_PROMPT + 1, ' ');  // blanks over the prompt, between two CRs
  wipe.front() = wipe.back() = '\r';
  show(line, ansi ? std::string("\r\x1b[K") : wipe);
  if (c == 'n' || c == 'N') {
    l.nonstop = true;
  } else if (c == 's' || c == 'S') {
    const int dropped = engine_.discard_output(line);
    log_.line(line, "output stopped by the caller: %d block%s dropped", dropped, dropped == 1 ? "" : "s");
  }
  engine_.hold_output(line, false);
}

// Drops the escape sequences that cursor and function keys send (ESC [ ...
// final byte, ESC O x) and an escape with the key after it. Returns true
// when `c` belongs to such a sequence.
bool Session::filter_key(LineState& l, unsigned char c) {
  switch (l.key_esc) {
    case 1:
      l.key_esc = c == '[' ? 2 : c == 'O' ? 3 : 0;
      return true;
    case 2:
      if (c < 0x20) break;  // not a sequence after all: the key counts
      if (c >= 0x40 && c <= 0x7e) l.key_esc = 0;
      return true;
    case 3:
      l.key_esc = 0;
      return true;
    default:
      if (c != ESCAPE) return false;
      l.key_esc = 1;
      return true;
  }
  l.key_esc = 0;
  return false;
}

// Input for the door: one 202 block; the caller's input ends a non-stop
// listing.
void Session::send_input(int line, const std::string& text) {
  lines_[line].nonstop = false;
  if (!engine_.post_input(line, text)) log_.line(line, "no free block for the caller's input");
}

// One key while the door waits for hot keys: at once, as a block of its
// own; Enter as an empty block; no line end echoed.
void Session::type_hot_key(int line, unsigned char c) {
  LineState& l = lines_[line];
  if (is_enter(c)) {
    send_input(line, "");
    return;
  }
  if (c < 0x20 && !is_editing_key(c)) return;
  if (!is_editing_key(c)) {
    if (l.echo == 1) show(line, std::string(1, static_cast<char>(c)));
    else if (l.echo == 2) show(line, "*");
  }
  send_input(line, std::string(1, static_cast<char>(c)));
}

// One byte typed by the caller on `line`.
void Session::type_byte(int line, unsigned char c) {
  LineState& l = lines_[line];
  if (l.hung || !l.used) return;
  if (filter_key(l, c)) return;
  if (l.more) {  // the key answers the "more" prompt
    l.last_typed_cr = c == '\r';
    answer_more(line, c);
    return;
  }
  const bool after_cr = l.last_typed_cr;
  l.last_typed_cr = c == '\r';
  if (c == '\n' && after_cr) return;  // CR LF is one Enter
  if (engine_.user(line).hotkeys == 1) {
    type_hot_key(line, c);
    return;
  }
  if (is_enter(c)) {
    if (l.echo != 0) show(line, newline(line));
    send_input(line, l.typed);
    l.typed.clear();
    return;
  }
  if (is_editing_key(c)) {
    if (l.typed.empty()) return;
    // One character goes, all of its bytes when it is UTF-8.
    const auto last = static_cast<unsigned char>(l.typed.back());
    l.typed.pop_back();
    if ((last & 0xc0) == 0x80) {  // a continuation byte: back to the character's lead byte
      while (!l.typed.empty()) {
        const auto b = static_cast<unsigned char>(l.typed.back());
        if (b < 0x80) break;
        l.typed.pop_back();
        if ((b & 0xc0) != 0x80) break;
      }
    }
    if (l.echo != 0) show(line, "\b \b");
    return;
  }
  if (c < 0x20) return;  // no other control character reaches a door
  if (l.typed.size() >= TYPED_MAX) return;
  l.typed.push_back(static_cast<char>(c));
  if (l.echo == 1) show(line, std::string(1, static_cast<char>(c)));
  else if (l.echo == 2) show(line, "*");
}

// ---- Scripted callers ----

void Session::fail(int line, const std::string& where, const std::string& what, const std::string& screen) {
  LineState& l = lines_[line];
  failures_.push_back({where, line, what, screen});
  log_.line(line, "unmet: %s: %s", where.c_str(), what.c_str());
  for (size_t at = 0; at < screen.size();) {
    const size_t nl = screen.find('\n', at);
    const size_t end = nl == std::string::npos ? screen.size() : nl;
    log_.line(line, "%s", screen.substr(at, end - at).c_str());
    at = end + 1;
  }
  l.script_done = true;
  l.done_at = clock::now();
  hang_up(line, "script failed");
}

// "; the caller last saw "..."" from the last line with text on the
// caller's screen.
std::string Session::last_seen(int line) const {
  const std::string& p = lines_[line].plain;
  size_t end = p.find_last_not_of("\n ");
  if (end == std::string::npos) return "; the caller saw nothing";
  const size_t nl = p.rfind('\n', end);
  const size_t begin = nl == std::string::npos ? 0 : nl + 1;
  std::string text = p.substr(begin, end + 1 - begin);
  if (text.size() > LAST_SEEN_MAX) text = "..." + text.substr(text.size() - LAST_SEEN_MAX);
  return "; the caller last saw \"" + text + "\"";
}

// An expect step: 1 met, 0 still waiting, -1 failed.
int Session::expect_step(int line, const Step& st, int ms) {
  LineState& l = lines_[line];
  const size_t at = l.plain.find(st.text, l.cursor);
  if (at != std::string::npos) {
    l.cursor = at + st.text.size();
    return 1;
  }
  const std::string expected = "expected \"" + st.text + "\"";
  if (l.hung) {
    fail(line, st.where, expected + "; the line was hung up before it came" + last_seen(line));
    return -1;
  }
  // The door has ended and everything it queued is shown: it cannot come.
  if (l.door_done && !l.more && !engine_.output_queued(line)) {
    fail(line, st.where, expected + "; the door ended (" + describe(l.end) + ") without showing it" + last_seen(line));
    return -1;
  }
  if (ms >= st.ms) {
    fail(line, st.where, expected + " within " + std::to_string(st.ms / 1000) + " s; it did not come" + last_seen(line));
    return -1;
  }
  return 0;
}

// An exit step: 1 met, 0 still waiting, -1 failed.
int Session::exit_step(int line, const Step& st, int ms) {
  LineState& l = lines_[line];
  const std::string expected = "expected the door to end with " + describe(st.end);
  if (!l.door_done) {
    if (ms < st.ms) return 0;
    fail(line, st.where, expected + " within " + std::to_string(st.ms / 1000) + " s; it was still running");
    return -1;
  }
  l.end_checked = true;
  if (l.end == st.end) return 1;
  fail(line, st.where,
       expected + "; " + (l.end.signaled ? "it was killed by " : "it ended with ") + describe(l.end));
  return -1;
}

// What the screen step `st` looks at: the row without its trailing blanks
// (screen), or the row from the step's column on (screen_at).
std::string Session::screen_text(int line, const Step& st) const {
  const LineState& l = lines_[line];
  if (!l.screen) return "";
  if (st.op == Op::screen) return l.screen->row(st.row - 1);
  return l.screen->text_at(st.row - 1, st.col - 1, l.screen->cols());
}

std::string screen_dump(const Screen& s, int mark) {
  const Cursor c = s.cursor();
  std::string out = "  the screen (" + std::to_string(s.rows()) + " rows of " + std::to_string(s.cols()) +
                    " columns; cursor at row " + std::to_string(c.row + 1) + ", column " + std::to_string(c.col + 1) +
                    (c.visible ? "" : ", hidden") + "):\n";
  for (int r = 0; r < s.rows(); ++r) {
    char head[16];
    std::snprintf(head, sizeof head, "  %c%3d |", r + 1 == mark ? '>' : ' ', r + 1);
    const std::string row = s.row(r);
    out += head + (row.empty() ? "" : " " + row) + "\n";
  }
  return out;
}

// A screen or screen-at step: 1 met, 0 still waiting, -1 failed. It fails
// at once when the screen can no longer change: the line was hung up, or
// the door ended and everything it queued is shown.
int Session::screen_step(int line, const Step& st, int ms) {
  LineState& l = lines_[line];
  const std::string now = screen_text(line, st);
  const bool shows = st.op == Op::screen ? now == trim_right(st.text) : now.compare(0, st.text.size(), st.text) == 0;
  if (shows) return 1;
  std::string expected;
  if (st.op == Op::screen)
    expected = "expected row " + std::to_string(st.row) + " to read \"" + trim_right(st.text) + "\"";
  else
    expected = "expected row " + std::to_string(st.row) + ", column " + std::to_string(st.col) + " to begin \"" +
               st.text + "\"";
  std::string why;
  if (l.hung) why = "; the line was hung up before it showed";
  else if (l.door_done && !l.more && !engine_.output_queued(line))
    why = "; the door ended (" + describe(l.end) + ") without showing it";
  else if (ms >= st.ms) why = " within " + std::to_string(st.ms / 1000) + " s";
  else return 0;
  const std::string it = st.op == Op::screen ? "; it reads \"" + now + "\"" : "; from there it reads \"" + trim_right(now) + "\"";
  fail(line, st.where, expected + why + it, l.screen ? screen_dump(*l.screen, st.row) : "");
  return -1;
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
    int r = 1;
    switch (st.op) {
      case Op::expect:
        r = expect_step(line, st, ms);
        break;
      case Op::send:
        for (const char c : st.text) type_byte(line, static_cast<unsigned char>(c));
        type_byte(line, '\r');
        break;
      case Op::key:
        press(line, st.text);
        break;
      case Op::pause:
        r = ms >= st.ms ? 1 : 0;
        break;
      case Op::hangup:
        hang_up(line, "the caller hung up");
        break;
      case Op::exit:
        r = exit_step(line, st, ms);
        break;
      case Op::screen:
      case Op::screen_at:
        r = screen_step(line, st, ms);
        break;
      case Op::snap:
        save_snapshot(line, st.text);
        break;
    }
    if (r <= 0) return;
    ++l.step;
    l.step_begun = false;
  }
}

}  // namespace zv::host
