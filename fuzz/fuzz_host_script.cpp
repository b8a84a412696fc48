// libFuzzer target: the reference host's callers' scripts. The input is a
// script's text. The reader must answer "" or one message
// "fuzz.script:LINE: ..." naming a line the text has, and every step it
// keeps must be one the host can carry out: a line 0..63, waits in their
// ranges, a text to wait for or type where one is needed, an exit status
// 0..255 or a named signal, rows and columns a screen has, snapshot names
// that are plain file names, each taken once a line. The escapes are checked too: any bytes, each
// written as \xHH (and letters also as \r \n \t \e \\ where they stand for
// those), come back unchanged, and resolving escapes never lengthens a text.
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "screen.h"
#include "script.h"

namespace {

std::string escaped(const std::string& s, bool short_forms) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const char* shortcut = !short_forms ? nullptr
                           : c == '\r'  ? "\\r"
                           : c == '\n'  ? "\\n"
                           : c == '\t'  ? "\\t"
                           : c == 27    ? "\\e"
                           : c == '\\'  ? "\\\\"
                                        : nullptr;
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += shortcut != nullptr ? shortcut : hex;
  }
  return out;
}

void check_step(const zv::host::Step& st, int line) {
  using zv::host::Op;
  const auto fail = [&](const char* what) { zvfuzz::broken("line %d, step at %s: %s", line, st.where.c_str(), what); };
  if (st.where.rfind("fuzz.script:", 0) != 0) fail("where names no line");
  switch (st.op) {
    case Op::expect:
      if (st.text.empty()) fail("expect without a text");
      [[fallthrough]];
    case Op::exit:
      if (st.ms < 0 || st.ms > 3600 * 1000 || st.ms % 1000 != 0) fail("wait outside 0..3600 s");
      if (st.op == Op::exit && (st.end.signaled ? zv::host::signal_name(st.end.value).empty() : st.end.value < 0 || st.end.value > 255))
        fail("an end no door can have");
      break;
    case Op::pause:
      if (st.ms < 0 || st.ms > 3600000) fail("pause outside 0..3600000 ms");
      break;
    case Op::key:
      if (st.text.empty()) fail("key without keys");
      break;
    case Op::screen:
    case Op::screen_at:
      if (st.ms < 0 || st.ms > 3600 * 1000 || st.ms % 1000 != 0) fail("screen wait outside 0..3600 s");
      if (st.row < 1 || st.row > zv::host::MAX_SCREEN_SIZE) fail("a row no screen has");
      if (st.op == Op::screen_at && (st.col < 1 || st.col > zv::host::MAX_SCREEN_SIZE || st.text.empty()))
        fail("screen-at without a column or a text");
      break;
    case Op::snap:
      // The name becomes a file name in the snapshot directory.
      if (st.text.empty() || st.text.size() > 64 || st.text[0] == '.' || st.text == zv::host::END_SNAPSHOT ||
          st.text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") != std::string::npos)
        fail("a snapshot name that is no plain file name");
      break;
    case Op::send:
    case Op::hangup:
      break;
    default:
      fail("no such step");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zv::host::Script script;
  std::istringstream in(text);
  const std::string err = zv::host::parse_script(in, "fuzz.script", script);
  if (!err.empty()) {
    std::size_t line = 0, used = 0;
    if (err.rfind("fuzz.script:", 0) != 0 || std::sscanf(err.c_str() + 12, "%zu: %zn", &line, &used) != 1 || used == 0)
      zvfuzz::broken("message \"%s\" names no line", err.c_str());
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    if (line < 1 || line > lines) zvfuzz::broken("message \"%s\" names a line the %zu lines lack", err.c_str(), lines);
  }
  for (const auto& [line, ls] : script.lines) {
    if (line < 0 || line >= 64) zvfuzz::broken("a script for line %d", line);
    std::set<std::string> snaps;
    for (const zv::host::Step& st : ls.steps) {
      check_step(st, line);
      if (st.op == zv::host::Op::snap && !snaps.insert(st.text).second)
        zvfuzz::broken("line %d takes the snapshot %s twice", line, st.text.c_str());
    }
  }

  if (zv::host::unescape(text).size() > text.size()) zvfuzz::broken("resolving escapes lengthened a text");
  for (int short_forms = 0; short_forms <= 1; ++short_forms) {
    const std::string back = zv::host::unescape(escaped(text, short_forms != 0));
    if (back != text)
      zvfuzz::broken("escaped and resolved: \"%s\" came back as \"%s\"", zvfuzz::printable(text.data(), text.size()).c_str(),
                     zvfuzz::printable(back.data(), back.size()).c_str());
  }
  return 0;
}
