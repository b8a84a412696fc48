// The shared test helpers themselves: a program that writes much on both
// streams while its input is still coming does not deadlock the test, a
// program that overstays its time limit is killed, and a grandchild that
// keeps the pipes open does not hold the capture up.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "proc_util.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace {

using namespace zvtest;
using steady = std::chrono::steady_clock;

TEST(RunProgram, LargeInputAndBothOutputsAtOnce) {
  // 300 kB in, echoed on stdout, and 200 kB on stderr before any input is read:
  // each is far beyond what a pipe holds.
  const std::string input(300000, 'i');
  RunOptions o;
  o.input = input;
  const Captured c = run_program({"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; cat; exit 3"}, o);
  EXPECT_EQ(c.status, 3);
  EXPECT_EQ(c.out, input);
  EXPECT_EQ(c.err, std::string(200000, '\0'));
}

TEST(RunProgram, EndsAsTheProgramEnds) {
  struct row {
    const char* what;
    std::vector<std::string> argv;
    int limit_ms;
    int status;
    std::string out;
  } rows[] = {
      {"killed at the time limit", {"/bin/sleep", "30"}, 300, CHILD_TIMED_OUT, ""},
      {"a grandchild keeps the pipes open", {"/bin/sh", "-c", "sleep 3 & echo hi"}, 20000, 0, "hi\n"},
      {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 20000, 128 + SIGKILL, ""},
      {"not found", {"/nonexistent/program"}, 20000, 127, ""},
      {"input not read", {"/bin/true"}, 20000, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    RunOptions o;
    o.limit_ms = r.limit_ms;
    o.input = std::string(1 << 20, 'x');
    const auto start = steady::now();
    const Captured c = run_program(r.argv, o);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_LT(steady::now() - start, std::chrono::milliseconds(2500));
  }
}

TEST(RunProgram, EnvironmentAndWatcher) {
  RunOptions o;
  o.env = {"ZV_SUPPORT_TEST=seen"};
  int calls = 0;
  o.during = [&](pid_t) { ++calls; };
  const Captured c = run_program({"/bin/sh", "-c", "sleep 1; echo $ZV_SUPPORT_TEST"}, o);
  EXPECT_EQ(c.out, "seen\n");
  EXPECT_GE(calls, 2) << "called while it runs";
}

// A program that leaves helpers behind: in a group of its own, they are
// killed with it when the run ends.
TEST(RunProgram, OwnGroupTakesWhatTheProgramLeftBehind) {
  RunOptions o;
  o.own_group = true;
  const Captured c = run_program({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, o);
  EXPECT_EQ(c.status, 0);
  const pid_t helper = static_cast<pid_t>(std::stol(c.out));
  EXPECT_TRUE(wait_until([helper] {
    const char state = process_state(helper);
    return state == 0 || state == 'Z';
  }, 5000)) << "the helper " << helper << " still runs";
}

TEST(Children, WaitIsBoundedAndReportsHowTheChildEnded) {
  EXPECT_EQ(run_in_child([] { return 5; }), 5);
  EXPECT_EQ(run_in_child([] {
              std::raise(SIGTERM);
              return 0;
            }),
            128 + SIGTERM);
  EXPECT_EQ(run_in_child(
                [] {
                  for (;;) pause();
                  return 0;
                },
                200),
            CHILD_TIMED_OUT);
  const pid_t p = fork_child([] { return 0; });
  EXPECT_EQ(wait_child(p), 0);
  EXPECT_EQ(wait_child(p), -1) << "already reaped";
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::string path;
  {
    TempDir d("zvsupport");
    path = d.path();
    ASSERT_TRUE(write_text(d.file("a"), "text"));
    ASSERT_EQ(::mkdir(d.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_text(d.dir() + "sub/b", "more"));
    EXPECT_EQ(read_text(d.file("a")), "text");
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
