// The reference host's settings and script files: what each line sets, and
// the message, with file and line, for every kind of line they refuse.
#include <gtest/gtest.h>

#include <cstdlib>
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

std::unique_ptr<HostSettings> defaults() {
  auto s = std::make_unique<HostSettings>();
  zv::host::default_settings(*s);
  return s;
}

std::string parse_config(const std::string& text, HostSettings& s) {
  std::istringstream in(text);
  return zv::host::parse_config(in, "h.conf", s);
}

std::string parse_script(const std::string& text, Script& sc) {
  std::istringstream in(text);
  return zv::host::parse_script(in, "s.script", sc);
}

// ---- Settings ----

TEST(HostConfig, DefaultsMakeAnAnsiCallerOnEveryLine) {
  auto s = defaults();
  EXPECT_EQ(s->lines, 1);
  EXPECT_TRUE(s->door.empty());
  EXPECT_EQ(s->hangup_grace_ms, 3000);
  EXPECT_STREQ(s->line[0].acct.acctname, "Caller 0");
  EXPECT_STREQ(s->line[63].acct.acctname, "Caller 63");
  EXPECT_EQ(s->line[5].acct.linlen, 80u);
  EXPECT_EQ(s->line[5].acct.linfed, 'y');
  EXPECT_EQ(s->line[5].user.u_ansi, 1);
  EXPECT_EQ(s->line[5].user.u_pagelen, 0);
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

TEST(HostConfig, EveryRefusedLineNamesFileLineAndFault) {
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
      {"[line 64]\n", "h.conf:1: expected [line N] with N in 0..63, not '[line 64]'"},
      {"[lines 1]\n", "h.conf:1: expected [line N] with N in 0..63, not '[lines 1]'"},
      {"[line 1\n", "h.conf:1: expected [line N] with N in 0..63, not '[line 1'"},
      {"[line 1]\n", "h.conf:1: [line 1] lies beyond the 1 line set by 'lines'"},
      {"lines = 2\n\n[line 2]\n", "h.conf:3: [line 2] lies beyond the 2 lines set by 'lines'"},
      {"[line 0]\nansi = 2\n", "h.conf:2: 'ansi' needs a whole number in -1..1, not '2'"},
      {"[line 0]\nwidth = 0\n", "h.conf:2: 'width' needs a whole number in 1..1000, not '0'"},
      {"[line 0]\npagelen = 1001\n", "h.conf:2: 'pagelen' needs a whole number in 0..1000, not '1001'"},
      {"[line 0]\nlinefeeds = yes\n", "h.conf:2: 'linefeeds' needs one character (y or n), not 'yes'"},
      {"[line 0]\nlinefeeds =\n", "h.conf:2: 'linefeeds' needs one character (y or n), not ''"},
      {"[line 0]\ncp437 = on\n", "h.conf:2: 'cp437' needs 0 or 1, not 'on'"},
      {"[line 0]\nname = 12345678901234567890123456789012\n", "h.conf:2: 'name' takes at most 31 characters"},
  };
  for (const auto& c : cases) {
    auto s = defaults();
    EXPECT_EQ(parse_config(c.text, *s), c.message) << c.text;
  }
}

TEST(HostConfig, AMissingFileIsNamed) {
  auto s = defaults();
  EXPECT_EQ(zv::host::load_config("/nonexistent/h.conf", *s), "/nonexistent/h.conf: cannot read: No such file or directory");
}

// ---- Scripts ----

TEST(HostScript, ReadsEveryStepWithItsPlace) {
  Script sc;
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
  EXPECT_EQ(one.where, "s.script:2");
  ASSERT_EQ(one.steps.size(), 7u);
  EXPECT_EQ(one.steps[0].op, Op::expect);
  EXPECT_EQ(one.steps[0].ms, 10000);
  EXPECT_EQ(one.steps[0].text, "Do you want  ") << "the text runs to the end of the line";
  EXPECT_EQ(one.steps[0].where, "s.script:3");
  EXPECT_EQ(one.steps[1].op, Op::send);
  EXPECT_EQ(one.steps[1].text, "y");
  EXPECT_EQ(one.steps[2].op, Op::send);
  EXPECT_EQ(one.steps[2].text, "") << "send alone presses Enter";
  EXPECT_EQ(one.steps[3].op, Op::key);
  EXPECT_EQ(one.steps[3].text, "\x1d\r");
  EXPECT_EQ(one.steps[3].where, "s.script:7");
  EXPECT_EQ(one.steps[4].op, Op::pause);
  EXPECT_EQ(one.steps[4].ms, 500);
  EXPECT_EQ(one.steps[5].op, Op::hangup);
  EXPECT_EQ(one.steps[6].op, Op::exit);
  EXPECT_EQ(one.steps[6].ms, 20000);
  ASSERT_EQ(sc.lines.at(0).steps.size(), 1u);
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
  EXPECT_EQ(zero[0].ms, zv::host::kScreenWaitMs);
  EXPECT_EQ(zero[1].op, Op::screen);
  EXPECT_EQ(zero[1].row, 2);
  EXPECT_EQ(zero[1].text, "") << "an empty row";
  EXPECT_EQ(zero[2].op, Op::screen_at);
  EXPECT_EQ(zero[2].row, 5);
  EXPECT_EQ(zero[2].col, 10);
  EXPECT_EQ(zero[2].text, "\u2554 Gold ") << "escapes resolved, blanks kept";
  EXPECT_EQ(zero[2].ms, 3000) << "the wait set before it";
  EXPECT_EQ(zero[2].where, "s.script:5");
  EXPECT_EQ(zero[3].op, Op::snap);
  EXPECT_EQ(zero[3].text, "title.2_a-b");
  const auto& one = sc.lines.at(1).steps;
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].row, 24);
  EXPECT_EQ(one[0].text, "         indented") << "blanks after the one behind the row belong to the text";
  EXPECT_EQ(one[0].ms, zv::host::kScreenWaitMs) << "each line starts from the default wait";
  EXPECT_EQ(one[1].text, "title.2_a-b") << "names are per line";
}

TEST(HostScript, EscapesInTexts) {
  const struct {
    const char* in;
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
  for (const auto& c : cases) {
    Script sc;
    EXPECT_EQ(parse_script(c.text, sc), c.message) << c.text;
  }
}

TEST(HostScript, AMissingFileIsNamed) {
  Script sc;
  EXPECT_EQ(zv::host::load_script("/nonexistent/s.script", sc),
            "/nonexistent/s.script: cannot read: No such file or directory");
}

}  // namespace
