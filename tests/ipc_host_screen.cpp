// zv-host's screens: every caller's output also feeds a terminal emulator of
// the caller's size; scripts check rows and cells of it (screen, screen-at),
// save it (snap) and get it printed when a check fails; --snapshots writes
// the screens as HTML and plain text. Sessions run zv-host as a separate
// process in the test's private IPC namespace, with this program as the
// door.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ipc_namespace.h"
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/zivevuva.h>

namespace fs = std::filesystem;

namespace {

// ---- The door: clears the screen, places coloured text, answers once ----

int screen_door() {
  zv::init();
  zv::send("\x1b[2J\x1b[H\x1b[1;37mMain menu\x1b[0m\r");
  zv::send("\x1b[3;1H\x1b[1;34m\xc9\xcd\xcd\xcd\xbb\x1b[0m");  // a CP437 box top on row 3
  zv::send("\x1b[5;10H\x1b[1;33mGold\x1b[0m and \x1b[31mred\x1b[0m");
  zv::send("\x1b[8;1HYour choice? ");
  char buf[40];
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\x1b[2J\x1b[10;20HYou chose %s.\r", buf);
  return 0;
}

struct DoorHook {
  DoorHook() {
    if (std::getenv("ZV_SCREEN_TEST_DOOR") != nullptr) _exit(screen_door());
  }
} door_hook;

// ---- Helpers ----

using zvtest::read_text;

struct Result {
  int status = -1;  // exit status; zvtest::CHILD_TIMED_OUT when it had to be killed
  std::string err, log;
};

class HostScreen : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
  std::string path(const std::string& name) const { return tmp_.file(name); }

  // zv-host with this config and script, snapshots into snaps/ (or
  // `snapshots`), this program as the door; at most 40 seconds.
  Result session(const std::string& config, const std::string& script, const std::string& snapshots = "") {
    zvtest::write_text(path("host.conf"), config);
    zvtest::write_text(path("session.script"), script);
    zvtest::RunOptions o;
    o.limit_ms = 40000;
    o.env = {"ZV_SCREEN_TEST_DOOR=1"};
    const zvtest::Captured c = zvtest::run_program(
        {zvtest::tool_path("zv-host"), "-t", "30", "-c", path("host.conf"), "-s", path("session.script"), "-o",
         tmp_.path(), "-l", path("host.log"), "--snapshots", snapshots.empty() ? path("snaps") : snapshots, "--",
         zvtest::tool_path("ipc_host_screen")},
        o);
    EXPECT_FALSE(c.timed_out()) << "zv-host did not end within 40 s";
    return {c.status, c.err, read_text(path("host.log"))};
  }

  zvtest::TempDir tmp_{"zvhs"};
};

// Line 0 gets UTF-8 (the host translates CP437), line 1 the raw CP437
// bytes; both screens show the same characters.
const char kTwoCharsets[] =
    "lines = 2\nhangup_grace = 2\n"
    "[line 0]\nname = Alice\nwidth = 80\nlinefeeds = y\ncp437 = 1\n"
    "[line 1]\nname = Bob\nwidth = 80\nlinefeeds = y\ncp437 = 0\n";

const char kCallerScript[] =
    "expect 10 Your choice?\n"
    "screen 1 Main menu\n"
    "screen 2\n"  // an empty row
    "screen 3 \u2554\u2550\u2550\u2550\u2557   \n"
    "screen-at 5 10 Gold\n"
    "screen-at 5 19 red\n"
    "screen 5          Gold and red\n"
    "screen-at 8 1 Your choice? \n"
    "snap menu\n"
    "send 2\n"
    "screen-at 10 20 You chose 2.\n"
    "screen 1\n"
    "exit 10\n";

TEST_F(HostScreen, ScreenStepsSeeWhatTheDoorDrewOnBothCharsets) {
  const Result r = session(kTwoCharsets, std::string("[line 0]\n") + kCallerScript + "[line 1]\n" + kCallerScript);
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  for (const int line : {0, 1}) {
    SCOPED_TRACE("line " + std::to_string(line));
    const std::string base = path("snaps/line" + std::to_string(line));
    const std::string menu = read_text(base + "-menu.txt");
    EXPECT_EQ(menu.substr(0, menu.find("\n\n\n\n")),
              "Main menu\n\n\u2554\u2550\u2550\u2550\u2557\n\n         Gold and red\n\n\nYour choice?")
        << menu;
    EXPECT_EQ(std::count(menu.begin(), menu.end(), '\n'), 24) << "one line per row of the caller's screen";
    const std::string end = read_text(base + "-end.txt");
    EXPECT_NE(end.find("\n                   You chose 2.\n"), std::string::npos) << end;
    EXPECT_EQ(end.find("Main menu"), std::string::npos) << "the door cleared the screen";
    const std::string html = read_text(base + "-menu.html");
    EXPECT_NE(html.find("Gold"), std::string::npos);
    EXPECT_NE(html.find("color: #ffff55"), std::string::npos) << "bold brown is shown as yellow";
    EXPECT_NE(read_text(base + "-end.html").find("You chose 2."), std::string::npos);
  }
  // The transcripts of old are still written beside the snapshots.
  EXPECT_NE(read_text(path("line0.txt")).find("Your choice? 2"), std::string::npos);
}

TEST_F(HostScreen, FailedScreenStepPrintsTheScreenAndTheSessionFails) {
  struct Case {
    const char* step;
    const char* failure;  // what was expected, and what the screen holds there
  } cases[] = {
      {"screen 5 Silver", "expected row 5 to read \"Silver\" within 1 s; it reads \"         Gold and red\""},
      {"screen-at 5 11 Gold",
       "expected row 5, column 11 to begin \"Gold\" within 1 s; from there it reads \"old and red\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const Result r = session(kTwoCharsets, std::string("[line 0]\nexpect 10 Your choice?\nscreen-wait 1\n") + c.step +
                                               "\nsend never typed\n");
    EXPECT_EQ(r.status, 1) << r.log;
    // On standard error: the failure with its place, then the screen as it
    // was, row by row, the checked row marked.
    const std::string head = "session.script:4: line 0: " + std::string(c.failure) + "\n";
    const size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string screen = r.err.substr(at + head.size());
    EXPECT_EQ(screen.rfind("  the screen (24 rows of 80 columns; cursor at row 8, column 14):\n", 0), 0u) << screen;
    for (const char* row : {"\n     1 | Main menu\n     2 |\n     3 | \u2554\u2550\u2550\u2550\u2557\n",
                            "\n  >  5 |          Gold and red\n", "\n    24 |\n"})
      EXPECT_NE(screen.find(row), std::string::npos) << row << " in:\n" << screen;
    // The same in the log.
    EXPECT_NE(r.log.find(c.failure), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("line 0:   >  5 |          Gold and red\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("You chose"), std::string::npos) << "the step after the failed one never ran";
    // The end snapshot shows the screen the step failed on.
    EXPECT_NE(read_text(path("snaps/line0-end.txt")).find("Gold and red"), std::string::npos);
  }
}

TEST_F(HostScreen, StepsBeyondTheCallersScreenOrAnUnusableSnapshotPlaceAreRefused) {
  const struct {
    const char* config;
    const char* script;
    std::string snapshots;
    const char* message;
  } cases[] = {
      {kTwoCharsets, "[line 0]\nsend x\nscreen 25 text\n", "",
       "session.script:3: row 25 is below the caller's screen of 24 rows (line 0)"},
      {"lines = 1\n[line 0]\nwidth = 40\npagelen = 10\n", "[line 0]\nscreen-at 10 41 x\n", "",
       "session.script:2: column 41 is right of the caller's screen of 40 columns (line 0)"},
      {kTwoCharsets, "[line 0]\nsnap a\n", "/dev/null/snaps", "cannot create the snapshot directory /dev/null/snaps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Result r = session(c.config, c.script, c.snapshots);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("snaps/line0-end.txt"))) << "nothing ran";
  }
}

}  // namespace
