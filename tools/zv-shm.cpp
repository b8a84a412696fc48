// zv-shm: the host side of the link from the command line.
//
//   zv-shm create         create the segment (key 6486) and the semaphore set
//                         (key 6487) when absent; existing ones are kept
//   zv-shm reset          reset pools, queue heads 0-128, rings and line
//                         positions (refused while the host is running)
//   zv-shm dump           the segment dump, exactly as the host prints it
//   zv-shm check          walk the pools and queues: "ok" with the counts,
//                         or the first broken rule
//   zv-shm running on|off semaphore 0 to 0 (running) or 1 (not running)
//   zv-shm status         semaphores, free counts, queue depths, and per
//                         line in use: caller, terminal, door, process, time
//   zv-shm remove [--force]
//                         remove the segment and the semaphore set (refused
//                         while the host is running, unless forced)
//
// Errors are one line on standard error; the exit status is 0 on success,
// 1 when something is missing, fails or the check finds a broken rule, 2 for
// a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <zivevuva/abuf.h>
#include "cli.h"
#include <zivevuva/records.h>
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;

constexpr const char* PROG = "zv-shm";

// How long check waits for each lock of a live host, in milliseconds.
constexpr int CHECK_LOCK_WAIT_MS = 5000;

constexpr const char* USAGE =
    "usage: zv-shm COMMAND\n"
    "\n"
    "The Corvan BBS host's shared segment (key 6486) and semaphore set (key 6487).\n"
    "\n"
    "  create            create the segment and the semaphore set when absent\n"
    "  reset             reset the pools, queue heads 0-128, rings and line positions\n"
    "                    (refused while the host is running)\n"
    "  dump              the host's dump: free list heads, first block of each queue\n"
    "  check             walk the pools and queues under the host's locks; prints\n"
    "                    \"ok\" with the counts of free, queued (chained) and held\n"
    "                    blocks (buffers), or the first broken rule (exit 1)\n"
    "  running on|off    set semaphore 0: 0 (host running) or 1 (not running)\n"
    "  status            semaphores, free counts, queue depths, and for each line\n"
    "                    in use its caller, terminal, door, door process and time on\n"
    "  remove [--force]  remove the segment and the semaphore set; refused while\n"
    "                    the host is running unless --force is given\n"
    "  --help            this text\n"
    "  --version         the package's version\n"
    "\n"
    "Exit status: 0 done, 1 missing, failed or broken, 2 wrong command line.\n";

constexpr cli::program PROGRAM{PROG, USAGE};

// A wrong command line: what was wrong, and where to look, on standard
// error; exit status 2.
int usage_error(const char* what, const std::string& arg = "") {
  if (arg.empty()) return cli::usage_error(PROGRAM, "%s", what);
  return cli::usage_error(PROGRAM, "%s '%s'", what, arg.c_str());
}

int fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", PROG, what);
  return 1;
}

int fail_errno(const char* what, int err) {
  std::fprintf(stderr, "%s: %s: %s\n", PROG, what, std::strerror(err));
  return 1;
}

bool segment_exists() { return ::shmget(SEGMENT_KEY, 0, 0) != -1; }
bool semset_exists() { return ::semget(SEMSET_KEY, 0, 0) != -1; }

// Attaches the existing segment; prints the reason and returns false when
// there is none usable.
bool attach_existing() {
  const int r = segment_attach(false);
  if (r == 0) return true;
  const int err = errno;
  if (r == -2)
    fail_errno("cannot attach the segment at 0x80000000", err);
  else if (err == ENOENT)
    fail("no shared segment under key 6486 (run 'zv-shm create' first)");
  else if (err == EINVAL)
    fail("the segment under key 6486 is not 325332 bytes: not the host's");
  else
    fail_errno("cannot open the segment under key 6486", err);
  return false;
}

bool open_semaphores() {
  if (semset_open(false) == 0) return true;
  if (errno == ENOENT)
    fail("no semaphore set under key 6487 (run 'zv-shm create' first)");
  else
    fail_errno("cannot open the semaphore set under key 6487", errno);
  return false;
}

// True when the set exists and semaphore 0 says the host is running.
bool host_running() { return semset_open(false) == 0 && sem_getval(semid, SEM_RUNNING) == 0; }

int cmd_create() {
  const bool had_segment = segment_exists();
  const bool had_set = semset_exists();
  if (const int r = segment_attach(true); r != 0) {
    const int err = errno;
    if (r == -1 && err == EINVAL) return fail("a segment under key 6486 exists with another size: not the host's");
    return fail_errno(r == -1 ? "cannot create the segment under key 6486" : "cannot attach the segment at 0x80000000",
                      err);
  }
  if (semset_open(true) != 0) return fail_errno("cannot create the semaphore set under key 6487", errno);
  std::printf("segment 6486 (%zu bytes at %lx): %s; semaphore set 6487: %s\n", SEGMENT_SIZE,
              static_cast<unsigned long>(to_addr(shm)), had_segment ? "exists" : "created",
              had_set ? "exists" : "created");
  return 0;
}

int cmd_reset() {
  if (!attach_existing()) return 1;
  if (host_running()) return fail("the host is running (semaphore 0 is 0): run 'zv-shm running off' first");
  clear_shared_mem();
  std::printf("reset: %d blocks and %d buffers free, queues 0-128 empty\n", shm->free_m_cnt, shm->free_b_cnt);
  return 0;
}

int cmd_dump() {
  if (!attach_existing()) return 1;
  show_shared_mem();
  return 0;
}

// Walks the pools and queues. With a semaphore set, under the three locks
// in the host's order, so that no process is inside a pool or queue
// operation during the walk. Without a set no door can attach and no host
// can lock anything, so nothing that follows the rules changes the lists:
// the walk needs no lock then.
int cmd_check() {
  if (!attach_existing()) return 1;
  segment_report rep;
  int r;
  if (semset_exists()) {
    if (!open_semaphores()) return 1;
    r = check_live_segment(&rep, CHECK_LOCK_WAIT_MS);
    if (r < 0) {
      if (errno == EAGAIN) {
        std::fprintf(stderr, "%s: a lock of the segment (semaphore 1, 2 or 3) stayed held for %d s: not checked\n",
                     PROG, CHECK_LOCK_WAIT_MS / 1000);
        return 1;
      }
      return fail_errno("cannot take the segment's locks", errno);
    }
  } else {
    r = check_segment(shm, &rep);
  }
  if (r == 1) {
    std::printf("ok: blocks %d free, %d queued, %d held; buffers %d free, %d chained, %d held\n", rep.blocks_free,
                rep.blocks_queued, rep.blocks_held, rep.buffers_free, rep.buffers_chained, rep.buffers_held);
    return 0;
  }
  std::printf("broken: %s: %s\n", segment_rule_text(rep.rule), rep.detail);
  return 1;
}

int cmd_running(const std::string& arg) {
  const bool on = arg == "on";
  if (!on && arg != "off") return usage_error("'running' takes on or off, not", arg);
  if (!open_semaphores()) return 1;
  if (sem_setval(semid, SEM_RUNNING, on ? 0 : 1) != 0) return fail_errno("cannot set semaphore 0", errno);
  std::printf("running: %s (semaphore 0 = %d)\n", on ? "on" : "off", sem_getval(semid, SEM_RUNNING));
  return 0;
}

// Text field of the segment, printed no further than its size.
std::string field(const char* p, std::size_t size) {
  std::string s(p, strnlen(p, size));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f) c = '?';
  return s;
}

// How long since `since` (a time(2) value), as H:MM:SS; "-" for none (0) or
// a time after now.
std::string time_on(std::int32_t since, std::time_t now) {
  if (since <= 0 || since > now) return "-";
  const long s = static_cast<long>(now - since);
  char out[32];
  std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return out;
}

// Takes the queue lock for at most a second: status must not hang behind a
// process that holds it.
bool try_queue_lock() {
  sembuf op{};
  op.sem_num = SEM_QUEUES;
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO;
  timespec limit{1, 0};
  int r;
  do {
    r = ::semtimedop(semid, &op, 1, &limit);
  } while (r == -1 && errno == EINTR);
  return r == 0;
}

int cmd_status() {
  if (!attach_existing() || !open_semaphores()) return 1;
  const int running = sem_getval(semid, SEM_RUNNING);
  std::printf("semaphores: running=%d (%s) queues=%d blocks=%d buffers=%d\n", running,
              running == 0 ? "host running" : "host not running", sem_getval(semid, SEM_QUEUES),
              sem_getval(semid, SEM_MDBS), sem_getval(semid, SEM_BUFS));
  std::printf("free: %d of %d blocks, %d of %d buffers\n", shm->free_m_cnt, NUM_MDBS, shm->free_b_cnt, NUM_BUFFERS);

  int depth[NUM_QUEUES] = {};
  const bool locked = try_queue_lock();
  for (int q = 0; q < NUM_QUEUES; ++q)
    for (addr32 a = shm->mdb[q]; a != 0 && depth[q] <= NUM_MDBS; ++depth[q]) {
      const std::uintptr_t off = a - to_addr(&shm->mdblist[0]);
      if (a < to_addr(&shm->mdblist[0]) || off >= sizeof shm->mdblist || off % sizeof(mdbrec) != 0) break;
      a = from_addr<mdbrec>(a)->fptr;
    }
  if (locked) lock_rel(semid, SEM_QUEUES);
  int nonempty = 0;
  for (int q = 0; q < NUM_QUEUES; ++q)
    if (depth[q] > 0) {
      std::printf("queue %d: %d block%s\n", q, depth[q], depth[q] == 1 ? "" : "s");
      ++nonempty;
    }
  if (nonempty == 0) std::printf("queues: all empty\n");
  if (!locked) std::printf("(queue lock busy: depths read without it)\n");

  // Per line in use: the caller's account name, the line's terminal, the
  // door that holds the line (doors_id), the line's process (linctrl.pid)
  // and the time since the caller's log-on (acct.log_time). A host that
  // leaves pid or log_time at 0 gets "-".
  std::printf("lines: %d run by the host\n", shm->nchans);
  const std::time_t now = std::time(nullptr);
  int in_use = 0;
  for (int i = 0; i < MAX_LINES; ++i) {
    const line_def_struct& l = shm->linctrl[i];
    if (l.active == 0) continue;
    ++in_use;
    const std::string pid = l.pid > 0 ? std::to_string(l.pid) : "-";
    std::printf("line %d: %s  caller \"%s\"  door \"%s\"  pid %s  on %s\n", i,
                field(l.ttyname, sizeof l.ttyname).c_str(),
                field(shm->acct[i].acctname, sizeof shm->acct[i].acctname).c_str(),
                field(shm->user[i].doors_id, sizeof shm->user[i].doors_id).c_str(), pid.c_str(),
                time_on(shm->acct[i].log_time, now).c_str());
  }
  if (in_use == 0) std::printf("lines: none in use\n");
  return 0;
}

int cmd_remove(bool force) {
  const int shmid = ::shmget(SEGMENT_KEY, 0, 0);
  const int id = ::semget(SEMSET_KEY, 0, 0);
  if (shmid == -1 && id == -1) return fail("nothing to remove: no segment under key 6486, no semaphore set under key 6487");
  if (!force && host_running())
    return fail("the host is running (semaphore 0 is 0): stop it first, or use 'zv-shm remove --force'");
  int status = 0;
  if (shmid == -1)
    status = fail("no shared segment under key 6486");
  else if (::shmctl(shmid, IPC_RMID, nullptr) != 0)
    status = fail_errno("cannot remove the segment", errno);
  else
    std::printf("segment 6486 removed\n");
  if (id == -1)
    status = fail("no semaphore set under key 6487");
  else if (::semctl(id, 0, IPC_RMID) != 0)
    status = fail_errno("cannot remove the semaphore set", errno);
  else
    std::printf("semaphore set 6487 removed\n");
  return status;
}

// Commands that take no argument.
struct plain_command {
  const char* name;
  int (*run)();
};
constexpr plain_command PLAIN[] = {
    {"create", cmd_create}, {"reset", cmd_reset}, {"dump", cmd_dump}, {"check", cmd_check}, {"status", cmd_status},
};

}  // namespace

int main(int argc, char** argv) {
  if (const int r = cli::standard_options(PROGRAM, argc, argv); r >= 0) return r;
  if (argc < 2) return usage_error("no command given");
  const std::string cmd = argv[1];
  if (cmd == "-h") return cli::help(PROGRAM);
  if (cmd == "running") {
    if (argc != 3) return usage_error("'running' takes one argument: on or off");
    return cmd_running(argv[2]);
  }
  if (cmd == "remove") {
    if (argc == 2) return cmd_remove(false);
    if (argc == 3 && std::strcmp(argv[2], "--force") == 0) return cmd_remove(true);
    if (argc > 3) return usage_error("'remove' takes at most one argument: --force");
    return usage_error("'remove' takes only --force, not", argv[2]);
  }
  for (const plain_command& p : PLAIN)
    if (cmd == p.name) return argc == 2 ? p.run() : usage_error(("'" + cmd + "' takes no argument, not").c_str(), argv[2]);
  return usage_error("unknown command", cmd);
}
