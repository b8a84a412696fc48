// The host engine: set-up of segment and lines, doors on real
// pseudo-terminals, output transcripts, requests, drain answers, input and
// hang-up, all between real processes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/shm.h>
#include <termios.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "engine.h"
#include "ipc_namespace.h"
#include "segment_fixture.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

using zv::host::Config;
using zv::host::DoorOptions;
using zv::host::Engine;
using zv::host::LineConfig;
using zv::host::Stream;

// Deadline for every wait and run_until in these tests; reaching it fails the check rather than
// hanging.
constexpr int kWait = 10000;

// Options for a door whose standard input is not its line's terminal; its controlling terminal is
// left as the default, so /dev/tty still reaches the line.
DoorOptions no_tty_stdin() {
  DoorOptions o;
  o.terminal_stdin = false;
  return o;
}  // ms; generous, only reached when something is broken

// start forces private_ipc off, as AttachTest does, so this process and its doors share one set of
// IPC objects.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
  // A configuration of n lines with default settings.
  static Config lines(int n) {
    Config c;
    c.lines = n;
    return c;
  }
  std::string start(Config c) {
    c.private_ipc = false;
    return host.start(c);
  }
  Engine host;
};

TEST_F(HostTest, StartFillsSegmentLinesAndSemaphores) {
  Config c;
  c.lines = 3;
  // Sized to the line count; fields not set here keep their defaults.
  c.line.resize(3);
  c.line[1].ansi = 0;
  c.line[1].pagelen = 24;
  c.line[1].door_inq = 130;
  c.line[1].linlen = 40;
  c.line[1].linfed = 'y';
  c.line[1].name = "Ada";
  c.line[2].pty = false;
  c.line[2].active = false;
  c.line[2].caller = false;
  c.version = "Corvan 2.5";
  ASSERT_EQ(start(c), "");
  zv::shared_mem_structure& s = host.segment();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&s), zv::SEGMENT_ADDR);
  EXPECT_EQ(s.nchans, 3);
  EXPECT_TRUE(zvtest::pools_whole(s));
  // SEM_RUNNING at 0 marks the host as running; every semaphore from SEM_QUEUES up starts at 1.
  EXPECT_EQ(zv::sem_getval(zv::semid, zv::SEM_RUNNING), 0);
  for (int sem = zv::SEM_QUEUES; sem < zv::SEMSET_COUNT; ++sem) EXPECT_EQ(zv::sem_getval(zv::semid, sem), 1);
  EXPECT_STREQ(s.version, "Corvan 2.5");

  // The stored name is what ttyname() reports for the slave.
  for (int line : {0, 1}) {
    EXPECT_EQ(host.linctrl(line).active, 1);
    EXPECT_EQ(std::string(host.linctrl(line).ttyname), host.tty_name(line));
    EXPECT_EQ(host.tty_name(line).rfind("/dev/", 0), 0u) << host.tty_name(line);
    EXPECT_GE(host.pty_master(line), 0);
  }
  EXPECT_NE(host.tty_name(0), host.tty_name(1));
  EXPECT_EQ(host.user(0).u_stat, 1);
  EXPECT_EQ(host.user(0).u_ansi, 1);
  EXPECT_EQ(host.user(0).door_inq, zv::host::default_inq(0));
  EXPECT_EQ(host.user(0).door_outq, 0);
  EXPECT_EQ(host.acct(0).linlen, 80u);
  EXPECT_STREQ(host.acct(0).acctname, "Caller 0");
  EXPECT_EQ(host.user(1).u_ansi, 0);
  EXPECT_EQ(host.user(1).u_pagelen, 24);
  EXPECT_EQ(host.user(1).door_inq, 130);
  EXPECT_EQ(host.acct(1).linlen, 40u);
  EXPECT_EQ(host.acct(1).linfed, 'y');
  EXPECT_STREQ(host.acct(1).acctname, "Ada");
  EXPECT_EQ(host.linctrl(2).active, 0);
  EXPECT_EQ(host.linctrl(2).ttyname[0], '\0');
  EXPECT_EQ(host.user(2).u_stat, 0);
  EXPECT_EQ(host.tty_name(2), "");

  // set_running(false) puts SEM_RUNNING at 1, the value init reads as the host not running.
  host.set_running(false);
  EXPECT_EQ(zv::sem_getval(zv::semid, zv::SEM_RUNNING), 1);
}

TEST_F(HostTest, StopRemovesSegmentAndSetAndKillsDoors) {
  ASSERT_EQ(start(lines(1)), "");
  // A door that never ends by itself, so only stop can end it.
  const pid_t door = host.start_door(0, [] {
    for (;;) ::pause();
    return 0;
  });
  ASSERT_GT(door, 0);
  host.stop();
  EXPECT_FALSE(host.started());
  EXPECT_EQ(zv::shm, nullptr);
  EXPECT_EQ(zv::semid, -1);
  EXPECT_EQ(::shmget(zv::SEGMENT_KEY, 0, 0), -1);
  EXPECT_EQ(zv::sem_open(zv::SEMSET_KEY, zv::SEMSET_COUNT), -1);
  // Signal 0 only probes; it fails once the pid has been reaped.
  EXPECT_EQ(::kill(door, 0), -1);  // killed and reaped
  // A second engine can start in the same process afterwards.
  EXPECT_EQ(start(lines(1)), "");
}

// Without HostTest's override, the default Config makes the engine enter an IPC namespace of its
// own.
TEST(HostPrivate, EngineEntersItsOwnIpcNamespace) {
  ZV_PRIVATE_IPC();
  // A segment under the host's key outside the engine's namespace stays
  // untouched by the engine.
  const int outer = ::shmget(zv::SEGMENT_KEY, 4096, IPC_CREAT | 0600);
  ASSERT_NE(outer, -1);
  {
    Engine host;
    Config c;
    c.lines = 1;
    // The engine can still create its own segment under the same key, since the outer one lives in
    // another namespace.
    ASSERT_EQ(host.start(c), "");
    EXPECT_EQ(host.segment().nchans, 1);
  }
  shmid_ds ds{};
  EXPECT_EQ(::shmctl(outer, IPC_STAT, &ds), -1);  // not visible from the engine's namespace
}

TEST_F(HostTest, DoorRunsOnItsLinesTerminalAndOutputReachesTheTranscript) {
  ASSERT_EQ(start(lines(3)), "");
  const std::string expect_tty = host.tty_name(2);
  const pid_t door = host.start_door(2, [expect_tty] {
    const char* t = ::ttyname(STDIN_FILENO);
    if (t == nullptr || expect_tty != t) return 10;
    if (::getsid(0) != ::getpid()) return 11;                 // own session
    if (::tcgetsid(STDIN_FILENO) != ::getpid()) return 12;    // controlling terminal
    // init matches that terminal name and so returns 2.
    if (zv::init() != 2) return 13;
    zv::send("hello from line 2\r");
    // Standard output is captured apart from the line, so this text lands in door_stdout and not
    // in the transcript.
    std::printf("on stdout\n");
    return 0;
  });
  ASSERT_GT(door, 0);
  EXPECT_TRUE(host.run_until_text(2, "hello from line 2\r", kWait));
  EXPECT_EQ(host.wait_door(door, kWait), 0);
  EXPECT_EQ(host.door_stdout(door), "on stdout\n");
  ASSERT_EQ(host.blocks(2).size(), 1u);
  EXPECT_EQ(host.blocks(2)[0].code, zv::MSG_OUTPUT);
  EXPECT_EQ(host.blocks(2)[0].line, 2);
  EXPECT_FALSE(host.blocks(2)[0].page);
  EXPECT_EQ(host.transcript(0), "");
  // Every block went back to the pools.
  EXPECT_TRUE(zvtest::pools_whole(host.segment()));
}

TEST_F(HostTest, ExecutedProgramGetsTheTerminalAndCapturedStreams) {
  ASSERT_EQ(start(lines(1)), "");
  const pid_t door = host.start_door(0, std::vector<std::string>{"sh", "-c", "tty; echo oops >&2; exit 3"});
  ASSERT_GT(door, 0);
  // The program's exit status is passed through unchanged.
  EXPECT_EQ(host.wait_door(door, kWait), 3);
  // tty prints the slave's name, which shows standard input is the line's terminal.
  EXPECT_EQ(host.door_stdout(door), host.tty_name(0) + "\n");
  EXPECT_EQ(host.door_stderr(door), "oops\n");

  EXPECT_EQ(host.door_start_error(door), "");
  EXPECT_EQ(host.door_signal(door), 0);

  // A program that cannot be executed is known as such at once, apart from
  // a program that ran and exited with 127.
  const pid_t missing = host.start_door(0, std::vector<std::string>{"/nonexistent/door"});
  // The start error is known as soon as start_door returns; the status is 127 as well, so only
  // door_start_error tells this apart from the program below that ran and exited with 127.
  EXPECT_EQ(host.door_start_error(missing), "cannot run /nonexistent/door: No such file or directory");
  EXPECT_EQ(host.wait_door(missing, kWait), 127);
  const pid_t ran = host.start_door(0, std::vector<std::string>{"sh", "-c", "exit 127"});
  EXPECT_EQ(host.door_start_error(ran), "");
  EXPECT_EQ(host.wait_door(ran, kWait), 127);

  // Standard error into standard output's pipe: one stream, in order.
  DoorOptions merged;
  // Both streams share one pipe, so their lines keep the order in which they were written.
  merged.err = Stream::with_out;
  const pid_t both = host.start_door(0, std::vector<std::string>{"sh", "-c", "echo 1; echo 2 >&2; echo 3"}, merged);
  EXPECT_EQ(host.wait_door(both, kWait), 0);
  EXPECT_EQ(host.door_stdout(both), "1\n2\n3\n");
  EXPECT_EQ(host.door_stderr(both), "");

  // Standard input elsewhere than the terminal, output to the terminal.
  const pid_t plain =
      host.start_door(0, std::vector<std::string>{"sh", "-c", "tty; s=$?; printf 'raw bytes' >/dev/tty; exit $s"},
                      no_tty_stdin());
  EXPECT_EQ(host.wait_door(plain, kWait), 1);  // tty(1): standard input is not a terminal
  EXPECT_EQ(host.door_stdout(plain), "not a tty\n");
  // /dev/tty is still the controlling terminal, so the bytes reach the terminal's master side;
  // tty_output reads those raw bytes, not the block transcript.
  EXPECT_TRUE(host.run_until([&] { return host.tty_output(0) == "raw bytes"; }, kWait));
}

// A host that takes caller after caller keeps only the doors still to be
// reported: an ended door can be forgotten, a running one cannot.
TEST_F(HostTest, EndedDoorsAreForgottenRunningOnesKept) {
  ASSERT_EQ(start(lines(2)), "");
  DoorOptions captured;
  // The ended door's output is captured, so forgetting it can be seen to drop that output too.
  captured.out = Stream::capture;
  const pid_t ended = host.start_door(0, std::vector<std::string>{"sh", "-c", "echo bye; exit 4"}, captured);
  const pid_t running = host.start_door(1, std::vector<std::string>{"sleep", "30"}, no_tty_stdin());
  ASSERT_GT(ended, 0);
  ASSERT_GT(running, 0);
  ASSERT_EQ(host.wait_door(ended, kWait), 4);
  // An ended door is still kept until it is forgotten.
  EXPECT_EQ(host.doors_kept(), 2u);

  // Forgetting the running door has no effect; forgetting the ended one drops its status and
  // output.
  host.forget_door(running);
  host.forget_door(ended);
  EXPECT_EQ(host.doors_kept(), 1u);
  EXPECT_FALSE(host.door_done(ended));
  // A forgotten door reads like an unknown pid: not done, status -1, no output.
  EXPECT_EQ(host.door_status(ended), -1);
  EXPECT_EQ(host.door_stdout(ended), "");

  host.signal_door(running, SIGKILL);  // still known: the signal reaches it
  // A killed door reports 128 plus the signal.
  EXPECT_EQ(host.wait_door(running, kWait), 128 + SIGKILL);
  host.forget_door(running);
  EXPECT_EQ(host.doors_kept(), 0u);
}

TEST_F(HostTest, RequestsAreRecordedWithTheirFields) {
  ASSERT_EQ(start(lines(2)), "");
  const pid_t door = host.start_door(1, [] {
    zv::init();
    zv::send_bbslog("a log line");
    zv::setecho(0);
    // The line field records 0 and the length is kept as 70000 - 65536 = 4464, only the low 16
    // bits.
    zv::bbs_sendmsg(0, 70000);
    return 0;
  });
  EXPECT_EQ(host.wait_door(door, kWait), 0);
  // The door has ended, but the engine must still run to take its three requests off the queue.
  EXPECT_TRUE(host.run_until([&] { return host.requests().size() >= 3; }, kWait));
  ASSERT_EQ(host.requests().size(), 3u);
  EXPECT_EQ(host.requests()[0].code, zv::MSG_LOG);
  EXPECT_EQ(host.requests()[0].line, 1);
  EXPECT_EQ(host.requests()[0].text, "a log line");
  EXPECT_EQ(host.requests()[1].code, zv::MSG_ECHO_OFF);
  EXPECT_EQ(host.requests()[1].line, 1);
  EXPECT_EQ(host.requests()[2].code, zv::MSG_SENDMSG);
  EXPECT_EQ(host.requests()[2].line, 0);
  EXPECT_EQ(host.requests()[2].length, 70000 - 65536);
  EXPECT_TRUE(zvtest::pools_whole(host.segment()));
}

TEST_F(HostTest, DrainRequestIsAnsweredOnlyOnceTheLinesOutputIsTaken) {
  ASSERT_EQ(start(lines(2)), "");
  host.hold_output(1, true);
  const pid_t door = host.start_door(1, [] {
    zv::init();
    zv::send("before\r");
    // waitforempty sends MSG_WAITEMPTY and blocks until the engine answers, which it does only
    // once the line's output queue is empty.
    zv::waitforempty(zv::who);
    zv::send("after\r");
    return 0;
  });
  ASSERT_TRUE(host.run_until_request(zv::MSG_WAITEMPTY, kWait));
  // Running the engine a while with output still held; the answer must not come.
  host.run_for(300);
  EXPECT_FALSE(host.door_done(door));  // still waiting: its output is held
  EXPECT_EQ(host.transcript(1), "");
  host.hold_output(1, false);
  // Released output shows "before"; then the drain is answered and the door sends "after".
  EXPECT_TRUE(host.run_until_text(1, "before\rafter\r", kWait));
  EXPECT_EQ(host.wait_door(door, kWait), 0);
  EXPECT_TRUE(zvtest::pools_whole(host.segment()));
}

TEST_F(HostTest, PostedInputReachesTheDoorAndHangUpEndsIt) {
  ASSERT_EQ(start(lines(1)), "");
  const pid_t door = host.start_door(0, [] {
    zv::init();
    char buf[80];
    for (;;) {
      const int n = zv::qgets(buf, sizeof buf);
      zv::qprintf("got %d [%s]\r", n, buf);
    }
    return 1;
  });
  // Posted without a terminator, qgets returns its length, 5.
  ASSERT_TRUE(host.post_input(0, "first"));
  EXPECT_TRUE(host.run_until_text(0, "got 5 [first]\r", kWait));
  // Empty input gives 0 and an empty string.
  ASSERT_TRUE(host.post_input(0, ""));
  EXPECT_TRUE(host.run_until_text(0, "got 0 []\r", kWait));
  // After hang-up qgets ends the door itself, with status 0, so the loop never reaches return 1.
  ASSERT_TRUE(host.post_gone(0));
  EXPECT_EQ(host.wait_door(door, kWait), 0);
  EXPECT_TRUE(zvtest::pools_whole(host.segment()));
}

TEST_F(HostTest, DoorEndsTellASignalFromAStatusAndComeAfterTheDoorsLastOutput) {
  ASSERT_EQ(start(lines(1)), "");
  std::string seen_at_exit;
  int signal_at_exit = -1;
  // The hook receives the pid and status; the transcript read here shows what had arrived when the
  // engine reported the end.
  host.on_door_exit = [&](pid_t pid, int) {
    seen_at_exit = host.transcript(0);
    signal_at_exit = host.door_signal(pid);
  };
  const pid_t door = host.start_door(0, [] {
    zv::init();
    zv::send("last words\r");
    // Default action, so raise kills the process with the signal instead of reaching a handler.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    return 0;
  });
  EXPECT_EQ(host.wait_door(door, kWait), 128 + SIGSEGV);
  EXPECT_EQ(signal_at_exit, SIGSEGV);
  EXPECT_EQ(seen_at_exit, "last words\r") << "the hook learns of the end after the door's output is in";
  // Returning the same number gives an equal status, and only door_signal tells the two apart.
  const pid_t plain = host.start_door(0, [] { return 128 + SIGSEGV; });
  EXPECT_EQ(host.wait_door(plain, kWait), 128 + SIGSEGV);
  EXPECT_EQ(host.door_signal(plain), 0) << "an exit with status 139 is no signal";
}

TEST_F(HostTest, DiscardedOutputGoesBackToThePools) {
  ASSERT_EQ(start(lines(2)), "");
  host.hold_output(1, true);
  const pid_t door = host.start_door(1, [] {
    zv::init();
    std::string text;
    // 51 bytes per line times 40 lines gives 2040 bytes, which stay queued while output is held.
    for (int i = 0; i < 40; ++i) text += "a line of text that takes some room in the buffers\r";
    zv::send(text.c_str());
    return 0;
  });
  ASSERT_EQ(host.wait_door(door, kWait), 0);
  EXPECT_TRUE(host.output_queued(1));
  EXPECT_FALSE(host.output_queued(0));
  // While held, some buffers are out of the free pool.
  EXPECT_LT(host.segment().free_b_cnt, zv::NUM_BUFFERS);
  EXPECT_GE(host.discard_output(1), 4);
  EXPECT_FALSE(host.output_queued(1));
  // After discarding, every message block and buffer is back in its pool.
  EXPECT_EQ(host.segment().free_m_cnt, zv::NUM_MDBS);
  EXPECT_EQ(host.segment().free_b_cnt, zv::NUM_BUFFERS);
  host.hold_output(1, false);
  host.run_for(50);
  EXPECT_EQ(host.transcript(1), "") << "dropped output is never shown";
}

TEST_F(HostTest, WaitsEndAtTheirDeadline) {
  ASSERT_EQ(start(lines(1)), "");
  const pid_t door = host.start_door(0, [] {
    for (;;) ::pause();
    return 0;
  });
  // -1 at the deadline; the door is still running.
  EXPECT_EQ(host.wait_door(door, 100), -1);
  EXPECT_FALSE(host.run_until_text(0, "never", 100));
  EXPECT_FALSE(host.run_until_request(zv::MSG_LOG, 100));
  EXPECT_EQ(host.wait_door(12345678, 100), -1);  // not a door of this engine
  host.signal_door(door, SIGTERM);
  // Ending the door with SIGTERM gives 128 plus that signal.
  EXPECT_EQ(host.wait_door(door, kWait), 128 + SIGTERM);
}

TEST_F(HostTest, LineWithoutTerminalCannotStartADoorOnIt) {
  Config c = lines(2);
  c.line.resize(2);
  c.line[1].pty = false;
  ASSERT_EQ(start(c), "");
  EXPECT_EQ(host.start_door(1, [] { return 0; }), -1);
  DoorOptions detached;
  detached.terminal_stdin = false;
  detached.controlling_terminal = false;
  // No terminal for input, no controlling terminal, and both outputs sent to null, so the door can
  // run on a line without a terminal.
  detached.out = detached.err = Stream::null;
  const pid_t d = host.start_door(1, [] { return 4; }, detached);
  EXPECT_EQ(host.wait_door(d, kWait), 4);
}

}  // namespace
