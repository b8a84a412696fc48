// Starting programs from a command line, waiting for them, sleeping until a
// wake-up signal, and the other process helpers of doors, with real
// processes and real signals. Nothing here attaches the segment.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "alloc_counter.h"
#include "segment_fixture.h"
#include <zivevuva/semutils.h>
#include "proc_util.h"

namespace {

using namespace zv;
using zvtest::TempDir;

// ---- The command-line splitter ----

struct split_case {
  const char* what;
  std::string line;
  int result;                      // words, or -1 refused
  std::vector<std::string> words;  // when not refused
};

// Joins n copies of w with single blanks; words_of(3, "w") gives "w w w". words_of(20, "''") is 59
// characters, far below the length limit, so that row can only be refused for its word count.
std::string words_of(int n, const char* w) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += w;
  }
  return s;
}

// The rows pin both limits of the splitter. 255 characters pass and 256 are refused, and blanks
// count: 254 blanks plus "ab" is 256. 19 words pass and 20 are refused, even when every word is
// empty. Only a blank separates words; a quote opens a quoted word only where a word starts.
TEST(CommandLine, SplitsIntoWordsWithQuotes) {
  const split_case rows[] = {
      {"double quotes keep blanks", "prog \"hello world\" x", 3, {"prog", "hello world", "x"}},
      {"single quotes keep double quotes", "prog 'a \"b\" c' d", 3, {"prog", "a \"b\" c", "d"}},
      {"unterminated quote runs to the end", "prog \"abc def", 2, {"prog", "abc def"}},
      {"unterminated quote keeps trailing blanks", "prog 'abc  ", 2, {"prog", "abc  "}},
      {"quoted program name", "'my prog' y", 2, {"my prog", "y"}},
      {"leading blanks", "   prog a", 2, {"prog", "a"}},
      {"a tab is no separator", "prog\ta b", 2, {"prog\ta", "b"}},
      {"a leading tab is part of the word", "\tprog", 1, {"\tprog"}},
      {"closing quote ends the word", "\"a\"\"b\"", 2, {"a", "b"}},
      {"characters behind a closing quote", "'say \"hi\"'x", 2, {"say \"hi\"", "x"}},
      {"quote inside a word is ordinary", "abc\"def g", 2, {"abc\"def", "g"}},
      {"empty argument", "prog \"\" z", 3, {"prog", "", "z"}},
      {"quote at the very end", "prog '", 2, {"prog", ""}},
      {"runs of blanks", "a    b", 2, {"a", "b"}},
      {"trailing blanks make no word", "prog a   ", 2, {"prog", "a"}},
      {"empty line", "", 0, {}},
      {"blanks only", "     ", 0, {}},
      {"255 characters", std::string(255, 'p'), 1, {std::string(255, 'p')}},
      {"256 characters", std::string(256, 'p'), -1, {}},
      {"blanks count toward the length", std::string(254, ' ') + "ab", -1, {}},
      {"19 words", words_of(19, "w"), 19, std::vector<std::string>(19, "w")},
      {"19 words and trailing blanks", words_of(19, "w") + "   ", 19, std::vector<std::string>(19, "w")},
      {"20 words", words_of(20, "w"), -1, {}},
      {"20 empty words", words_of(20, "''"), -1, {}},
  };
  // Each row gets fresh buffers, so a row cannot pass because of words a previous row left behind.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    char copy[CMDLINE_BUF];
    char* argv[CMDLINE_WORDS + 1];
    // Fills argv with a non-null pattern, so the null checks below prove the splitter wrote the
    // terminating null itself.
    std::memset(argv, 0x5a, sizeof argv);
    long allocations = 0;
    int n;
    {
      // The braces limit the counter to the splitter call, so the test's own strings and
      // assertions are not counted. Zero means the splitter works only inside copy and argv.
      zvtest::AllocCounter counter;
      n = split_command_line(r.line.c_str(), copy, argv);
      allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    // An ASSERT here leaves the whole test, because with a wrong count the words cannot be
    // compared.
    ASSERT_EQ(n, r.result);
    // A refused line must still leave argv[0] null, so a caller that ignores -1 sees an empty
    // list.
    if (n < 0) {
      EXPECT_EQ(argv[0], nullptr);
      continue;
    }
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.emplace_back(argv[i]);
    EXPECT_EQ(got, r.words);
    EXPECT_EQ(argv[n], nullptr);
  }
  // A null line is treated like an empty one: 0 words and a null argv[0].
  char copy[CMDLINE_BUF];
  char* argv[CMDLINE_WORDS + 1];
  EXPECT_EQ(split_command_line(nullptr, copy, argv), 0);
  EXPECT_EQ(argv[0], nullptr);
}

// ---- Starting programs ----

// Programs are started in a child of the test (run_in_child), so that the
// SIGCHLD catcher that load_a_door installs stays out of the test process.
using zvtest::run_in_child;

// No child left to reap (and none that is a zombie).
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The directory and the program name both contain a blank, so the program word must be quoted. The
// script writes $0 and every argument in brackets, one per line. An empty argument therefore shows
// as "[]", and a blank inside a word survives.
TEST(LoadADoor, RunsTheNamedProgramWithEveryWord) {
  TempDir tmp{"zvtest", "/tmp"};
  const std::string dir = tmp.path() + "/game dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string out = dir + "/args";
  ASSERT_TRUE(zvtest::make_executable(dir + "/my prog",
                                      "#!/bin/sh\nprintf '[%s]\\n' \"$0\" \"$@\" > \"" + out + "\"\n"));
  const std::string cmd = "'" + dir + "/my prog' \"hello world\" x 'a \"b\"' \"\"";
  // The lambda's result is compared with 0. The values 1 and 2 tell which step failed inside the
  // child.
  EXPECT_EQ(run_in_child([&] {
              const int pid = bbs_start_a_door(cmd.c_str());
              if (pid <= 0) return 1;
              // bbs_start_a_door returns once the child has ended.
              return zvtest::read_text(out).empty() ? 2 : 0;
            }),
            0);
  // $0 is the full quoted path, which shows that the quotes were removed and nothing else was
  // changed.
  EXPECT_EQ(zvtest::read_text(out), "[" + dir + "/my prog]\n[hello world]\n[x]\n[a \"b\"]\n[]\n");
}

// "sh" has no slash, so it can only be found through PATH.
TEST(LoadADoor, SearchesPathForANameWithoutSlash) {
  TempDir tmp{"zvtest", "/tmp"};
  const std::string out = tmp.path() + "/found";
  const std::string cmd = "sh -c 'echo found > " + out + "'";
  EXPECT_EQ(run_in_child([&] { return bbs_start_a_door(cmd.c_str()) > 0 ? 0 : 1; }), 0);
  EXPECT_EQ(zvtest::read_text(out), "found\n");
}

// A failed exec is reported as -1 from bbs_start_a_door, with errno holding the exec error. In the
// directory row the first word is the temporary directory itself, and executing a directory gives
// EACCES.
TEST(LoadADoor, AProgramThatCannotRunIsReportedToTheCaller) {
  TempDir tmp{"zvtest", "/tmp"};
  const std::string plain = tmp.path() + "/not-executable";
  zvtest::write_text(plain, "#!/bin/sh\necho no\n");
  struct row {
    const char* what;
    std::string cmd;
    int err;
  } rows[] = {
      {"missing program", tmp.path() + "/missing arg", ENOENT},
      {"missing in PATH", "zv-no-such-program-here arg", ENOENT},
      {"not executable", plain, EACCES},
      {"a directory", tmp.path() + " x", EACCES},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(run_in_child([&] {
                // Clearing errno first keeps a stale value from matching the expected one.
                errno = 0;
                if (bbs_start_a_door(r.cmd.c_str()) != -1) return 1;
                if (errno != r.err) return 2;
                // The child that failed ends by itself and is reaped.
                return zvtest::wait_until(no_children) ? 0 : 3;
              }),
              0);
  }
}

// One row exceeds the length limit, with 260 x's after "sh -c true ", and the other has 20 words.
// load_a_door must refuse both with E2BIG. no_children, checked at once and without waiting, shows
// that no child was ever forked.
TEST(LoadADoor, OverLongCommandLinesStartNothing) {
  const std::string rows[] = {
      "sh -c true " + std::string(260, 'x'),
      words_of(20, "true"),
  };
  for (const auto& cmd : rows) {
    EXPECT_EQ(run_in_child([&] {
                errno = 0;
                if (load_a_door(cmd.c_str()) != -1 || errno != E2BIG) return 1;
                return no_children() ? 0 : 2;
              }),
              0);
  }
}

// A blank line splits into 0 words, yet a child is still started (pid > 0). no_children holds
// immediately, because that child has already ended and been reaped when the call returns.
TEST(LoadADoor, AnEmptyCommandLineGivesAChildThatEndsSilently) {
  EXPECT_EQ(run_in_child([] {
              const int pid = bbs_start_a_door("    ");
              if (pid <= 0) return 1;
              return no_children() ? 0 : 2;
            }),
            0);
}

// exec resets caught signals to their default but keeps ignored signals and the blocked mask.
// SigBlk and SigIgn of the started program therefore show whether the door cleared what it had set
// up.
TEST(LoadADoor, TheProgramInheritsNoBlockedOrIgnoredSignalsOfTheDoor) {
  TempDir tmp{"zvtest", "/tmp"};
  const std::string out = tmp.path() + "/status";
  EXPECT_EQ(run_in_child([&] {
              // The state a loader is in when it starts the game: SIGUSR1
              // blocked (and ignored after an earlier suspend), SIGCHLD
              // caught, SIGALRM caught.
              ::signal(SIGUSR1, SIG_IGN);
              ::signal(SIGALRM, __alarm_signal_handler);
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGUSR1);
              sigaddset(&set, SIGALRM);
              ::sigprocmask(SIG_BLOCK, &set, nullptr);
              // The started program itself reports its state.
              const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              // Puts the file on descriptor 1, so cat's output lands in the file. The value 2
              // separates this setup failure from a failed start.
              if (fd < 0 || ::dup2(fd, 1) != 1) return 2;
              return bbs_start_a_door("cat /proc/self/status") > 0 ? 0 : 1;
            }),
            0);
  const std::string status = zvtest::read_text(out);
  // Finds "Field:" and parses the hex number after the colon; strtoull skips the tab before it. A
  // missing field yields all ones, so the checks below fail instead of passing on 0.
  auto mask = [&](const char* field) {
    const auto at = status.find(std::string(field) + ":");
    return at == std::string::npos ? ~0ull : std::strtoull(status.c_str() + at + std::strlen(field) + 1, nullptr, 16);
  };
  ASSERT_NE(status, "");
  // Not one signal may stay blocked in the program, not only the two this test blocked.
  EXPECT_EQ(mask("SigBlk"), 0u);
  for (int sig : {SIGUSR1, SIGCHLD, SIGALRM}) EXPECT_FALSE(zvtest::has_signal(mask("SigIgn"), sig)) << sig;
}

// The first call must return at once, since there is no child. The second returns only after the
// 100 ms child has ended and been reaped. A process_state of 0 for that child means it is gone,
// not even a zombie.
TEST(WaitForDoor, ReturnsAtOnceWithoutChildrenAndAfterTheChildOtherwise) {
  EXPECT_EQ(run_in_child([] {
              wait_for_door();  // no child at all
              const pid_t child = ::fork();
              if (child == 0) {
                ::usleep(100000);
                ::_exit(0);
              }
              wait_for_door();
              return zvtest::process_state(child) == 0 ? 0 : 1;
            }),
            0);
}

// Unlike bbs_start_a_door, load_a_door does not wait. Only the SIGCHLD catcher it installs can
// reap the child, and wait_until polls until that has happened.
TEST(ChildSignalHandler, ReapsAProgramNobodyWaitsFor) {
  EXPECT_EQ(run_in_child([] {
              const int pid = load_a_door("sh -c 'exit 3'");
              if (pid <= 0) return 1;
              // Without the catcher it would stay a zombie ('Z') for good.
              return zvtest::wait_until([pid] { return zvtest::process_state(pid) == 0; }) ? 0 : 2;
            }),
            0);
}

// ---- suspend ----

// A pipe whose ends close on scope exit.
struct Pipe {
  // -1 marks an end that was never opened; the destructor closes only ends that are 0 or above.
  int fd[2] = {-1, -1};
  Pipe() {
    // When pipe fails, both ends stay -1. poll ignores a negative descriptor, so read_byte then
    // waits out its time and returns 0.
    if (::pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Waits up to ms for one byte; 0 when none came.
  char read_byte(int ms = 10000) const {
    pollfd p{fd[0], POLLIN, 0};
    char c = 0;
    // 0 stands alike for a timeout, a closed writer or a failed read.
    if (::poll(&p, 1, ms) == 1 && ::read(fd[0], &c, 1) == 1) return c;
    return 0;
  }
  void write_byte(char c) const {
    // Aborting makes a failed write end the forked child loudly instead of letting the test hang
    // on a missing byte.
    if (::write(fd[1], &c, 1) != 1) std::abort();
  }
};

// A signal handler takes no context, so the pipe is reached through this global. It is set before
// the fork, and the child's copy points at its own copy of the pipe with the same descriptors.
Pipe* usr2_pipe = nullptr;
// Only write is used here, which may be called from a handler. Its result is discarded; a lost
// byte shows up as a missing 'u'.
void note_usr2(int) {
  const char c = 'u';
  if (::write(usr2_pipe->fd[1], &c, 1) != 1) {
  }
}

// The parent first waits until suspend catches SIGUSR1. SIGUSR2 must then run its own catcher,
// which sends 'u', and suspend must go on waiting. SIGALRM and SIGCHLD must not end it either.
// SIGUSR1 does end it, leaves got_user_signal at 1 and SIGUSR1 ignored, and a second SIGUSR1 sent
// to itself must be harmless.
TEST(Suspend, OnlySigusr1EndsItAndIsIgnoredAfterwards) {
  Pipe report;
  usr2_pipe = &report;
  const pid_t door = zvtest::fork_child([&] {
    ::signal(SIGUSR2, note_usr2);
    ::signal(SIGALRM, __alarm_signal_handler);
    suspend();
    if (got_user_signal != 1) return 1;
    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    if (now.sa_handler != SIG_IGN) return 2;
    ::kill(::getpid(), SIGUSR1);  // ignored now: the door lives on
    // 'w' can only arrive if the self-sent SIGUSR1 did not end the process.
    report.write_byte('w');
    return 0;
  });
  // Sending before suspend catches SIGUSR1 would test the wrong state, and a SIGUSR1 with its
  // default action would end the child.
  ASSERT_TRUE(zvtest::wait_until([door] { return zvtest::catches_usr1(door); }));
  ::kill(door, SIGUSR2);
  EXPECT_EQ(report.read_byte(), 'u');
  ::kill(door, SIGALRM);
  ::kill(door, SIGCHLD);
  // 300 ms of silence shows that neither SIGALRM nor SIGCHLD ended suspend.
  EXPECT_EQ(report.read_byte(300), 0) << "suspend ended on another signal";
  ::kill(door, SIGUSR1);
  EXPECT_EQ(report.read_byte(), 'w');
  // Status 0 means every check inside the child passed; 1 and 2 tell which one failed.
  EXPECT_EQ(zvtest::wait_child(door), 0);
}

// The child blocks SIGUSR1 before it announces itself. The parent sends SIGUSR1 and waits until it
// is pending, and only then lets the child suspend. suspend must return at once and leave SIGUSR1
// unblocked.
TEST(Suspend, AWakeUpThatCameWhileBlockedIsNotLost) {
  Pipe ready, go;
  const pid_t door = zvtest::fork_child([&] {
    // What the loader does before it makes itself known to the game.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    // The 'r' is written only after the block, so the parent's kill cannot meet the default
    // action.
    ready.write_byte('r');
    if (go.read_byte() != 'g') return 1;
    suspend();  // the pending SIGUSR1 ends it at once
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    // SIG_BLOCK with a null set changes nothing and only reads the current mask.
    return sigismember(&now, SIGUSR1) ? 2 : 0;
  });
  ASSERT_EQ(ready.read_byte(), 'r');
  ::kill(door, SIGUSR1);
  // kill leaves the signal pending for the process, which shows under ShdPnd, while SigPnd is the
  // thread's own list. Either one proves the wake-up is waiting before suspend is entered.
  ASSERT_TRUE(zvtest::wait_until([door] { return zvtest::has_signal(zvtest::signal_mask(door, "SigPnd"), SIGUSR1) ||
                                                  zvtest::has_signal(zvtest::signal_mask(door, "ShdPnd"), SIGUSR1); }));
  go.write_byte('g');
  EXPECT_EQ(zvtest::wait_child(door), 0);
}

TEST(Suspend, AWakeUpBeforeSuspendWithoutPrecautionEndsTheProcess) {
  // The default disposition: why a door must block SIGUSR1 before it makes
  // itself known.
  Pipe ready;
  const pid_t door = zvtest::fork_child([&] {
    ready.write_byte('r');
    ::pause();
    return 0;
  });
  ASSERT_EQ(ready.read_byte(), 'r');
  ::kill(door, SIGUSR1);
  // wait_child reports a death by signal as 128 plus the signal, so this means SIGUSR1's default
  // action ended the process.
  EXPECT_EQ(zvtest::wait_child(door), 128 + SIGUSR1);
}

// ---- make_daemon and is_pid_active ----

TEST(MakeDaemon, TheForegroundEndsAfterASecondAndTheBackgroundLeadsASession) {
  // The pipe exists before the fork, so the background process that make_daemon leaves behind
  // inherits the write end.
  Pipe report;
  const auto start = std::chrono::steady_clock::now();
  const pid_t fg = zvtest::fork_child([&] {
    // The process for which make_daemon returns 0 reports its pid and session id. The checks below
    // prove that it is not fg itself.
    if (make_daemon() != 0) return 1;
    const pid_t me = ::getpid();
    const pid_t facts[2] = {me, ::getsid(0)};
    if (::write(report.fd[1], facts, sizeof facts) != static_cast<ssize_t>(sizeof facts)) return 2;
    ::_exit(0);
  });
  // fg ends with status 0 without ever reaching the report. Its end, which takes at least 900 ms,
  // is what the parent waits for here.
  EXPECT_EQ(zvtest::wait_child(fg), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  pid_t facts[2] = {0, 0};
  pollfd p{report.fd[0], POLLIN, 0};
  // The background process may write only after fg has ended, hence the wait of up to 10 s. Both
  // ids are read in one call, since one small write arrives whole.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(report.fd[0], facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
  EXPECT_NE(facts[0], fg);
  // A session id equal to the pid means the process leads its own session.
  EXPECT_EQ(facts[1], facts[0]) << "the background process leads its own session";
}

// A reaped child counts as gone. For kill, 0, -1 and a negative id name a group or every process
// rather than one process, and they must count as not active.
TEST(IsPidActive, TellsGoneFromPresentProcesses) {
  EXPECT_EQ(is_pid_active(::getpid()), 1);
  const pid_t gone = zvtest::fork_child([] { return 0; });
  ASSERT_EQ(zvtest::wait_child(gone), 0);
  EXPECT_EQ(is_pid_active(gone), 0);
  EXPECT_EQ(is_pid_active(0), 0);
  EXPECT_EQ(is_pid_active(-1), 0);
  EXPECT_EQ(is_pid_active(-::getpgrp()), 0);
}

// When not root, pid 1 is probed only if kill(1, 0) answers EPERM, meaning the process exists but
// belongs to another user; otherwise the test is skipped. When root, one child becomes uid 65534
// and pauses, and another becomes uid 65533 and probes it.
TEST(IsPidActive, AnotherUsersProcessCountsAsActive) {
  if (::geteuid() != 0) {
    if (::kill(1, 0) == 0 || errno != EPERM) GTEST_SKIP() << "no process of another user to probe";
    EXPECT_EQ(is_pid_active(1), 1);
    return;
  }
  Pipe ready;
  const pid_t other = zvtest::fork_child([&] {
    if (::setuid(65534) != 0) return 1;
    ready.write_byte('r');
    ::pause();
    return 0;
  });
  ASSERT_EQ(ready.read_byte(), 'r');
  // The probe's exit status is is_pid_active's answer. 10 and 11 mark setup failures, so they
  // cannot be mistaken for 0 or 1.
  const int probe = run_in_child([other] {
    if (::setuid(65533) != 0) return 10;
    if (::kill(other, 0) == 0 || errno != EPERM) return 11;  // refused, not absent
    return is_pid_active(other);
  });
  ::kill(other, SIGKILL);
  zvtest::wait_child(other);
  EXPECT_EQ(probe, 1);
}

}  // namespace
