// zv-host's screens: every caller's output also feeds a terminal emulator of
// the caller's size; scripts check rows and cells of it (screen, screen-at),
// save it (snap) and get it printed when a check fails; --snapshots writes
// the screens as HTML and plain text. Sessions run zv-host as a separate
// process in the test's private IPC namespace, with this program as the
// door.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_namespace.h"
#include "zivevuva.h"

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

std::string bin_dir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  exe[n] = '\0';
  return fs::path(exe).parent_path().string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct Result {
  int status = -1;  // exit status, -1 when it had to be killed
  std::string err, log;
};

class HostScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_PRIVATE_IPC();
    char tmpl[] = "/tmp/zvhs.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // zv-host with this config and script, snapshots into DIR/snaps, this
  // program as the door; at most 40 seconds.
  Result session(const std::string& config, const std::string& script) {
    write_text(path("host.conf"), config);
    write_text(path("session.script"), script);
    const std::vector<std::string> argv = {bin_dir() + "/zv-host", "-t", "30", "-c", path("host.conf"),
                                           "-s", path("session.script"), "-o", dir_, "-l", path("host.log"),
                                           "--snapshots", path("snaps"), "--", bin_dir() + "/ipc_host_screen"};
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("ZV_SCREEN_TEST_DOOR", "1", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    Result r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
      int ws = 0;
      if (waitpid(pid, &ws, WNOHANG) == pid) {
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        ADD_FAILURE() << "zv-host did not end within 40 s";
        break;
      }
      usleep(20000);
    }
    r.err = read_file(path("stderr"));
    r.log = read_file(path("host.log"));
    return r;
  }

  std::string dir_;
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
    const std::string menu = read_file(base + "-menu.txt");
    EXPECT_EQ(menu.substr(0, menu.find("\n\n\n\n")),
              "Main menu\n\n\u2554\u2550\u2550\u2550\u2557\n\n         Gold and red\n\n\nYour choice?")
        << menu;
    EXPECT_EQ(std::count(menu.begin(), menu.end(), '\n'), 24) << "one line per row of the caller's screen";
    const std::string end = read_file(base + "-end.txt");
    EXPECT_NE(end.find("\n                   You chose 2.\n"), std::string::npos) << end;
    EXPECT_EQ(end.find("Main menu"), std::string::npos) << "the door cleared the screen";
    const std::string html = read_file(base + "-menu.html");
    EXPECT_NE(html.find("Gold"), std::string::npos);
    EXPECT_NE(html.find("color: #ffff55"), std::string::npos) << "bold brown is shown as yellow";
    EXPECT_NE(read_file(base + "-end.html").find("You chose 2."), std::string::npos);
  }
  // The transcripts of old are still written beside the snapshots.
  EXPECT_NE(read_file(path("line0.txt")).find("Your choice? 2"), std::string::npos);
}

TEST_F(HostScreen, FailedScreenStepPrintsTheScreenAndTheSessionFails) {
  struct Case {
    const char* step;
    const char* expected;  // how the failure names what was expected
  } cases[] = {
      {"screen 5 Silver", "row 5: \"Silver\""},
      {"screen-at 5 11 Gold", "row 5, column 11: \"Gold\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const Result r = session(kTwoCharsets, std::string("[line 0]\nexpect 10 Your choice?\nscreen-wait 1\n") + c.step +
                                               "\nsend never typed\n");
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find(c.expected), std::string::npos) << r.log;
    // The screen as it was, row by row, the checked row marked.
    EXPECT_NE(r.log.find("   1 | Main menu"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("   3 | \u2554\u2550\u2550\u2550\u2557"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(">  5 |          Gold and red"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("  24 |"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("You chose"), std::string::npos) << "the step after the failed one never ran";
    // The end snapshot shows the screen the step failed on.
    EXPECT_NE(read_file(path("snaps/line0-end.txt")).find("Gold and red"), std::string::npos);
  }
}

TEST_F(HostScreen, BadScreenStepsAreRefusedBeforeTheSessionStarts) {
  const char* steps[] = {
      "screen 0 text",           // rows count from 1
      "screen x text",
      "screen-at 1 0 text",      // columns count from 1
      "screen-at 1 text",
      "snap ../escape",          // a snapshot name is a plain file name part
      "snap",
      "snap end",                // taken by the snapshot at the end
      "screen-wait -1",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const Result r = session(kTwoCharsets, std::string("[line 0]\n") + step + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("session.script:2"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("snaps/line0-end.txt"))) << "nothing ran";
  }
  // The same snapshot name twice on one line would overwrite the first.
  const Result r = session(kTwoCharsets, "[line 0]\nsnap a\nsnap a\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("session.script:3"), std::string::npos) << r.err;
}

}  // namespace
