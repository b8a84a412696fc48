// script: see script.h.
#include "script.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>

#include "screen.h"
#include "text.h"

namespace zv::host {
namespace {

// Pairs a signal number with the name written in scripts and messages; SIGNALS below is searched
// both ways.
struct SignalName {
  int sig;
  const char* name;
};

// Read by name in 'exit' steps and by number in signal_name(). A signal missing here cannot be
// named in a script and is described without a name.
constexpr SignalName SIGNALS[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
    {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
};

// Returns -1 for any non-hex character, which unescape() takes as the sign to keep "\x" as
// written.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Largest row or column a screen step may name (the largest screen).
constexpr long long MAX_SCREEN_PLACE = MAX_SCREEN_SIZE;
// Also quoted in the 'snap' error message, so the text and the check agree.
constexpr size_t MAX_SNAP_NAME = 64;

// What the steps of one [line N] carry from one to the next.
struct Section {
  // Every section starts from SCREEN_WAIT_MS, so a screen-wait in one [line N] never reaches
  // another.
  int screen_wait_ms = SCREEN_WAIT_MS;
  // Maps each name to the step's "NAME:LINE", so a repeated name can point at its first use.
  std::map<std::string, std::string> snaps;  // snapshot names taken, and where
};

// A snapshot name: it becomes part of a file name, so nothing that could
// leave the snapshot directory or hide the file.
bool snap_name_ok(const std::string& name) {
  // A leading '.' is refused, and the loop below allows no '/', so a name can neither climb out of
  // the directory nor make a hidden file.
  if (name.empty() || name.size() > MAX_SNAP_NAME || name[0] == '.') return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Reads the numbers in front of a screen step's text: `count` of them (row,
// then column), each in 1..MAX_SCREEN_PLACE, then the text after one blank.
// Returns "" or what is wrong.
std::string read_place(const std::string& verb, const std::string& rest, int count, Step& st) {
  // For "3 5 hello" with count 2: "3" gives row 3 and `at` becomes 2; "5" gives column 5 and `at`
  // becomes 4; the text is "hello".
  const char* names[] = {"row", "column"};
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const size_t sp = rest.find(' ', at);
    // With no blank after the last number, the number runs to the end of the line.
    const std::string num = rest.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    long long v = 0;
    if (!to_number(num, 1, MAX_SCREEN_PLACE, v))
      return "'" + verb + "' needs a " + names[i] + " in 1.." + std::to_string(MAX_SCREEN_PLACE) + ", not '" + num + "'";
    (i == 0 ? st.row : st.col) = static_cast<int>(v);
    // Skips exactly one blank. For "3  x" the text is " x", so leading blanks stay part of TEXT.
    at = sp == std::string::npos ? rest.size() : sp + 1;
  }
  st.text = unescape(rest.substr(at));
  return "";
}

// Reads the step of `verb` with the rest of its line `rest` into `st`.
// Returns "" or what is wrong with it. A screen-wait changes `sec` only;
// the caller keeps no step for it.
std::string read_step(const std::string& verb, const std::string& rest, Section& sec, Step& st) {
  long long v = 0;
  if (verb == "expect") {
    st.op = Op::expect;
    const size_t sp = rest.find(' ');
    const std::string num = rest.substr(0, sp);
    // At most 3600 s, which is 3,600,000 ms, so the product fits in an int.
    if (!to_number(num, 0, 3600, v)) return "'expect' needs a number of seconds in 0..3600 first, not '" + num + "'";
    st.ms = static_cast<int>(v) * 1000;
    // A number with nothing after it leaves the text empty, and the next line rejects that.
    st.text = sp == std::string::npos ? "" : unescape(rest.substr(sp + 1));
    if (st.text.empty()) return "'expect' needs a text to wait for after its seconds";
  } else if (verb == "send") {
    st.op = Op::send;
    // An empty text is allowed here, because send adds Enter.
    st.text = unescape(rest);
  } else if (verb == "key") {
    st.op = Op::key;
    st.text = unescape(rest);
    if (st.text.empty()) return "'key' needs the keys to type";
  } else if (verb == "pause") {
    st.op = Op::pause;
    if (!to_number(trim(rest), 0, 3600000, v))
      return "'pause' needs a number of milliseconds in 0..3600000, not '" + trim(rest) + "'";
    st.ms = static_cast<int>(v);
  } else if (verb == "hangup") {
    st.op = Op::hangup;
    if (!trim(rest).empty()) return "'hangup' takes nothing after it";
  } else if (verb == "exit") {
    st.op = Op::exit;
    const std::vector<std::string> w = split_words(rest);
    const std::string secs = w.empty() ? "" : w[0];
    // A line with no words gives secs "", which fails like any other bad number.
    if (!to_number(secs, 0, 3600, v)) return "'exit' needs a number of seconds in 0..3600, not '" + secs + "'";
    st.ms = static_cast<int>(v) * 1000;
    if (w.size() > 2) return "'exit' takes the seconds and at most one exit status or signal name";
    if (w.size() == 2) {
      // A status is tried first; only when the word is not 0..255 is it looked up as a signal
      // name.
      if (to_number(w[1], 0, 255, v)) {
        st.end = {false, static_cast<int>(v)};
      } else {
        st.end = {true, 0};
        for (const SignalName& s : SIGNALS)
          if (w[1] == s.name) st.end.value = s.sig;
        // Known signals are never 0, so a value still 0 means no name matched.
        if (st.end.value == 0)
          return "'exit' needs an exit status 0..255 or a signal name such as SIGSEGV after its seconds, not '" + w[1] +
                 "'";
      }
    }
  } else if (verb == "screen") {
    st.op = Op::screen;
    // The wait is copied when the step is read, so a screen-wait only changes the screen steps
    // that come after it.
    st.ms = sec.screen_wait_ms;
    return read_place(verb, rest, 1, st);
  } else if (verb == "screen-at") {
    st.op = Op::screen_at;
    st.ms = sec.screen_wait_ms;
    const std::string err = read_place(verb, rest, 2, st);
    // 'screen' accepts an empty text (a blank row), but 'screen-at' needs at least one character
    // to compare.
    if (err.empty() && st.text.empty()) return "'screen-at' needs a text after its row and column";
    return err;
  } else if (verb == "snap") {
    st.op = Op::snap;
    st.text = trim(rest);
    if (!snap_name_ok(st.text))
      return "'snap' needs a name of 1.." + std::to_string(MAX_SNAP_NAME) +
             " letters, digits, '_', '-' or '.' (not first), not '" + st.text + "'";
    if (st.text == END_SNAPSHOT) return "'snap " + st.text + "': that name is taken by the snapshot at the end";
    // try_emplace keeps the first place a name was used; `fresh` is false for a repeat.
    const auto [it, fresh] = sec.snaps.try_emplace(st.text, st.where);
    if (!fresh) return "'snap " + st.text + "' again on this line (first at " + it->second + ")";
  } else if (verb == "screen-wait") {
    // Sets no op: parse_script keeps no step for it.
    if (!to_number(trim(rest), 0, 3600, v))
      return "'screen-wait' needs a number of seconds in 0..3600, not '" + trim(rest) + "'";
    sec.screen_wait_ms = static_cast<int>(v) * 1000;
  } else {
    return "unknown step '" + verb + "' (expect, send, key, pause, hangup, exit, screen, screen-at, snap or screen-wait)";
  }
  return "";
}

}  // namespace

std::string signal_name(int sig) {
  for (const SignalName& s : SIGNALS)
    if (s.sig == sig) return s.name;
  return "";
}

std::string describe(const DoorEnd& end) {
  // For example "signal 11 (SIGSEGV)". A number missing from SIGNALS gets no parentheses.
  if (!end.signaled) return "status " + std::to_string(end.value);
  const std::string name = signal_name(end.value);
  return "signal " + std::to_string(end.value) + (name.empty() ? "" : " (" + name + ")");
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the string is copied as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'e': out.push_back('\x1b'); break;
      case 'x':
        // `i` is on the 'x' here. "\x4" at the end of the string fails this test and stays "\x4".
        if (i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      // Covers "\\" too, giving one backslash.
      default: out.push_back(c); break;
    }
  }
  return out;
}

std::string parse_script(std::istream& in, const std::string& name, Script& script) {
  script.lines.clear();
  std::string raw;
  int lineno = 0;
  int section = -1;
  std::map<int, Section> sections;
  while (std::getline(in, raw)) {
    // Counts blank and comment lines as well, so "NAME:LINE" matches the file.
    ++lineno;
    std::string t = raw;
    // Drops the CR of a CRLF line before trimming and splitting.
    if (!t.empty() && t.back() == '\r') t.pop_back();
    const std::string lead = trim(t);
    if (lead.empty() || lead[0] == '#') continue;
    const std::string here = name + ":" + std::to_string(lineno);
    if (lead.front() == '[') {
      section = section_line(lead);
      if (section < 0) return here + ": expected [line N] with N in 0..63, not '" + lead + "'";
      // A repeated [line N] is an error; `where` is set only by the first one.
      auto [it, fresh] = script.lines.try_emplace(section);
      if (!fresh) return here + ": [line " + std::to_string(section) + "] again (its steps begin at " + it->second.where + ")";
      it->second.where = here;
      continue;
    }
    if (section < 0) return here + ": a step before the first [line N]";
    // The verb, then the rest of the line as it stands (one blank dropped).
    const size_t a = t.find_first_not_of(" \t");
    const size_t b = t.find_first_of(" \t", a);
    const std::string verb = t.substr(a, b == std::string::npos ? std::string::npos : b - a);
    const std::string rest = b == std::string::npos ? "" : t.substr(b + 1);
    Step st;
    st.where = here;
    // operator[] makes a fresh Section the first time a section has a step, starting with the
    // default screen wait.
    const std::string err = read_step(verb, rest, sections[section], st);
    if (!err.empty()) return here + ": " + err;
    if (verb != "screen-wait") script.lines[section].steps.push_back(st);
  }
  return "";
}

std::string load_script(const std::string& path, Script& script) {
  std::ifstream in(path);
  // errno still holds the reason the open failed.
  if (!in) return path + ": cannot read: " + std::strerror(errno);
  return parse_script(in, path, script);
}

}  // namespace zv::host
