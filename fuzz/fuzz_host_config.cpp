// libFuzzer target: the reference host's settings file. The input is the
// file's text, read over the defaults. The reader must answer "" or one
// message "fuzz.conf:LINE: ..." naming a line the text has, and whatever it
// stored must keep the settings sound: a line count of 1..64, a hang-up
// grace of whole seconds up to ten minutes, idle times up to a day, a door
// command of non-empty words, every text field the callers' lines (line
// 64 in messages: the network callers' template) and the host use
// NUL-terminated and every path either empty or ending in "/". The same text read twice
// gives the same answer.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "config.h"
#include "fuzz_support.h"

namespace {

void check_field(const char* field, std::size_t size, const char* what, int line, bool path) {
  const std::size_t len = ::strnlen(field, size);
  if (len == size) zvfuzz::broken("%s of line %d has no NUL in its %zu bytes", what, line, size);
  if (path && len > 0 && field[len - 1] != '/') zvfuzz::broken("%s \"%s\" does not end in /", what, field);
}

zv::host::HostSettings first, second;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zv::host::default_settings(first);
  std::istringstream in(text);
  const std::string err = zv::host::parse_config(in, "fuzz.conf", first);

  if (!err.empty()) {
    std::size_t line = 0, used = 0;
    if (err.rfind("fuzz.conf:", 0) != 0 || std::sscanf(err.c_str() + 10, "%zu: %zn", &line, &used) != 1 || used == 0)
      zvfuzz::broken("message \"%s\" names no line", err.c_str());
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    if (line < 1 || line > lines) zvfuzz::broken("message \"%s\" names a line the %zu lines lack", err.c_str(), lines);
  }
  if (first.lines < 1 || first.lines > zv::MAX_LINES) zvfuzz::broken("lines = %d", first.lines);
  if (first.hangup_grace_ms < 0 || first.hangup_grace_ms > 600000 || first.hangup_grace_ms % 1000 != 0)
    zvfuzz::broken("hang-up grace of %d ms", first.hangup_grace_ms);
  for (const std::string& w : first.door)
    if (w.empty() || w.find_first_of(" \t\r\n") != std::string::npos) zvfuzz::broken("door word \"%s\"", w.c_str());

  const zv::cfg_rec& c = first.cfg;
  check_field(c.sysop, sizeof c.sysop, "cfg.sysop", -1, false);
  const struct {
    const char* field;
    std::size_t size;
    const char* name;
  } paths[] = {{c.attach_path, sizeof c.attach_path, "attach_path"}, {c.work_file_path, sizeof c.work_file_path, "work_file_path"},
               {c.bbs_path, sizeof c.bbs_path, "bbs_path"},          {c.data_path, sizeof c.data_path, "data_path"},
               {c.email_path, sizeof c.email_path, "email_path"},    {c.bio_path, sizeof c.bio_path, "bio_path"},
               {c.log_path, sizeof c.log_path, "log_path"}};
  for (const auto& p : paths) check_field(p.field, p.size, p.name, -1, true);
  if (first.idle_timeout_s < 0 || first.idle_timeout_s > 86400 || first.idle_warning_s < 0 || first.idle_warning_s > 86400)
    zvfuzz::broken("idle timeout %d s, warning %d s", first.idle_timeout_s, first.idle_warning_s);
  for (int i = 0; i <= zv::MAX_LINES; ++i) {  // the lines, then the network callers' template
    const zv::host::CallerSettings& cs = i < zv::MAX_LINES ? first.line[i] : first.caller;
    const zv::acct_rec& a = cs.acct;
    check_field(a.acctname, sizeof a.acctname, "acctname", i, false);
    check_field(a.realname, sizeof a.realname, "realname", i, false);
    check_field(a.acctnum, sizeof a.acctnum, "acctnum", i, false);
    const zv::user_rec& u = cs.user;
    check_field(u.baud_rate, sizeof u.baud_rate, "baud_rate", i, false);
    if (cs.cp437 < -1 || cs.cp437 > 1) zvfuzz::broken("cp437 = %d", cs.cp437);
  }

  zv::host::default_settings(second);
  std::istringstream again(text);
  const std::string err2 = zv::host::parse_config(again, "fuzz.conf", second);
  // Dates given as "now" may differ between the two reads; the answers may not.
  if (err2 != err) zvfuzz::broken("read twice: \"%s\", then \"%s\"", err.c_str(), err2.c_str());
  return 0;
}
