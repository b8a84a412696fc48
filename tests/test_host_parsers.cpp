// The reference host's settings and script files: what each line sets, and
// the message, with file and line, for every kind of line they refuse.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config.h"
#include "script.h"

namespace {

using zv::host::HostSettings;
using zv::host::Op;
using zv::host::Script;

// Each test and each table case takes a fresh set of defaults from here, so one parse cannot leave
// values behind for the next.
std::unique_ptr<HostSettings> defaults() {
  auto s = std::make_unique<HostSettings>();
  zv::host::default_settings(*s);
  return s;
}

// Every message the settings parser returns starts with the name "h.conf" given here; an empty
// string means the whole text was accepted.
std::string parse_config(const std::string& text, HostSettings& s) {
  std::istringstream in(text);
  return zv::host::parse_config(in, "h.conf", s);
}

// Like parse_config, but scripts are named "s.script" in their messages, and the Script is filled
// step by step as the text is read.
std::string parse_script(const std::string& text, Script& sc) {
  std::istringstream in(text);
  return zv::host::parse_script(in, "s.script", sc);
}

// ---- Settings ----

TEST(HostConfig, DefaultsMakeAPlainAnsiCallerOnEveryLine) {
  // The clock is read before the defaults are made, so a log_time stamped while default_settings
  // runs can only be the same second or later.
  const std::time_t before = std::time(nullptr);
  auto s = defaults();
  EXPECT_EQ(s->lines, 1);
  EXPECT_TRUE(s->door.empty());
  EXPECT_EQ(s->hangup_grace_ms, 3000);
  EXPECT_STREQ(s->cfg.sysop, "Sysop");
  // All four paths of the host record start out as the current directory, already with the final
  // "/" that a path given in the file would get.
  for (const char* path : {s->cfg.bbs_path, s->cfg.data_path, s->cfg.work_file_path, s->cfg.email_path})
    EXPECT_STREQ(path, "./");
  EXPECT_STREQ(s->line[0].acct.acctname, "Caller 0");
  EXPECT_STREQ(s->line[63].acct.realname, "Caller 63");
  EXPECT_STREQ(s->line[5].acct.acctnum, "6") << "account number n is record n-1 of users.dat";
  const zv::host::CallerSettings& c = s->line[5];
  EXPECT_EQ(c.acct.linlen, 80u);
  EXPECT_EQ(c.acct.linfed, 'y');
  EXPECT_EQ(c.acct.priv_level, 10);
  EXPECT_EQ(c.acct.credits, 100);
  EXPECT_GE(c.acct.log_time, before);
  EXPECT_EQ(c.user.u_ansi, 1);
  EXPECT_EQ(c.user.u_pagelen, 0);
  EXPECT_EQ(c.user.time_left_today, 60);
  EXPECT_EQ(c.user.hotkeys, 0);
  // With no cp437 line in the file, the default ANSI setting alone decides that this caller sees
  // UTF-8.
  EXPECT_TRUE(zv::host::shows_utf8(c)) << "an ANSI caller sees CP437 as UTF-8";
}

TEST(HostConfig, Cp437FollowsAnsiUnlessSet) {
  auto s = defaults();
  ASSERT_EQ(parse_config("lines = 4\n[line 1]\nansi = 0\n[line 2]\ncp437 = 0\n[line 3]\nansi = 0\ncp437 = 1\n", *s), "");
  EXPECT_TRUE(zv::host::shows_utf8(s->line[0]));
  EXPECT_FALSE(zv::host::shows_utf8(s->line[1]));
  EXPECT_FALSE(zv::host::shows_utf8(s->line[2]));
  EXPECT_TRUE(zv::host::shows_utf8(s->line[3]));
}

// Every kind of field, by its plain and its record-qualified name.
TEST(HostConfig, EveryKindOfRecordField) {
  auto s = defaults();
  ASSERT_EQ(parse_config("lines = 2\n"
                         "data_path = /srv/data\n"
                         "cfg.bbs_path = /srv/bbs/\n"
                         "work_file_path =\n"
                         "logon_doors[7] = /bin/news\n"
                         "onlinetimer[5] = -3\n"
                         "newacctcredits = 4294967295\n"
                         "[line 1]\n"
                         "name = Ada\n"
                         "acct.realname = Ada King\n"
                         "priv_level = -2147483648\n"
                         "user.hotkeys = 1\n"
                         "acct.hotkeys = y\n"
                         "fse_flag = 1\n"
                         "gag = 200\n"
                         "ignore[15] = 3\n"
                         "setupques[5] = forty chars of answer to question six!!\n"
                         "lastfilescan[99] = 12\n"
                         "creat_date = 1000\n"
                         "expire_date = 2030-01-02\n"
                         "log_time = 2024-02-29 13:45\n"
                         "prev_logtime = now\n"
                         "birthday = 1990-12-31\n"
                         "baud_rate = 115200\n",
                         *s),
            "");
  // "/srv/data" had no final "/", while "/srv/bbs/" had one and gains no second.
  EXPECT_STREQ(s->cfg.data_path, "/srv/data/") << "a path gets its final /";
  EXPECT_STREQ(s->cfg.bbs_path, "/srv/bbs/");
  EXPECT_STREQ(s->cfg.work_file_path, "") << "an empty path stays empty";
  EXPECT_STREQ(s->cfg.logon_doors[7], "/bin/news");
  // onlinetimer entries are signed, so a negative value is kept as written.
  EXPECT_EQ(s->cfg.onlinetimer[5], -3);
  // The largest unsigned 32-bit value passes, so the parser checks this field against the full
  // unsigned range, not the signed one.
  EXPECT_EQ(s->cfg.newacctcredits, 4294967295u);
  const zv::host::CallerSettings& c = s->line[1];
  EXPECT_STREQ(c.acct.acctname, "Ada");
  EXPECT_STREQ(c.acct.realname, "Ada King");
  // The smallest signed 32-bit value is accepted; one past the top of that range is refused in the
  // table below.
  EXPECT_EQ(c.acct.priv_level, INT32_MIN);
  // hotkeys exists in both records, which is why the file must name the record; user takes the
  // number 1, acct the character 'y'.
  EXPECT_EQ(c.user.hotkeys, 1);
  EXPECT_EQ(c.acct.hotkeys, 'y');
  // fse_flag = 1 stores the number 1, not the character '1', because a lone digit is read as a
  // number.
  EXPECT_EQ(c.acct.fse_flag, 1) << "a digit alone is a number";
  EXPECT_EQ(c.user.gag, 200);
  EXPECT_EQ(c.user.ignore[15], 3);
  EXPECT_STREQ(c.acct.setupques[5], "forty chars of answer to question six!!");
  EXPECT_EQ(c.acct.lastfilescan[99], 12);
  EXPECT_EQ(c.acct.creat_date, 1000);
  // tm_year counts from 1900 and tm_mon from 0, so 130 and the zero month mean the second of
  // January of 2030; tm_isdst = -1 lets mktime work out daylight saving as the parser must.
  std::tm t{};
  t.tm_year = 130;
  t.tm_mday = 2;
  t.tm_isdst = -1;
  EXPECT_EQ(c.acct.expire_date, std::mktime(&t)) << "a date is local midnight";
  // Resetting t clears the fields the first date set, so the seconds of the second expectation are
  // zero.
  t = {};
  // 124 with month 1 is February 2024, and the 29th is accepted because that year is a leap year.
  t.tm_year = 124;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_isdst = -1;
  EXPECT_EQ(c.acct.log_time, std::mktime(&t));
  // 'now' cannot be compared exactly, so only a lower bound on the stored seconds is checked.
  EXPECT_GT(c.acct.prev_logtime, 1700000000);
  // Unlike the time fields, birthday is kept as separate year, month and day fields, not as
  // seconds.
  EXPECT_EQ(c.acct.birthday.year, 1990u);
  EXPECT_EQ(c.acct.birthday.month, 12u);
  EXPECT_EQ(c.acct.birthday.day, 31u);
  EXPECT_STREQ(c.user.baud_rate, "115200");
  EXPECT_STREQ(s->line[0].acct.realname, "Caller 0");
}

TEST(HostConfig, RealNameFollowsTheNameUnlessSet) {
  auto s = defaults();
  ASSERT_EQ(parse_config("lines = 3\n[line 0]\nname = Bob\n[line 1]\nrealname = Robert\nname = Rob\n", *s), "");
  EXPECT_STREQ(s->line[0].acct.realname, "Bob");
  EXPECT_STREQ(s->line[1].acct.realname, "Robert");
  EXPECT_STREQ(s->line[2].acct.realname, "Caller 2");
}

TEST(HostConfig, ReadsHostAndLineSettings) {
  auto s = defaults();
  ASSERT_EQ(parse_config("# a comment\n"
                         "lines = 3\n"
                         "door =  /bin/door  -x  y   # trailing comment\n"
                         "hangup_grace = 0\n"
                         "\n"
                         "[ line 2 ]\n"
                         "name = Ada Lovelace\n"
                         "ansi = 0\n"
                         "width = 40\n"
                         "pagelen = 24\n"
                         "linefeeds = n\n"
                         "cp437 = 1\n"
                         "[line 0]\n"
                         "width=132\n"
                         "width = 35\n",
                         *s),
            "");
  EXPECT_EQ(s->lines, 3);
  EXPECT_EQ(s->door, (std::vector<std::string>{"/bin/door", "-x", "y"}));
  // hangup_grace is read in seconds and stored in milliseconds: 0 s gives 0 ms, against the
  // default of 3000 ms.
  EXPECT_EQ(s->hangup_grace_ms, 0);
  EXPECT_STREQ(s->line[2].acct.acctname, "Ada Lovelace");
  EXPECT_EQ(s->line[2].user.u_ansi, 0);
  EXPECT_EQ(s->line[2].acct.linlen, 40u);
  EXPECT_EQ(s->line[2].user.u_pagelen, 24);
  EXPECT_EQ(s->line[2].acct.linfed, 'n');
  EXPECT_TRUE(s->line[2].cp437);
  EXPECT_EQ(s->line[0].acct.linlen, 35u) << "the last of two values counts";
  EXPECT_STREQ(s->line[1].acct.acctname, "Caller 1") << "a line the file does not name keeps its defaults";
}

// The template of network callers: the keys of a line, its own ask_name,
// and the host's idle limits; by default a caller without name whom the
// listener names after the line, hung up after ten idle minutes.
TEST(HostConfig, NetworkCallerTemplateAndIdleLimits) {
  auto s = defaults();
  // The network template starts with no name and no account number, while its other fields match
  // the lines' defaults (80 columns, level 10).
  EXPECT_STREQ(s->caller.acct.acctname, "");
  EXPECT_STREQ(s->caller.acct.acctnum, "");
  EXPECT_EQ(s->caller.acct.linlen, 80u);
  EXPECT_EQ(s->caller.acct.priv_level, 10);
  EXPECT_FALSE(s->ask_name);
  EXPECT_EQ(s->idle_timeout_s, 600);
  EXPECT_EQ(s->idle_warning_s, 60);
  ASSERT_EQ(parse_config("lines = 2\nidle_timeout = 90\nidle_warning = 0\n"
                         "[caller]\nname = Guest\nask_name = 1\nansi = 0\ncp437 = 0\npriv_level = 5\n"
                         "[line 1]\nname = Local\n",
                         *s),
            "");
  EXPECT_EQ(s->idle_timeout_s, 90);
  EXPECT_EQ(s->idle_warning_s, 0);
  EXPECT_TRUE(s->ask_name);
  EXPECT_STREQ(s->caller.acct.acctname, "Guest");
  // The name-to-realname rule of the lines also holds for the template: setting only name fills
  // realname too.
  EXPECT_STREQ(s->caller.acct.realname, "Guest") << "the real name follows the name here too";
  EXPECT_EQ(s->caller.user.u_ansi, 0);
  EXPECT_EQ(s->caller.cp437, 0);
  EXPECT_EQ(s->caller.acct.priv_level, 5);
  EXPECT_STREQ(s->line[1].acct.acctname, "Local") << "[line 1] after [caller] is the line's again";
  EXPECT_STREQ(s->line[0].acct.acctname, "Caller 0");
  EXPECT_EQ(s->line[0].acct.priv_level, 10) << "the template is no line's";
}

TEST(HostConfig, EveryRefusedLineNamesFileLineAndFault) {
  // text is a whole file and message the exact return expected. Among the cases: "2x" shows that
  // the whole value must be a number, [caller] also closes the host part of the file, and the
  // bbs_path value is 29 characters, so its added "/" makes 30, one over the limit.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"lines = 2\nlinez = 3\n", "h.conf:2: unknown setting 'linez'"},
      {"lines = 65\n", "h.conf:1: 'lines' needs a whole number in 1..64, not '65'"},
      {"lines = two\n", "h.conf:1: 'lines' needs a whole number in 1..64, not 'two'"},
      {"lines = 2x\n", "h.conf:1: 'lines' needs a whole number in 1..64, not '2x'"},
      {"lines\n", "h.conf:1: expected 'key = value', not 'lines'"},
      {"= 3\n", "h.conf:1: expected 'key = value', not '= 3'"},
      {"door =\n", "h.conf:1: 'door' needs a command"},
      {"hangup_grace = -1\n", "h.conf:1: 'hangup_grace' needs a whole number of seconds in 0..600, not '-1'"},
      {"width = 80\n", "h.conf:1: 'width' is a setting of a line: put it under [line N]"},
      {"cp437 = 1\n", "h.conf:1: 'cp437' is a setting of a line: put it under [line N]"},
      {"lines = 2\n[line 1]\nlines = 3\n", "h.conf:3: 'lines' is a setting of the host: put it before the first [line N]"},
      {"[caller]\nidle_timeout = 5\n", "h.conf:2: 'idle_timeout' is a setting of the host: put it before the first [line N]"},
      {"idle_timeout = -1\n", "h.conf:1: 'idle_timeout' needs a whole number of seconds in 0..86400, not '-1'"},
      {"idle_warning = 1m\n", "h.conf:1: 'idle_warning' needs a whole number of seconds in 0..86400, not '1m'"},
      {"ask_name = 1\n", "h.conf:1: 'ask_name' is a setting of the network callers: put it under [caller]"},
      {"[line 0]\nask_name = 1\n", "h.conf:2: 'ask_name' is a setting of the network callers: put it under [caller]"},
      {"[caller]\nask_name = yes\n", "h.conf:2: 'ask_name' needs 0 or 1, not 'yes'"},
      {"[caller]\nwidth = 0\n", "h.conf:2: 'width' needs a whole number in 1..1000, not '0'"},
      {"[caller ]x\n", "h.conf:1: expected [line N] with N in 0..63, or [caller], not '[caller ]x'"},
      {"[line 64]\n", "h.conf:1: expected [line N] with N in 0..63, or [caller], not '[line 64]'"},
      {"[lines 1]\n", "h.conf:1: expected [line N] with N in 0..63, or [caller], not '[lines 1]'"},
      {"[line 1\n", "h.conf:1: expected [line N] with N in 0..63, or [caller], not '[line 1'"},
      {"[line 1]\n", "h.conf:1: [line 1] lies beyond the 1 line set by 'lines'"},
      {"lines = 2\n\n[line 2]\n", "h.conf:3: [line 2] lies beyond the 2 lines set by 'lines'"},
      {"[line 0]\nansi = 2\n", "h.conf:2: 'ansi' needs a whole number in -1..1, not '2'"},
      {"[line 0]\nwidth = 0\n", "h.conf:2: 'width' needs a whole number in 1..1000, not '0'"},
      {"[line 0]\npagelen = 1001\n", "h.conf:2: 'pagelen' needs a whole number in 0..1000, not '1001'"},
      {"[line 0]\nlinefeeds = yes\n", "h.conf:2: 'linefeeds' needs one character (y or n), not 'yes'"},
      {"[line 0]\nlinefeeds =\n", "h.conf:2: 'linefeeds' needs one character (y or n), not ''"},
      {"[line 0]\ncp437 = on\n", "h.conf:2: 'cp437' needs 0 or 1, not 'on'"},
      {"[line 0]\nname = 12345678901234567890123456789012\n", "h.conf:2: 'name' takes at most 31 characters"},
      // Record fields.
      {"[line 0]\nrealnam = x\n", "h.conf:2: unknown setting 'realnam'"},
      {"[line 0]\nbogus.realname = x\n", "h.conf:2: unknown setting 'bogus.realname' (the records are acct, user and cfg)"},
      {"[line 0]\nhotkeys = 1\n",
       "h.conf:2: 'hotkeys' is a field of both acct_rec and user_rec: say acct.hotkeys or user.hotkeys"},
      {"[line 0]\nuser.realname = x\n", "h.conf:2: unknown setting 'user.realname'"},
      {"[line 0]\ndata_path = /x\n", "h.conf:2: 'data_path' is a setting of the host: put it before the first [line N]"},
      {"[line 0]\ncfg.sysop = x\n", "h.conf:2: 'cfg.sysop' is a setting of the host: put it before the first [line N]"},
      {"realname = x\n", "h.conf:1: 'realname' is a setting of a line: put it under [line N]"},
      {"user.u_ansi = 1\n", "h.conf:1: 'user.u_ansi' is a setting of a line: put it under [line N]"},
      {"[line 0]\nu_stat = 1\n", "h.conf:2: unknown setting 'u_stat'"},  // the host's own
      {"[line 0]\ndoor_inq = 70\n", "h.conf:2: unknown setting 'door_inq'"},
      {"cfg.kt = 1\n", "h.conf:1: unknown setting 'cfg.kt'"},
      {"[line 0]\npriv_level = 2147483648\n",
       "h.conf:2: 'priv_level' needs a whole number in -2147483648..2147483647, not '2147483648'"},
      {"[line 0]\nlinlen = -1\n", "h.conf:2: 'linlen' needs a whole number in 0..4294967295, not '-1'"},
      {"[line 0]\ngag = 256\n", "h.conf:2: 'gag' needs a number 0..255 or one character that is not a digit, not '256'"},
      {"[line 0]\nacct.hotkeys = yes\n",
       "h.conf:2: 'acct.hotkeys' needs a number 0..255 or one character that is not a digit, not 'yes'"},
      {"[line 0]\nacctnum = 123456789012\n", "h.conf:2: 'acctnum' takes at most 11 characters"},
      {"data_path = /a/very/long/path/of/thirty/chars\n",
       "h.conf:1: 'data_path' takes at most 29 characters with its final '/'"},
      {"cfg.bbs_path = /twenty-nine/characters/long9\n",  // 29 and its "/"
       "h.conf:1: 'cfg.bbs_path' takes at most 29 characters with its final '/'"},
      {"[line 0]\nlastmsgscan = 1\n", "h.conf:2: 'lastmsgscan' has 250 entries: say lastmsgscan[0] .. lastmsgscan[249]"},
      {"[line 0]\nlastmsgscan[250] = 1\n", "h.conf:2: 'lastmsgscan[250]': the index must lie in 0..249"},
      {"[line 0]\nlastmsgscan[-1] = 1\n", "h.conf:2: malformed index in 'lastmsgscan[-1]'"},
      {"[line 0]\nlastmsgscan[1 = 1\n", "h.conf:2: malformed index in 'lastmsgscan[1'"},
      {"[line 0]\ncredits[0] = 1\n", "h.conf:2: 'credits' is not an array"},
      {"logon_doors[8] = x\n", "h.conf:1: 'logon_doors[8]': the index must lie in 0..7"},
      {"[line 0]\nlog_time = yesterday\n",
       "h.conf:2: 'log_time' needs seconds since 1970, 'now' or a date YYYY-MM-DD [HH:MM], not 'yesterday'"},
      {"[line 0]\nlog_time = 2024-13-01\n",
       "h.conf:2: 'log_time' needs seconds since 1970, 'now' or a date YYYY-MM-DD [HH:MM], not '2024-13-01'"},
      {"[line 0]\nlog_time = 2024-01-01 25:00\n",
       "h.conf:2: 'log_time' needs seconds since 1970, 'now' or a date YYYY-MM-DD [HH:MM], not '2024-01-01 25:00'"},
      {"[line 0]\nlog_time = 2024-01-01 10\n",
       "h.conf:2: 'log_time' needs seconds since 1970, 'now' or a date YYYY-MM-DD [HH:MM], not '2024-01-01 10'"},
      {"[line 0]\nbirthday = 1990-12\n", "h.conf:2: 'birthday' needs a date YYYY-MM-DD, not '1990-12'"},
      {"[line 0]\nbirthday = 1990-12-32\n", "h.conf:2: 'birthday' needs a date YYYY-MM-DD, not '1990-12-32'"},
  };
  // Each case gets new defaults, and the input is printed beside a failed comparison, so a failing
  // row can be found in the table.
  for (const auto& c : cases) {
    auto s = defaults();
    EXPECT_EQ(parse_config(c.text, *s), c.message) << c.text;
  }
}

// A NUL byte cuts the records' texts: a path would lose its final "/" and a
// number would end early ("2\0 9" read as 2). Such lines are refused; in
// a comment the byte does no harm.
TEST(HostConfig, ALineWithANulByteIsRefusedNotCut) {
  using namespace std::string_literals;
  // std::string is needed here because the texts hold NUL bytes, which would end a const char*
  // literal early; the s suffix keeps them in the literal.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"bbs_path = /srv\0/x\n"s, "h.conf:1: a NUL byte in the line"},
      {"lines = 2\n[line 1]\nlinefeeds = \0\n"s, "h.conf:3: a NUL byte in the line"},
      {"lines = 2\0 9\n"s, "h.conf:1: a NUL byte in the line"},
      {"[line 0]\nname = Al\0ice\n"s, "h.conf:2: a NUL byte in the line"},
      {"lines = 2 # a comment with \0 in it\n"s, ""},
  };
  for (const auto& c : cases) {
    auto s = defaults();
    EXPECT_EQ(parse_config(c.text, *s), c.message) << c.text;
  }
}

// A path that cannot be opened gives the path, "cannot read" and the system's text for the error,
// with no line number.
TEST(HostConfig, AMissingFileIsNamed) {
  auto s = defaults();
  EXPECT_EQ(zv::host::load_config("/nonexistent/h.conf", *s), "/nonexistent/h.conf: cannot read: No such file or directory");
}

// ---- Scripts ----

TEST(HostScript, ReadsEveryStepWithItsPlace) {
  Script sc;
  // The comment and blank lines make no steps, but they still count toward the line numbers, so
  // the key step is placed at s.script:7. "exit 20" ends in CR LF, and the CR does not spoil the
  // number.
  ASSERT_EQ(parse_script("# two callers\n"
                         "[line 1]\n"
                         "  expect 10 Do you want  \n"
                         "send y\n"
                         "send\n"
                         "\n"
                         "key \\x1d\\r\n"
                         "pause 500\n"
                         "hangup\n"
                         "exit 20\r\n"
                         "[line 0]\n"
                         "expect 0 \\e[1mBold\\\\\n",
                         sc),
            "");
  ASSERT_EQ(sc.lines.size(), 2u);
  const zv::host::LineScript& one = sc.lines.at(1);
  // A section's own place is the line of its [line N] header, not that of its first step.
  EXPECT_EQ(one.where, "s.script:2");
  ASSERT_EQ(one.steps.size(), 7u);
  EXPECT_EQ(one.steps[0].op, Op::expect);
  // expect takes seconds and stores milliseconds: 10 becomes 10000. Leading blanks before the step
  // name are skipped, trailing blanks of its text are kept.
  EXPECT_EQ(one.steps[0].ms, 10000);
  EXPECT_EQ(one.steps[0].text, "Do you want  ") << "the text runs to the end of the line";
  EXPECT_EQ(one.steps[0].where, "s.script:3");
  EXPECT_EQ(one.steps[1].op, Op::send);
  EXPECT_EQ(one.steps[1].text, "y");
  EXPECT_EQ(one.steps[2].op, Op::send);
  EXPECT_EQ(one.steps[2].text, "") << "send alone presses Enter";
  EXPECT_EQ(one.steps[3].op, Op::key);
  // The script's \x1d and \r escapes are turned into the two control bytes they name.
  EXPECT_EQ(one.steps[3].text, "\x1d\r");
  EXPECT_EQ(one.steps[3].where, "s.script:7");
  EXPECT_EQ(one.steps[4].op, Op::pause);
  EXPECT_EQ(one.steps[4].ms, 500);
  EXPECT_EQ(one.steps[5].op, Op::hangup);
  EXPECT_EQ(one.steps[6].op, Op::exit);
  // exit also converts its seconds: 20 gives 20000 ms.
  EXPECT_EQ(one.steps[6].ms, 20000);
  EXPECT_EQ(one.steps[6].end, zv::host::DoorEnd{}) << "a door must end with status 0 unless the step says else";
  ASSERT_EQ(sc.lines.at(0).steps.size(), 1u);
  // In the script, \e becomes ESC and a doubled backslash becomes one backslash.
  EXPECT_EQ(sc.lines.at(0).steps[0].text, "\x1b[1mBold\\");
}

TEST(HostScript, ReadsScreenStepsAndTheirWait) {
  Script sc;
  ASSERT_EQ(parse_script("[line 0]\n"
                         "screen 1 Main menu  \n"
                         "screen 2\n"
                         "screen-wait 3\n"
                         "screen-at 5 10 \xe2\x95\x94 Gold \n"
                         "snap title.2_a-b\n"
                         "[line 1]\n"
                         "screen 24          indented\n"
                         "snap title.2_a-b\n",
                         sc),
            "");
  const auto& zero = sc.lines.at(0).steps;
  ASSERT_EQ(zero.size(), 4u) << "screen-wait is no step of its own";
  EXPECT_EQ(zero[0].op, Op::screen);
  EXPECT_EQ(zero[0].row, 1);
  EXPECT_EQ(zero[0].text, "Main menu  ");
  // The screen steps before screen-wait carry the default wait.
  EXPECT_EQ(zero[0].ms, zv::host::SCREEN_WAIT_MS);
  EXPECT_EQ(zero[1].op, Op::screen);
  EXPECT_EQ(zero[1].row, 2);
  EXPECT_EQ(zero[1].text, "") << "an empty row";
  EXPECT_EQ(zero[2].op, Op::screen_at);
  EXPECT_EQ(zero[2].row, 5);
  EXPECT_EQ(zero[2].col, 10);
  EXPECT_EQ(zero[2].text, "\u2554 Gold ") << "escapes resolved, blanks kept";
  // 3 seconds set by screen-wait become 3000 ms on the screen-at step after it.
  EXPECT_EQ(zero[2].ms, 3000) << "the wait set before it";
  EXPECT_EQ(zero[2].where, "s.script:5");
  EXPECT_EQ(zero[3].op, Op::snap);
  EXPECT_EQ(zero[3].text, "title.2_a-b");
  const auto& one = sc.lines.at(1).steps;
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].row, 24);
  // Only the one blank after the row number separates it from the text, so the remaining nine
  // blanks stay in the text.
  EXPECT_EQ(one[0].text, "         indented") << "blanks after the one behind the row belong to the text";
  EXPECT_EQ(one[0].ms, zv::host::SCREEN_WAIT_MS) << "each line starts from the default wait";
  // The same snap name on another line is no clash, because duplicates are checked per line only.
  EXPECT_EQ(one[1].text, "title.2_a-b") << "names are per line";
}

TEST(HostScript, EscapesInTexts) {
  const struct {
    const char* in;
    // out is a std::string so the last case can expect a single NUL byte, which a C string could
    // not hold.
    std::string out;
  } cases[] = {
      {"a\\r\\n\\t\\e", "a\r\n\t\x1b"},
      {"\\x41\\x7a\\xff", "Az\xff"},
      {"\\x4", "\\x4"},     // one digit: kept as written
      {"\\xg1", "\\xg1"},
      {"\\x", "\\x"},
      {"\\q\\\\", "q\\"},  // any other character stands for itself
      {"end\\", "end\\"},  // a lone backslash at the end
      {"\\x00", std::string(1, '\0')},
  };
  // \x needs exactly two hex digits; with fewer, or with a non-hex digit, the backslash and the
  // rest are left as written. Any other escaped character stands for itself, and a trailing lone
  // backslash is kept.
  for (const auto& c : cases) EXPECT_EQ(zv::host::unescape(c.in), c.out) << c.in;
}

TEST(HostScript, EveryRefusedLineNamesFileLineAndFault) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"send y\n", "s.script:1: a step before the first [line N]"},
      {"[line 0]\n\nwait 5\n",
       "s.script:3: unknown step 'wait' (expect, send, key, pause, hangup, exit, screen, screen-at, snap or "
       "screen-wait)"},
      {"[line 0]\nexpect ten Hello\n", "s.script:2: 'expect' needs a number of seconds in 0..3600 first, not 'ten'"},
      {"[line 0]\nexpect 3601 Hello\n", "s.script:2: 'expect' needs a number of seconds in 0..3600 first, not '3601'"},
      {"[line 0]\nexpect 10\n", "s.script:2: 'expect' needs a text to wait for after its seconds"},
      {"[line 0]\nexpect 10 \n", "s.script:2: 'expect' needs a text to wait for after its seconds"},
      {"[line 0]\nkey\n", "s.script:2: 'key' needs the keys to type"},
      {"[line 0]\npause\n", "s.script:2: 'pause' needs a number of milliseconds in 0..3600000, not ''"},
      {"[line 0]\npause 1.5\n", "s.script:2: 'pause' needs a number of milliseconds in 0..3600000, not '1.5'"},
      {"[line 0]\nhangup now\n", "s.script:2: 'hangup' takes nothing after it"},
      {"[line 0]\nexit\n", "s.script:2: 'exit' needs a number of seconds in 0..3600, not ''"},
      {"[line 0]\nexit -1\n", "s.script:2: 'exit' needs a number of seconds in 0..3600, not '-1'"},
      {"[line 0]\nexit 5 256\n",
       "s.script:2: 'exit' needs an exit status 0..255 or a signal name such as SIGSEGV after its seconds, not '256'"},
      {"[line 0]\nexit 5 SEGV\n",
       "s.script:2: 'exit' needs an exit status 0..255 or a signal name such as SIGSEGV after its seconds, not 'SEGV'"},
      {"[line 0]\nexit 5 3 4\n", "s.script:2: 'exit' takes the seconds and at most one exit status or signal name"},
      {"[line 0]\nscreen 0 Menu\n", "s.script:2: 'screen' needs a row in 1..500, not '0'"},
      {"[line 0]\nscreen 501\n", "s.script:2: 'screen' needs a row in 1..500, not '501'"},
      {"[line 0]\nscreen Menu\n", "s.script:2: 'screen' needs a row in 1..500, not 'Menu'"},
      {"[line 0]\nscreen\n", "s.script:2: 'screen' needs a row in 1..500, not ''"},
      {"[line 0]\nscreen-at 3 Menu\n", "s.script:2: 'screen-at' needs a column in 1..500, not 'Menu'"},
      {"[line 0]\nscreen-at 3 0 Menu\n", "s.script:2: 'screen-at' needs a column in 1..500, not '0'"},
      {"[line 0]\nscreen-at 3 4\n", "s.script:2: 'screen-at' needs a text after its row and column"},
      {"[line 0]\nscreen-wait\n", "s.script:2: 'screen-wait' needs a number of seconds in 0..3600, not ''"},
      {"[line 0]\nsnap\n",
       "s.script:2: 'snap' needs a name of 1..64 letters, digits, '_', '-' or '.' (not first), not ''"},
      {"[line 0]\nsnap ../up\n",
       "s.script:2: 'snap' needs a name of 1..64 letters, digits, '_', '-' or '.' (not first), not '../up'"},
      {"[line 0]\nsnap a/b\n",
       "s.script:2: 'snap' needs a name of 1..64 letters, digits, '_', '-' or '.' (not first), not 'a/b'"},
      {"[line 0]\nsnap .hidden\n",
       "s.script:2: 'snap' needs a name of 1..64 letters, digits, '_', '-' or '.' (not first), not '.hidden'"},
      {"[line 0]\nsnap end\n", "s.script:2: 'snap end': that name is taken by the snapshot at the end"},
      {"[line 0]\nsnap menu\nsend x\nsnap menu\n", "s.script:4: 'snap menu' again on this line (first at s.script:2)"},
      {"[line x]\n", "s.script:1: expected [line N] with N in 0..63, not '[line x]'"},
      {"[line 0]\nsend a\n[line 1]\n[line 0]\n", "s.script:4: [line 0] again (its steps begin at s.script:1)"},
  };
  // A fresh Script per case keeps the sections of one case from meeting the 'again' checks of
  // another.
  for (const auto& c : cases) {
    Script sc;
    EXPECT_EQ(parse_script(c.text, sc), c.message) << c.text;
  }
}

// A number is the whole word: a NUL byte inside it does not end it early.
TEST(HostScript, ANumberWithANulByteInsideIsRefused) {
  using namespace std::string_literals;
  Script sc;
  // The word "12\0 9" is read as one number and refused whole, and the message repeats it with the
  // NUL byte inside.
  EXPECT_EQ(parse_script("[line 0]\npause 12\0 9\n"s, sc),
            "s.script:2: 'pause' needs a number of milliseconds in 0..3600000, not '12\0 9'"s);
  EXPECT_EQ(parse_script("[line 0]\nexit 5\0x\n"s, sc), "s.script:2: 'exit' needs a number of seconds in 0..3600, not '5\0x'"s);
}

TEST(HostScript, ExitNamesAStatusOrASignal) {
  Script sc;
  // A bare number after the seconds is an exit status; a SIG name is a signal; status 0 gives the
  // same DoorEnd as no third word.
  ASSERT_EQ(parse_script("[line 0]\nexit 5 3\nexit 5 SIGSEGV\nexit 5 SIGHUP\nexit 5 0\n", sc), "");
  const std::vector<zv::host::Step>& st = sc.lines.at(0).steps;
  ASSERT_EQ(st.size(), 4u);
  // In DoorEnd the first value says whether the second is a signal number (true) or an exit status
  // (false).
  EXPECT_EQ(st[0].end, (zv::host::DoorEnd{false, 3}));
  EXPECT_EQ(st[1].end, (zv::host::DoorEnd{true, SIGSEGV}));
  EXPECT_EQ(st[2].end, (zv::host::DoorEnd{true, SIGHUP}));
  EXPECT_EQ(st[3].end, zv::host::DoorEnd{});
  // describe shows a status as "status N" and a signal as "signal N", adding its name in brackets
  // only when it has one; signal 63 gets none.
  EXPECT_EQ(zv::host::describe(st[0].end), "status 3");
  EXPECT_EQ(zv::host::describe(st[1].end), "signal 11 (SIGSEGV)");
  EXPECT_EQ(zv::host::describe(zv::host::DoorEnd{true, 63}), "signal 63");
}

// Scripts report a missing file the same way settings do: path, "cannot read", then the system's
// reason.
TEST(HostScript, AMissingFileIsNamed) {
  Script sc;
  EXPECT_EQ(zv::host::load_script("/nonexistent/s.script", sc),
            "/nonexistent/s.script: cannot read: No such file or directory");
}

}  // namespace
