// Attaching to the host, with doors started by the host engine on real
// pseudo-terminals: the line found by terminal name, every stop with its
// message and exit status, util_init and getversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "engine.h"
#include "ipc_namespace.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

using zv::host::Config;
using zv::host::DoorOptions;
using zv::host::Engine;

// Deadline handed to wait_door in Door; a door that never ends fails its check at this limit
// instead of hanging the suite.
constexpr int kWait = 10000;

// Exit codes a door body uses to say which of its checks failed.
enum : int { kOk = 0, kWrongLine = 20, kWrongGlobals, kWrongResult };

// Each test starts its own Engine; Door runs a lambda as a door process and keeps its pid in last
// so Stdout can fetch that door's captured standard output afterwards.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
  void Start(int lines) {
    Config c;
    c.lines = lines;
    // The engine stays in the IPC namespace SetUp prepared, so this test process shares the
    // segment and semaphore set with its doors; ActivityCheckReadsSemaphoreZero relies on that by
    // calling zv functions directly here.
    c.private_ipc = false;
    // start returns an empty string on success and error text otherwise, so a failed start stops
    // the test at once.
    ASSERT_EQ(host.start(c), "");
  }
  // Runs body as a door on `line`; returns its exit status.
  int Door(int line, const std::function<int()>& body, const DoorOptions& opt = {}) {
    // start_door gives the door's pid, or a value of 0 or below when no door could be started.
    last = host.start_door(line, body, opt);
    // No body here returns -1, so a door that never started shows up as a mismatch in the caller's
    // EXPECT.
    if (last <= 0) return -1;
    // wait_door gives the exit status, 128 plus the signal for a killed door, or -1 at the
    // deadline.
    const int status = host.wait_door(last, kWait);
    // The engine runs briefly after the exit so requests the door queued just before ending reach
    // requests() before Sent reads it.
    host.run_for(20);  // take whatever it queued last
    return status;
  }
  std::string Stdout() const { return host.door_stdout(last); }
  // Requests the doors sent with the code.
  std::vector<zv::host::Request> Sent(int code) const {
    std::vector<zv::host::Request> r;
    for (const auto& q : host.requests())
      if (q.code == code) r.push_back(q);
    return r;
  }
  Engine host;
  pid_t last = -1;
};

// The door found `line`: init's result and every global say so.
int attached_as(int line) {
  // Passing -1 can never satisfy the range check, so attached_as(-1) is used where init itself
  // must end the door before returning.
  const int r = zv::init();
  if (r != line || zv::who != line || line < 0 || line >= zv::MAX_LINES) return kWrongLine;
  // The segment must sit at the fixed SEGMENT_ADDR; user and acnt point at element 0, while
  // myuser, myacct, inq and outq come from this line's own slot.
  const bool ok = zv::shm == reinterpret_cast<zv::shared_mem_structure*>(zv::SEGMENT_ADDR) &&
                  zv::semid != -1 && zv::numlines == zv::shm->nchans && zv::acnt == &zv::shm->acct[0] &&
                  zv::user == &zv::shm->user[0] && zv::myuser == &zv::shm->user[line] &&
                  zv::myacct == &zv::shm->acct[line] && zv::cfg == &zv::shm->cfg &&
                  zv::inq == zv::shm->user[line].door_inq && zv::outq == zv::shm->user[line].door_outq;
  return ok ? kOk : kWrongGlobals;
}

TEST_F(AttachTest, DoorFindsItsLineByTerminalName) {
  Start(4);
  host.user(2).door_inq = 99;
  host.user(2).door_outq = 17;
  for (int line : {0, 2, 3}) {
    // Each door runs on its own line's terminal, so the terminal name is all init has to find the
    // line by.
    EXPECT_EQ(Door(line, [line] { return attached_as(line); }), kOk) << "line " << line;
    EXPECT_EQ(Stdout(), "");
  }
  // Nothing was sent: no start-up line, no requests.
  EXPECT_TRUE(host.requests().empty());
  // With zivevuva_debug unset, init writes nothing to the caller.
  for (int line = 0; line < 4; ++line) EXPECT_EQ(host.transcript(line), "");
}

TEST_F(AttachTest, InactiveLineIsPassedOverAndTheLowerOfTwoNamesIsTaken) {
  Start(4);
  // Line 3 names line 1's terminal too.
  std::memcpy(host.linctrl(3).ttyname, host.linctrl(1).ttyname, sizeof host.linctrl(3).ttyname);
  EXPECT_EQ(Door(1, [] { return attached_as(1); }), kOk);
  host.linctrl(1).active = 0;
  EXPECT_EQ(Door(1, [] { return attached_as(3); }), kOk);
  // The name must match whole: a longer stored name does not match.
  const std::string longer = host.tty_name(1) + "0";
  ASSERT_LT(longer.size(), sizeof host.linctrl(3).ttyname);
  std::memcpy(host.linctrl(3).ttyname, longer.c_str(), longer.size() + 1);
  // Status 0 comes from init ending the door, as in NoMatchingLineLogsAndEndsWithStatusZero.
  EXPECT_EQ(Door(1, [] { return attached_as(-1); }), 0);  // ends in init
  ASSERT_EQ(Sent(zv::MSG_LOG).size(), 1u);
}

TEST_F(AttachTest, NoMatchingLineLogsAndEndsWithStatusZero) {
  Start(3);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    DoorOptions opt;
    // In every case this equals the segment's nchans at the time init searched: 3, or 0 after
    // nchans is cleared.
    int line_field;
  };
  DoorOptions not_a_terminal;
  not_a_terminal.terminal_stdin = false;
  std::vector<Case> cases;
  cases.push_back({"line inactive", [&] { host.linctrl(1).active = 0; }, {}, 3});
  cases.push_back({"name cleared", [&] { host.linctrl(1).ttyname[0] = '\0'; }, {}, 3});
  cases.push_back({"stdin not a terminal", [] {}, not_a_terminal, 3});
  cases.push_back({"nchans 0", [&] { host.segment().nchans = 0; }, {}, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine per case, so an inactive line or cleared name does not carry over into the
    // next case.
    host.stop();
    Start(3);
    c.arrange();
    const int status = Door(1, [] {
      zv::init();
      return kWrongResult;  // init must not return
    }, c.opt);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Stdout(), "");
    const auto logs = Sent(zv::MSG_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "Terminal name not found!");
    EXPECT_EQ(logs[0].line, c.line_field);
    EXPECT_EQ(host.transcript(1), "");  // nothing shown to the caller
  }
}

// Each stop prints the prefix and message on standard output, exits 0 and sends no request.
TEST_F(AttachTest, HostStopsPrintTheirMessageAndExitZero) {
  const std::string prefix = "Corvan BBS not running : ";
  struct Case {
    const char* what;
    std::function<void(Engine&)> arrange;
    std::function<int()> body;
    const char* message;
  };
  auto plain_init = [] {
    zv::init();
    return kWrongResult;
  };
  const Case cases[] = {
      {"host not running", [](Engine& h) { h.set_running(false); }, plain_init, "Corvan semaphore not set."},
      {"semaphore 0 holds 2", [](Engine&) { zv::sem_setval(zv::semid, zv::SEM_RUNNING, 2); }, plain_init,
       "Corvan semaphore not set."},
      {"no semaphore set", [](Engine&) { ::semctl(zv::semid, 0, IPC_RMID); }, plain_init,
       "Corvan semaphore not set."},
      {"no segment",
       [](Engine&) { ::shmctl(::shmget(zv::SEGMENT_KEY, 0, 0), IPC_RMID, nullptr); }, plain_init,
       "shmget failed"},
      {"segment too small",
       [](Engine&) {
         ::shmctl(::shmget(zv::SEGMENT_KEY, 0, 0), IPC_RMID, nullptr);
         ::shmget(zv::SEGMENT_KEY, zv::SEGMENT_SIZE - 1, IPC_CREAT | 0660);
       },
       plain_init, "shmget failed"},
      {"address taken", [](Engine&) {},
       [] {
         // Something else already lives at the fixed address: the attach
         // must fail rather than land elsewhere.
         void* p = ::mmap(reinterpret_cast<void*>(zv::SEGMENT_ADDR), 4096, PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
         // If the mapping did not land at the fixed address the case cannot be arranged, so the
         // body reports kWrongGlobals instead of testing init.
         if (p != reinterpret_cast<void*>(zv::SEGMENT_ADDR)) return kWrongGlobals;
         zv::init();
         return kWrongResult;
       },
       "shmat failed"},
      {"util_init, host not running", [](Engine& h) { h.set_running(false); },
       [] {
         zv::util_init();
         return kWrongResult;
       },
       "Corvan semaphore not set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.stop();
    Start(2);
    c.arrange(host);
    EXPECT_EQ(Door(1, c.body), 0);
    // The message ends with a newline on standard output; the caller's transcript is not involved.
    EXPECT_EQ(Stdout(), prefix + c.message + "\n");
    EXPECT_TRUE(host.requests().empty());
  }
}

// Setting the flag before init makes init write its start-up text to the door's own line, and to
// no other line.
TEST_F(AttachTest, DebugStartUpLineGoesToTheDoorsOwnLine) {
  Start(2);
  EXPECT_EQ(Door(1, [] {
    zv::zivevuva_debug = 1;
    return attached_as(1);
  }), kOk);
  EXPECT_EQ(host.transcript(1), "\rZivevuva modules 1.0.0 initilizing.\r\r");
  EXPECT_EQ(host.transcript(0), "");
}

TEST_F(AttachTest, StartUpRaisesPriorityByFiveSteps) {
  Start(1);
  EXPECT_EQ(Door(0, [] {
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, 0);
    if (zv::init() != 0) return kWrongLine;
    const int after = ::getpriority(PRIO_PROCESS, 0);
    // Only a privileged process may raise it; others go on unchanged.
    if (::geteuid() == 0) return after == before - 5 ? kOk : kWrongResult;
    return after == before || after == before - 5 ? kOk : kWrongResult;
  }), kOk);
}

TEST_F(AttachTest, UtilInitTakesLineZeroWhateverTheTerminal) {
  Start(3);
  host.user(0).door_inq = 77;
  host.user(0).door_outq = 3;
  DoorOptions no_tty;
  no_tty.terminal_stdin = false;
  no_tty.controlling_terminal = false;
  for (int line : {0, 2}) {
    EXPECT_EQ(Door(line, [] {
      if (zv::util_init() != 0) return kWrongResult;
      const bool ok = zv::who == 0 && zv::numlines == 3 && zv::inq == 77 && zv::outq == 3 &&
                      zv::myuser == &zv::shm->user[0] && zv::myacct == &zv::shm->acct[0] &&
                      zv::acnt == &zv::shm->acct[0] && zv::user == &zv::shm->user[0] &&
                      zv::cfg == &zv::shm->cfg;
      return ok ? kOk : kWrongGlobals;
    }, line == 0 ? no_tty : DoorOptions{}), kOk);
  }
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(AttachTest, ActivityCheckReadsSemaphoreZero) {
  Start(1);
  // These calls run in the test process; SEM_RUNNING at 0 reads as running.
  EXPECT_EQ(zv::is_active(), 1);
  EXPECT_EQ(zv::check_active(), 1);
  // Any nonzero value, 1 or 2, reads as not running.
  for (int v : {1, 2}) {
    zv::sem_setval(zv::semid, zv::SEM_RUNNING, v);
    EXPECT_EQ(zv::check_active(), 0);
    EXPECT_EQ(zv::is_active(), 0);
  }
  // zv::semid is a process-wide global; it is put back so the rest of the test sees the real set.
  const int saved = zv::semid;
  zv::semid = -1;
  EXPECT_EQ(zv::check_active(), 0);  // semctl fails: not running
  zv::semid = saved;
}

// The version field is 20 bytes; getversion copies up to the first NUL or 19 characters, ends the
// copy with a NUL and returns the count, so 20 'w' bytes give 19 copied, dst[19] = NUL and dst[20]
// still '#'.
TEST_F(AttachTest, GetversionCopiesAtMostNineteenCharacters) {
  Start(1);
  char dst[32];
  struct Case {
    std::string stored;  // bytes of the 20-byte field (padded with NULs)
    std::string copied;
  };
  const Case cases[] = {
      {"1.2", "1.2"},
      {"", ""},
      {std::string(19, 'v'), std::string(19, 'v')},
      {std::string(20, 'w'), std::string(19, 'w')},  // no NUL in the field: still bounded
  };
  for (const Case& c : cases) {
    // Cleared first so a shorter stored string is NUL-terminated inside the field.
    std::memset(host.segment().version, 0, sizeof host.segment().version);
    std::memcpy(host.segment().version, c.stored.data(), c.stored.size());
    // Filled with '#' so any write past the terminator is seen by the check below.
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(zv::getversion(dst), static_cast<int>(c.copied.size()));
    EXPECT_EQ(std::string(dst), c.copied);
    EXPECT_EQ(dst[c.copied.size() + 1], '#');  // nothing written past the NUL
  }
  // A null destination copies nothing and returns 0.
  EXPECT_EQ(zv::getversion(nullptr), 0);
}

}  // namespace
