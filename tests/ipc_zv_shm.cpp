// The zv-shm command, run as a separate program in the test's namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <regex>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "engine.h"
#include "ipc_namespace.h"
#include "run_tool.h"
#include "segment_fixture.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;

using run_result = zvtest::Captured;

// Runs zv-shm with the blank-separated words of `args`.
run_result zv_shm(const std::string& args) {
  // Splits on blanks, so "running on" becomes two arguments and "" gives none; no argument passed
  // this way can contain a blank.
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return zvtest::run_tool("zv-shm", words);
}

// The private namespace starts with neither segment nor semaphore set, so every command that needs
// one must fail with status 1, nothing on standard output and exactly one standard error line
// starting "zv-shm: ". "remove --force" is listed so that forcing is not taken as leave to skip
// the missing set.
TEST(ZvShm, MissingSegmentOrSetIsAOneLineErrorAndNonZeroExit) {
  ZV_PRIVATE_IPC();
  for (const char* cmd : {"reset", "dump", "check", "status", "running on", "remove", "remove --force"}) {
    SCOPED_TRACE(cmd);
    const run_result r = zv_shm(cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Counting newlines, rather than checking that the text is non-empty, is what holds the error
    // to a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zv-shm: ", 0), 0u) << r.err;
  }
}

TEST(ZvShm, HelpAndWrongCommandLines) {
  ZV_PRIVATE_IPC();
  const run_result help = zv_shm("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // The leading "\n  " ties each command to the start of an indented usage line, and the trailing
  // blank stops a longer word that merely starts with the command from matching.
  for (const char* cmd : {"create", "reset", "dump", "check", "running on|off", "status", "remove [--force]"})
    EXPECT_NE(help.out.find(std::string("\n  ") + cmd + " "), std::string::npos) << cmd;

  // Each wrong command line: exit 2, nothing done, a first line naming what
  // was wrong, then a pointer to --help.
  struct row {
    const char* args;
    // Text the first error line must contain, quoted as the program quotes it.
    const char* named;
  } rows[] = {
      {"", "no command"},         {"bogus", "'bogus'"},           {"running", "on or off"},
      {"running maybe", "'maybe'"}, {"dump extra", "'extra'"},      {"check now", "'now'"},
      {"remove now", "'now'"},    {"remove --force x", "at most one"}, {"status -v", "'-v'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args);
    const run_result got = zv_shm(r.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    // When there is no newline, find gives npos and substr keeps the whole of standard error as
    // the first line.
    const std::string first = got.err.substr(0, got.err.find('\n'));
    EXPECT_EQ(first.rfind("zv-shm: ", 0), 0u) << got.err;
    EXPECT_NE(first.find(r.named), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("zv-shm --help"), std::string::npos) << got.err;
  }
}

TEST(ZvShm, CreateResetRunningDumpRemove) {
  ZV_PRIVATE_IPC();
  EXPECT_EQ(zv_shm("create").status, 0);
  // Running create twice shows that create on an existing segment is not an error.
  EXPECT_EQ(zv_shm("create").status, 0) << "an existing segment is kept";
  EXPECT_EQ(zv_shm("reset").status, 0);
  run_result r = zv_shm("dump");
  EXPECT_EQ(r.status, 0);
  // Compared byte for byte, so any change to the segment layout or to the free lists that reset
  // builds changes this expected text.
  EXPECT_EQ(r.out,
            "Shared memory at 80000000\n"
            "MDBS at 80035a24,  FREE = 80035a24, link = 80035a34\n"
            "Buffer at 8002ca1c, FREE = 8002ca1c, link = 8002ca64\n");
  // The same call returns -1 once the set is gone, which the check after remove relies on.
  const int id = sem_open(SEMSET_KEY, SEMSET_COUNT);
  ASSERT_NE(id, -1);
  // The sense is inverted: 1 means no host is running and 0 means one is, as the status header's
  // "running=0 (host running)" shows.
  EXPECT_EQ(sem_getval(id, SEM_RUNNING), 1);
  EXPECT_EQ(zv_shm("running on").status, 0);
  EXPECT_EQ(sem_getval(id, SEM_RUNNING), 0);
  r = zv_shm("reset");
  // While SEM_RUNNING is 0, reset refuses with status 1, so "running off" must come before the
  // remove below.
  EXPECT_EQ(r.status, 1) << "no reset under a running host";
  EXPECT_EQ(zv_shm("running off").status, 0);
  EXPECT_EQ(sem_getval(id, SEM_RUNNING), 1);
  EXPECT_EQ(zv_shm("remove").status, 0);
  EXPECT_EQ(sem_open(SEMSET_KEY, SEMSET_COUNT), -1);
  EXPECT_EQ(zv_shm("dump").status, 1);
}

using ZvShmStatus = zvtest::SegmentTest;

TEST_F(ZvShmStatus, StatusShowsSemaphoresCountsQueuesAndWhoIsOnEachLine) {
  shm->nchans = 8;
  shm->linctrl[2].active = 1;
  std::strcpy(shm->linctrl[2].ttyname, "/dev/pts/7");
  shm->linctrl[2].pid = 4321;
  std::strcpy(shm->acct[2].acctname, "ANN");
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds, printed as 1:02:05.
  shm->acct[2].log_time = static_cast<std::int32_t>(std::time(nullptr)) - 3725;  // 1:02:05 ago
  std::strcpy(shm->user[2].doors_id, "Tavrine");
  shm->linctrl[5].active = 1;
  std::strcpy(shm->linctrl[5].ttyname, "/dev/pts/9");
  // Status prints the escape byte as '?', which gives "BOB?[2J" below.
  std::strcpy(shm->acct[5].acctname, "BOB\x1b[2J");  // shown, never sent raw
  // A log time in the future prints "-" instead of a negative duration.
  shm->acct[5].log_time = static_cast<std::int32_t>(std::time(nullptr)) + 600;  // a clock gone wrong
  std::strcpy(shm->user[5].doors_id, "LoadTavrDevel");
  shm->linctrl[6].active = 1;  // a line in use without a caller record
  sendtoq("a", 2);
  sendtoq("b", 2);
  sendtoq("c", 133);
  // The log message goes to queue 128. Used buffers: one each for "a", "b" and "c" plus two for
  // the 100 bytes, so 512-5=507 are free. Used blocks: 2+1+1=4, so 508 are free.
  send_bbslog(std::string(100, 'x').c_str());
  zvtest::set_host_running(true);
  const run_result r = zv_shm("status");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head =
      "semaphores: running=0 (host running) queues=1 blocks=1 buffers=1\n"
      "free: 508 of 512 blocks, 507 of 512 buffers\n"
      "queue 2: 2 blocks\n"
      "queue 128: 1 block\n"
      "queue 133: 1 block\n"
      "lines: 8 run by the host\n";
  // Only the fixed header is compared exactly, because the later lines carry a time that moves.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // The time on the line may have gone on by a second or two meanwhile.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nline 2: /dev/pts/7  caller \"ANN\"  door \"Tavrine\"  pid 4321  "
                                                  "on 1:02:0[5-8]\n")))
      << r.out;
  EXPECT_NE(r.out.find("\nline 5: /dev/pts/9  caller \"BOB?[2J\"  door \"LoadTavrDevel\"  pid -  on -\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nline 6:   caller \"\"  door \"\"  pid -  on -\n"), std::string::npos) << r.out;
  // Nine lines: six header lines plus one for each of the three active lines; lines that are not
  // active print nothing.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9) << r.out;
}

// zv-shm remove while a host runs on the segment: refused, and the host's
// segment and set stay whole; --force removes them.
TEST(ZvShmRemove, RefusedWhileTheHostRunsUnlessForced) {
  ZV_PRIVATE_IPC();
  zv::host::Engine host;
  zv::host::Config c;
  c.lines = 2;
  // With private_ipc false the engine uses the fixed keys, the same segment and set that the
  // zv-shm program finds.
  c.private_ipc = false;
  ASSERT_EQ(host.start(c), "");
  ASSERT_EQ(sem_getval(semid, SEM_RUNNING), 0);
  const pid_t door = host.start_door(1, [] {
    init();
    send("still here\r");
    return 0;
  });
  ASSERT_GT(door, 0);

  const run_result refused = zv_shm("remove");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("host is running"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  // A refused remove must leave both the segment and the semaphore set in place.
  EXPECT_NE(::shmget(SEGMENT_KEY, 0, 0), -1) << "the segment is still there";
  EXPECT_NE(::semget(SEMSET_KEY, 0, 0), -1) << "the semaphore set is still there";
  EXPECT_TRUE(host.run_until_text(1, "still here\r", 10000)) << "the host goes on serving its doors";
  EXPECT_EQ(host.wait_door(door, 10000), 0);
  // The refusal must leave no block or buffer lost from the pools.
  EXPECT_TRUE(zvtest::pools_whole(host.segment()));

  const run_result forced = zv_shm("remove --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  // --force removes both even with the host still marked running.
  EXPECT_EQ(::shmget(SEGMENT_KEY, 0, 0), -1);
  EXPECT_EQ(::semget(SEMSET_KEY, 0, 0), -1);
  host.stop();

  // Not running: removed without being forced.
  ASSERT_EQ(zv_shm("create").status, 0);
  // Marks the host not running so that a plain remove is allowed.
  EXPECT_EQ(zv_shm("running off").status, 0);
  EXPECT_EQ(zv_shm("remove").status, 0);
  EXPECT_EQ(::shmget(SEGMENT_KEY, 0, 0), -1);
}

using ZvShmCheck = zvtest::SegmentTest;

TEST_F(ZvShmCheck, OkWithTheCountsOrTheBrokenRule) {
  zvtest::set_host_running(true);
  // Expected totals: blocks 512-3=509 free, buffers 512-4=508 free, with 2+1=3 buffers chained in
  // queue 2.
  sendtoq(std::string(100, 'a').c_str(), 2);  // 1 block, 2 buffers
  sendtoq("b", 2);                            // 1 block, 1 buffer
  mdbrec* held = a_mdb();
  // A block filled but put on no queue or free list is counted as held, not reported as broken.
  copy_to_buffers("held", 4, held);  // 1 block, 1 buffer, in no place
  run_result r = zv_shm("check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: blocks 509 free, 2 queued, 1 held; buffers 508 free, 3 chained, 1 held\n");
  EXPECT_EQ(r.err, "");

  // The second block of queue 2 points back at the first.
  mdbrec* first = from_addr<mdbrec>(shm->mdb[2]);
  mdbrec* second = from_addr<mdbrec>(first->fptr);
  // Makes queue 2 a loop; check names the block it comes back to by its index in mdblist and by
  // its address in hex.
  second->fptr = to_addr(first);
  r = zv_shm("check");
  EXPECT_EQ(r.status, 1);
  char addr[16];
  std::snprintf(addr, sizeof addr, "%lx", static_cast<unsigned long>(to_addr(first)));
  EXPECT_EQ(r.out, "broken: a list that loops: queue 2 loops: it comes back to block " +
                       std::to_string(first - shm->mdblist) + " at " + addr + "\n");
  // Ends the list again, so the next check walks a sound queue.
  second->fptr = 0;

  // Without a semaphore set nothing can lock the segment: it is walked as it is.
  ASSERT_EQ(::semctl(semid, 0, IPC_RMID), 0);
  semid = -1;
  r = zv_shm("check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ok: ", 0), 0u) << r.out;
}

// A lock held longer than the check waits: no walk, no hang, a reason.
TEST_F(ZvShmCheck, ALockHeldTooLongIsNamedNotWaitedForForever) {
  int ok[2];
  ASSERT_EQ(::pipe(ok), 0);
  // The child writes to the pipe only after it holds SEM_BUFS, and the parent blocks on the read,
  // so check always starts while the lock is held.
  const pid_t holder = zvtest::fork_child([&] {
    if (lock_wait(semid, SEM_BUFS) != 0) return 1;
    (void)!::write(ok[1], "h", 1);
    ::sleep(30);  // killed below
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(ok[0], &c, 1), 1);
  const run_result r = zv_shm("check");
  ::kill(holder, SIGKILL);
  // wait_child reports a child killed by a signal as 128 plus that signal.
  EXPECT_EQ(zvtest::wait_child(holder), 128 + SIGKILL);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("stayed held"), std::string::npos) << r.err;
  // All three lock semaphores read 1 again, so the check that gave up left none of them taken.
  for (int sem : {SEM_QUEUES, SEM_MDBS, SEM_BUFS}) EXPECT_EQ(sem_getval(semid, sem), 1) << sem;
  ::close(ok[0]);
  ::close(ok[1]);
}

}  // namespace
