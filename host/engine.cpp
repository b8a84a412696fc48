// engine: the host engine (see engine.h).
#include "engine.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace zv::host {
namespace {

using clock = std::chrono::steady_clock;

// This is both the poll timeout of each idle slice in step() and the wait that run_until and
// run_for pass to step().
constexpr int SLICE_MS = 2;            // one wait slice of step() when idle
constexpr int STOP_GRACE_MS = 2000;    // how long stop() waits for a killed door
// post() cuts longer texts to this length, and chain_text() reads at most this much.
constexpr int CHAIN_MAX = NUM_BUFFERS * BUFFER_TEXT;  // longest text a chain can hold
// A child whose execvp fails exits with this, after sending errno over the report pipe.
constexpr int EXEC_FAILED = 127;       // exit status of a door whose program did not run

// Blocks taken off a queue in one drain, linked through fptr (each comes
// off with fptr 0) and given back together, every TAKEN_MAX blocks and when
// it goes out of scope: one release_mdb, two lock pairs, for all of them.
constexpr int TAKEN_MAX = 64;
// The destructor gives the blocks back even when a drain loop ends early through break.
class taken_blocks {
 public:
  taken_blocks() = default;
  // It is not copyable, because a copy would give the same chain back twice.
  taken_blocks(const taken_blocks&) = delete;
  taken_blocks& operator=(const taken_blocks&) = delete;
  ~taken_blocks() { give_back(); }
  void add(mdbrec* m) {
    if (last_ != nullptr)
      last_->fptr = to_addr(m);
    else
      first_ = m;
    last_ = m;
    // At TAKEN_MAX the chain is handed back and a new one starts, so count_ never exceeds 64.
    if (++count_ >= TAKEN_MAX) give_back();
  }

 private:
  void give_back() {
    if (first_ != nullptr) release_mdb(first_);
    // The pointers are reset, so a later give_back, such as the destructor's, releases nothing
    // twice.
    first_ = last_ = nullptr;
    count_ = 0;
  }
  mdbrec* first_ = nullptr;
  mdbrec* last_ = nullptr;
  int count_ = 0;
};

// A negative duration counts as zero, so the deadline is now.
clock::time_point deadline_after(int ms) { return clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms); }

// Opens an existing file only (there is no O_CREAT). Anything short of one full write counts as
// failure.
bool write_small_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  return ok;
}

void set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  // The existing flags are kept; if F_GETFL fails, the descriptor is left as it is.
  if (fl != -1) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Opens a pseudo-terminal pair: master (non-blocking) and slave, both
// close-on-exec and neither becoming the engine's controlling terminal. The
// slave is put in raw mode so bytes a door writes reach the master as they
// are. `tty` receives the slave's name as ttyname() gives it.
std::string open_pty(int& master, int& slave, std::string& tty) {
  // O_NOCTTY keeps the engine from taking this terminal as its controlling terminal.
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::string("posix_openpt: ") + std::strerror(errno);
  char path[128];
  // Any failure in these steps closes the master and leaves it -1, so stop() will not close it
  // again.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, path, sizeof path) != 0) {
    const std::string err = std::string("pseudo-terminal set-up: ") + std::strerror(errno);
    ::close(master);
    master = -1;
    return err;
  }
  slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const std::string err = std::string("open ") + path + ": " + std::strerror(errno);
    ::close(master);
    master = -1;
    return err;
  }
  char name[128];
  // When ttyname_r fails, the ptsname path is used instead.
  if (::ttyname_r(slave, name, sizeof name) != 0) std::snprintf(name, sizeof name, "%s", path);
  tty = name;
  termios t{};
  // Raw mode means no echo, no line editing and no carriage-return or line-feed translation, so
  // read_streams sees the door's bytes as they were written.
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  // read_available needs non-blocking reads so that it returns once the master is empty.
  set_nonblocking(master);
  return "";
}

// Reads what is there from a non-blocking descriptor into `into`. Returns
// the bytes read; sets `eof` when the writer side is gone.
int read_available(int fd, std::string& into, bool& eof) {
  int total = 0;
  char buf[4096];
  for (;;) {
    // The loop reads until EAGAIN. A zero read, or any error but EAGAIN and EINTR, sets eof; EINTR
    // retries without setting it.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      total += static_cast<int>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof = true;
    if (n < 0 && errno == EINTR) continue;
    return total;
  }
}

// The text of a block's buffer chain.
std::string chain_text(const mdbrec* m) {
  // The buffer is made full size, filled, then shrunk to the count copied; a negative count gives
  // an empty text.
  std::string s(static_cast<size_t>(CHAIN_MAX), '\0');
  const int n = copy_from_buffers(s.data(), CHAIN_MAX, m);
  s.resize(static_cast<size_t>(n > 0 ? n : 0));
  return s;
}

int status_of(int wstatus) {
  // A normal exit gives its code, and a signal gives 128 + the signal (SIGKILL 9 gives 137).
  // Anything else gives -1.
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// These are returned by reference for unknown lines and doors, so callers always get a valid
// object.
const std::string EMPTY_TEXT;
const std::vector<OutputBlock> NO_BLOCKS;

}  // namespace

// When the effective user is root, only the IPC namespace is new. Otherwise a new user namespace
// maps the effective uid and gid to 0 inside it. Both ids are read before unshare because they
// read as the overflow ids until the maps are written.
std::string enter_private_ipc_namespace() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWIPC) == 0) return "";
    return std::string("unshare(CLONE_NEWIPC): ") + std::strerror(errno);
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
    return std::string("unshare(CLONE_NEWUSER|CLONE_NEWIPC): ") + std::strerror(errno);
  char map[64];
  std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
  if (!write_small_file("/proc/self/uid_map", map)) return "cannot write uid_map";
  // setgroups must say deny before an unprivileged process may write gid_map; this write's result
  // is not checked.
  write_small_file("/proc/self/setgroups", "deny");
  std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
  if (!write_small_file("/proc/self/gid_map", map)) return "cannot write gid_map";
  return "";
}


Engine::~Engine() { stop(); }

// Aborts rather than returning, so the reference accessors never index an unattached segment.
void Engine::check_line(int line) const {
  if (!started_ || line < 0 || line >= MAX_LINES) {
    std::fprintf(stderr, "zvhost: line %d used outside 0..63 or before start()\n", line);
    std::abort();
  }
}

// ---- Life ----

std::string Engine::start(const Config& config) {
  if (started_) return "engine already started";
  // The library keeps one segment per process in its globals, so a second attach here is refused.
  if (shm != nullptr) return "a segment is already attached in this process";
  if (config.lines < 0 || config.lines > MAX_LINES) return "lines must lie in 0..64";
  // This happens before shm_init and sem_init, so the segment and the semaphore set are made
  // inside the private namespace.
  if (config.private_ipc) {
    const std::string err = enter_private_ipc_namespace();
    if (!err.empty()) return err;
  }
  shm_init();
  sem_init();
  // A set left by an earlier host in this namespace keeps its values: free
  // every lock, and say "not running" until the lines are ready.
  sem_setval(semid, SEM_RUNNING, 1);
  // Semaphores SEM_QUEUES through SEMSET_COUNT - 1 are each set to 1.
  for (int s = SEM_QUEUES; s < SEMSET_COUNT; ++s) sem_setval(semid, s, 1);
  std::memset(shm->acct, 0, sizeof shm->acct);
  std::memset(shm->user, 0, sizeof shm->user);
  std::memset(shm->linctrl, 0, sizeof shm->linctrl);
  std::memset(shm->version, 0, sizeof shm->version);
  // snprintf cuts the version to the field and always ends it with a NUL.
  std::snprintf(shm->version, sizeof shm->version, "%s", config.version.c_str());
  clear_shared_mem();

  // stop() acts only in this process, not in a forked door that holds a copy of the object.
  owner_ = ::getpid();
  // started_ is set before the line loop, so the stop() calls on its error paths do clean up.
  started_ = true;
  remove_on_stop_ = config.remove_on_stop;
  lines_ = config.lines;
  shm->nchans = config.lines;
  for (int i = 0; i < config.lines; ++i) {
    // Lines beyond config.line get a default LineConfig.
    const LineConfig lc = i < static_cast<int>(config.line.size()) ? config.line[static_cast<size_t>(i)] : LineConfig{};
    Line& l = line_[i];
    line_def_struct& lin = shm->linctrl[i];
    if (lc.pty) {
      const std::string err = open_pty(l.master, l.slave, l.tty);
      if (!err.empty()) {
        stop();
        return err;
      }
      // The name must fit in the field together with its NUL.
      if (l.tty.size() >= sizeof lin.ttyname) {
        const std::string err2 = "terminal name too long for the line record: " + l.tty;
        stop();
        return err2;
      }
      std::memcpy(lin.ttyname, l.tty.c_str(), l.tty.size() + 1);
    }
    lin.active = lc.active ? 1 : 0;
    user_rec& u = shm->user[i];
    u.u_stat = lc.caller ? 1 : 0;
    u.u_ansi = lc.ansi;
    u.u_pagelen = lc.pagelen;
    // A negative queue number means the default: default_inq(i) for input and the line's own
    // number for output, which is the queue drain_outputs reads for that line.
    u.door_inq = lc.door_inq >= 0 ? lc.door_inq : default_inq(i);
    u.door_outq = lc.door_outq >= 0 ? lc.door_outq : i;
    acct_rec& a = shm->acct[i];
    a.linlen = lc.linlen;
    a.linfed = lc.linfed;
    const std::string name = lc.name.empty() ? "Caller " + std::to_string(i) : lc.name;
    std::snprintf(a.acctname, sizeof a.acctname, "%s", name.c_str());
  }
  // Running is declared last, after every line record is filled in.
  set_running(config.running);
  return "";
}

void Engine::stop() {
  if (!started_ || ::getpid() != owner_) return;
  // Each live door is killed and polled once a millisecond for up to STOP_GRACE_MS. It is marked
  // done even if it was not reaped in time.
  for (auto& [pid, d] : doors_) {
    if (d.done) continue;
    ::kill(pid, SIGKILL);
    const auto until = deadline_after(STOP_GRACE_MS);
    int ws = 0;
    while (::waitpid(pid, &ws, WNOHANG) == 0 && clock::now() < until) ::usleep(1000);
    d.done = true;
  }
  for (auto& [pid, d] : doors_) {
    if (d.out_fd >= 0) ::close(d.out_fd);
    if (d.err_fd >= 0) ::close(d.err_fd);
    d.out_fd = d.err_fd = -1;
  }
  for (Line& l : line_) {
    if (l.master >= 0) ::close(l.master);
    if (l.slave >= 0) ::close(l.slave);
    l = Line{};
  }
  set_running(false);
  // Without remove_on_stop_, the segment and the semaphore set stay attached and in place, and
  // start() resets their values.
  if (remove_on_stop_) {
    if (shm != nullptr) ::shmdt(shm);
    const int id = ::shmget(SEGMENT_KEY, 0, 0);
    if (id != -1) ::shmctl(id, IPC_RMID, nullptr);
    if (semid != -1) ::semctl(semid, 0, IPC_RMID);
    shm = nullptr;
    semid = -1;
  }
  started_ = false;
  lines_ = 0;
  doors_.clear();
  requests_.clear();
}

void Engine::set_running(bool running) {
  // SEM_RUNNING holds 0 while running and 1 while not.
  if (semid != -1) sem_setval(semid, SEM_RUNNING, running ? 0 : 1);
}

// ---- Records ----

shared_mem_structure& Engine::segment() {
  check_line(0);
  return *shm;
}
user_rec& Engine::user(int line) {
  check_line(line);
  return shm->user[line];
}
acct_rec& Engine::acct(int line) {
  check_line(line);
  return shm->acct[line];
}
line_def_struct& Engine::linctrl(int line) {
  check_line(line);
  return shm->linctrl[line];
}

std::string Engine::tty_name(int line) const {
  // An out-of-range line gives an empty name; there is no check that start() has run.
  return line >= 0 && line < MAX_LINES ? line_[line].tty : std::string();
}
int Engine::pty_master(int line) const { return line >= 0 && line < MAX_LINES ? line_[line].master : -1; }

// ---- Doors ----

void Engine::setup_child(int line, const DoorOptions& opt, int out_w, int err_w, int keep_fd) {
  // The door starts as the host starts one: signals at their defaults, its
  // own session with the line's terminal as controlling terminal and
  // standard input.
  sigset_t none;
  // A forked child inherits the engine's signal mask and handlers, so both are reset here.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGCHLD, SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP, SIGINT, SIGTERM}) std::signal(sig, SIG_DFL);
  const Line& l = line_[line];
  int in = -1;
  int tty = -1;
  if (opt.controlling_terminal || opt.terminal_stdin || opt.out == Stream::terminal || opt.err == Stream::terminal) {
    // setsid must come before the open without O_NOCTTY, so the new session can take the terminal;
    // TIOCSCTTY makes that explicit. A line without a tty leaves tty at -1, and the streams fall
    // back to /dev/null.
    if (opt.controlling_terminal) ::setsid();
    if (!l.tty.empty()) {
      tty = ::open(l.tty.c_str(), O_RDWR | (opt.controlling_terminal ? 0 : O_NOCTTY));
      if (tty >= 0 && opt.controlling_terminal) ::ioctl(tty, TIOCSCTTY, 0);
    }
  }
  const int devnull = ::open("/dev/null", O_RDWR);
  in = opt.terminal_stdin && tty >= 0 ? tty : devnull;
  // A result of -1 leaves that descriptor as the child inherited it.
  auto target = [&](Stream s, int pipe_w) {
    switch (s) {
      case Stream::capture: return pipe_w;
      case Stream::terminal: return tty >= 0 ? tty : devnull;
      case Stream::null: return devnull;
      case Stream::inherit:
      case Stream::with_out: return -1;
    }
    return -1;
  };
  const int out = target(opt.out, out_w);
  const int err = target(opt.err, err_w);
  if (in >= 0) ::dup2(in, STDIN_FILENO);
  if (out >= 0) ::dup2(out, STDOUT_FILENO);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  // This runs after stdout is redirected, so stderr follows stdout's final target.
  if (opt.err == Stream::with_out) ::dup2(STDOUT_FILENO, STDERR_FILENO);
  // Nothing of the engine's stays open in the door (but the descriptor that
  // reports a failed exec).
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  // The sweep stops at 4096 when the limit is unknown or larger. Descriptors 0..2 were set just
  // above.
  const int limit = max_fd > 0 && max_fd < 4096 ? static_cast<int>(max_fd) : 4096;
  for (int fd = 3; fd < limit; ++fd)
    if (fd != keep_fd) ::close(fd);
  // The door attaches the segment itself, at the same fixed address.
  if (shm != nullptr) ::shmdt(shm);
  // The library's globals go back to their unattached values, so an attach inside the door starts
  // from nothing.
  zv::shm = nullptr;
  zv::semid = -1;
  zv::acnt = zv::myacct = nullptr;
  zv::user = zv::myuser = nullptr;
  zv::cfg = nullptr;
  zv::who = zv::numlines = zv::inq = zv::outq = 0;
}

pid_t Engine::launch(int line, const DoorOptions& opt, const std::function<void()>& run, int keep_fd) {
  if (!started_ || line < 0 || line >= MAX_LINES) return -1;
  const bool needs_tty = opt.terminal_stdin || opt.controlling_terminal || opt.out == Stream::terminal ||
                         opt.err == Stream::terminal;
  // Refuses before forking when a terminal is needed but the line has no pty.
  if (needs_tty && line_[line].tty.empty()) return -1;
  int outp[2] = {-1, -1};
  int errp[2] = {-1, -1};
  // Both pipes are close-on-exec. If the second pipe fails, the first is closed.
  if (opt.out == Stream::capture && ::pipe2(outp, O_CLOEXEC) != 0) return -1;
  if (opt.err == Stream::capture && ::pipe2(errp, O_CLOEXEC) != 0) {
    if (outp[0] >= 0) {
      ::close(outp[0]);
      ::close(outp[1]);
    }
    return -1;
  }
  // Flushing before fork keeps buffered stdio output from being written by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    setup_child(line, opt, outp[1], errp[1], keep_fd);
    run();
    std::fflush(nullptr);
    ::_exit(0);
  }
  // The parent closes the write ends, so its reads see end of file once the child and its
  // descendants close theirs.
  if (outp[1] >= 0) ::close(outp[1]);
  if (errp[1] >= 0) ::close(errp[1]);
  if (pid < 0) {
    if (outp[0] >= 0) ::close(outp[0]);
    if (errp[0] >= 0) ::close(errp[0]);
    return -1;
  }
  Door d;
  d.line = line;
  d.out_fd = outp[0];
  d.err_fd = errp[0];
  if (d.out_fd >= 0) set_nonblocking(d.out_fd);
  if (d.err_fd >= 0) set_nonblocking(d.err_fd);
  // Doors are keyed by pid; a reused pid would replace an earlier entry.
  doors_[pid] = std::move(d);
  return pid;
}

pid_t Engine::start_door(int line, const std::function<int()>& body, const DoorOptions& opt) {
  return launch(line, opt, [&body] {
    // An empty body exits with 0.
    const int code = body ? body() : 0;
    std::fflush(nullptr);
    ::_exit(code);
  });
}

pid_t Engine::start_door(int line, const std::vector<std::string>& argv, const DoorOptions& opt) {
  if (argv.empty()) return -1;
  // A failed exec writes its errno into this pipe; a successful one closes
  // it (close-on-exec), so reading it tells which happened.
  int report[2] = {-1, -1};
  // report_w goes to launch as keep_fd, so setup_child's close sweep leaves it open for the
  // failure report.
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const int report_w = report[1];
  const pid_t pid = launch(
      line, opt,
      [&argv, report_w] {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const int e = errno;
        (void)!::write(report_w, &e, sizeof e);
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(e));
        std::fflush(stderr);
        ::_exit(EXEC_FAILED);
      },
      report_w);
  ::close(report[1]);
  int e = 0;
  ssize_t n = 0;
  if (pid > 0) {
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
  }
  ::close(report[0]);
  // The pid is still returned after a failed exec; the door then ends with status EXEC_FAILED.
  if (pid > 0 && n == static_cast<ssize_t>(sizeof e))
    doors_[pid].start_error = "cannot run " + argv[0] + ": " + std::strerror(e);
  return pid;
}

int Engine::wait_door(pid_t pid, int timeout_ms) {
  auto it = doors_.find(pid);
  if (it == doors_.end()) return -1;
  // Gives -1 for an unknown pid or on timeout, which cannot be told from a status of -1.
  if (!run_until([&] { return it->second.done; }, timeout_ms)) return -1;
  // Collect what the door wrote just before it ended.
  const auto until = deadline_after(200);
  // For up to 200 ms, the pipes are read until both reach end of file and are closed.
  while ((it->second.out_fd >= 0 || it->second.err_fd >= 0) && clock::now() < until) {
    if (read_streams() == 0) ::usleep(1000);
  }
  return it->second.status;
}

bool Engine::door_done(pid_t pid) const {
  auto it = doors_.find(pid);
  return it != doors_.end() && it->second.done;
}

int Engine::door_status(pid_t pid) const {
  auto it = doors_.find(pid);
  // Gives -1 while the door is still running.
  return it != doors_.end() && it->second.done ? it->second.status : -1;
}

int Engine::door_signal(pid_t pid) const {
  auto it = doors_.find(pid);
  return it != doors_.end() && it->second.done ? it->second.signal : 0;
}

std::string Engine::door_start_error(pid_t pid) const {
  auto it = doors_.find(pid);
  return it != doors_.end() ? it->second.start_error : std::string();
}

const std::string& Engine::door_stdout(pid_t pid) const {
  auto it = doors_.find(pid);
  return it != doors_.end() ? it->second.out : EMPTY_TEXT;
}

const std::string& Engine::door_stderr(pid_t pid) const {
  auto it = doors_.find(pid);
  return it != doors_.end() ? it->second.err : EMPTY_TEXT;
}

void Engine::signal_door(pid_t pid, int sig) {
  auto it = doors_.find(pid);
  // A done door gets no signal, since its pid may already belong to another process.
  if (it != doors_.end() && !it->second.done) ::kill(pid, sig);
}

void Engine::forget_door(pid_t pid) {
  auto it = doors_.find(pid);
  // A running door stays tracked; only a done door is forgotten.
  if (it == doors_.end() || !it->second.done) return;
  if (it->second.out_fd >= 0) ::close(it->second.out_fd);
  if (it->second.err_fd >= 0) ::close(it->second.err_fd);
  doors_.erase(it);
}

// ---- Event loop ----

int Engine::drain_outputs() {
  int handled = 0;
  const int n = lines_ < MAX_LINES ? lines_ : MAX_LINES;
  for (int q = 0; q < n; ++q) {
    Line& l = line_[q];
    // A held line's blocks stay in the segment queue until it is released.
    if (l.held) continue;
    taken_blocks taken;
    // Queue q is read for line q, whatever line number each block carries; that number is kept in
    // b.line.
    while (mdbrec* m = dequeue_mdb(q)) {
      OutputBlock b;
      b.code = m->command;
      b.line = m->line;
      b.page = m->flag == 1;
      // The text is copied before add, since the block may be given back at the TAKEN_MAX-th add.
      b.text = chain_text(m);
      taken.add(m);
      // Only MSG_OUTPUT text joins the transcript, while every block is kept in blocks.
      if (b.code == MSG_OUTPUT) l.transcript += b.text;
      l.blocks.push_back(b);
      ++handled;
      if (on_output) on_output(q, l.blocks.back());
      if (l.held) break;  // the hook paused the line (a "more" prompt)
    }
  }
  return handled;
}

int Engine::serve_request_queue() {
  if (!serve_requests_) return 0;
  int handled = 0;
  taken_blocks taken;
  while (mdbrec* m = dequeue_mdb(REQUEST_QUEUE)) {
    Request r;
    r.code = m->command;
    r.line = m->line;
    r.length = m->length;
    r.flag = m->flag;
    r.text = chain_text(m);
    taken.add(m);
    // Each MSG_WAITEMPTY for a valid line is counted and answered later by answer_drains.
    if (r.code == MSG_WAITEMPTY && r.line >= 0 && r.line < lines_) ++line_[r.line].owed_drains;
    requests_.push_back(r);
    ++handled;
    if (on_request) on_request(requests_.back());
  }
  return handled;
}

int Engine::answer_drains() {
  int handled = 0;
  for (int i = 0; i < lines_; ++i) {
    Line& l = line_[i];
    // drain_outputs() has just emptied the queue of every line not held:
    // everything the door sent before asking is out.
    if (l.owed_drains == 0 || l.held) continue;
    // If post_drained fails, the rest of the count waits for a later pass.
    while (l.owed_drains > 0 && post_drained(i)) {
      --l.owed_drains;
      ++handled;
    }
  }
  return handled;
}

int Engine::read_streams() {
  int handled = 0;
  for (int i = 0; i < lines_; ++i) {
    Line& l = line_[i];
    if (l.master < 0) continue;
    bool eof = false;
    // For pty masters, eof is ignored and the master stays open; their bytes collect in tty_out.
    handled += read_available(l.master, l.tty_out, eof) > 0 ? 1 : 0;
  }
  for (auto& [pid, d] : doors_) {
    // Pointers let the loop close the door's real descriptor and mark it -1, which wait_door
    // tests.
    for (auto [fd, into] : {std::pair<int*, std::string*>{&d.out_fd, &d.out}, {&d.err_fd, &d.err}}) {
      if (*fd < 0) continue;
      bool eof = false;
      handled += read_available(*fd, *into, eof) > 0 ? 1 : 0;
      if (eof) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  return handled;
}

int Engine::reap_doors() {
  int handled = 0;
  std::vector<pid_t> ended;
  for (auto& [pid, d] : doors_) {
    if (d.done) continue;
    int ws = 0;
    // With WNOHANG, a result of 0 means the door is still running.
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      d.done = true;
      d.status = status_of(ws);
      d.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
      ended.push_back(pid);
      ++handled;
    } else if (r == -1 && errno == ECHILD) {
      // Such a door keeps its earlier status and signal, is not in ended, and so gets no
      // on_door_exit call.
      d.done = true;  // reaped elsewhere: its status is unknown
      ++handled;
    }
  }
  if (ended.empty()) return handled;
  // What an ended door wrote and queued is all there now: take it in
  // before anyone learns of the end.
  read_streams();
  drain_outputs();
  for (const pid_t pid : ended)
    if (on_door_exit) on_door_exit(pid, doors_[pid].status);
  return handled;
}

int Engine::look_once() {
  // The order matters: output first, then requests, then output again, so a drain request is
  // answered only after the output queued before it. Streams are read before doors are reaped.
  int handled = drain_outputs();
  handled += serve_request_queue();
  handled += drain_outputs();  // output queued just before a drain request
  handled += answer_drains();
  handled += read_streams();
  const int reaped = reap_doors();
  // Output a door queued just before it ended belongs in the transcript by
  // the time anyone learns that it ended.
  if (reaped > 0) handled += reaped + drain_outputs();
  return handled;
}

int Engine::step(int wait_ms) {
  if (!started_) return 0;
  int handled = look_once();
  // A pass that found work returns at once, without waiting.
  if (handled > 0 || wait_ms <= 0) return handled;
  const auto until = deadline_after(wait_ms);
  while (clock::now() < until) {
    // Queues have no descriptor to wait on; terminals and pipes do.
    std::vector<pollfd> fds;
    for (int i = 0; i < lines_; ++i)
      if (line_[i].master >= 0) fds.push_back({line_[i].master, POLLIN, 0});
    for (auto& [pid, d] : doors_) {
      if (d.out_fd >= 0) fds.push_back({d.out_fd, POLLIN, 0});
      if (d.err_fd >= 0) fds.push_back({d.err_fd, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), SLICE_MS);
    handled = look_once();
    if (handled > 0) return handled;
  }
  return 0;
}

// done is tested before the clock, so a condition already true succeeds even with a timeout of 0.
bool Engine::run_until(const std::function<bool()>& done, int timeout_ms) {
  const auto until = deadline_after(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (!started_ || clock::now() >= until) return false;
    step(SLICE_MS);
  }
}

bool Engine::run_until_text(int line, std::string_view text, int timeout_ms) {
  // The whole transcript is searched on each pass, so text from earlier, until clear_records, also
  // matches.
  return run_until([&] { return transcript(line).find(text) != std::string::npos; }, timeout_ms);
}

bool Engine::run_until_request(int code, int timeout_ms) {
  // requests_ keeps every request until clear_records, so one seen earlier still satisfies the
  // wait.
  return run_until(
      [&] {
        for (const Request& r : requests_)
          if (r.code == code) return true;
        return false;
      },
      timeout_ms);
}

void Engine::run_for(int ms) {
  const auto until = deadline_after(ms);
  while (started_ && clock::now() < until) step(SLICE_MS);
}

// ---- Posting ----

bool Engine::post(int q, int code, std::string_view text, int line) {
  if (!started_ || !valid_queue(q)) return false;
  mdbrec* m = a_mdb();
  if (m == nullptr) return false;
  m->command = static_cast<std::int16_t>(code);
  m->line = static_cast<std::int16_t>(line);
  m->length = 0;
  m->flag = 0;
  if (!text.empty()) {
    // Text longer than CHAIN_MAX is cut, and empty text copies nothing.
    const int len = text.size() < static_cast<size_t>(CHAIN_MAX) ? static_cast<int>(text.size()) : CHAIN_MAX;
    copy_to_buffers(text.data(), len, m);
  }
  // If queuing fails, the block is released here, so a refused post loses no block.
  if (queue_mdb(q, m) != 0) {
    release_mdb(m);
    return false;
  }
  return true;
}

int Engine::discard_output(int line) {
  check_line(line);
  int dropped = 0;
  // The line's own queue is emptied without recording; the count dropped is returned.
  while (mdbrec* m = dequeue_mdb(line)) {
    release_mdb(m);
    ++dropped;
  }
  return dropped;
}

bool Engine::output_queued(int line) const {
  // This reads shm->mdb[line] directly, and any nonzero value counts as queued output.
  return started_ && line >= 0 && line < MAX_LINES && shm != nullptr && shm->mdb[line] != 0;
}

bool Engine::post_input(int line, std::string_view text) {
  check_line(line);
  // Input goes to the line's door_inq, as start() set it or as it was since changed in the
  // segment.
  return post(shm->user[line].door_inq, MSG_INPUT, text, line);
}

bool Engine::post_gone(int line) {
  check_line(line);
  return post(shm->user[line].door_inq, MSG_GONE, {}, line);
}

bool Engine::post_drained(int line) {
  check_line(line);
  return post(shm->user[line].door_inq, MSG_DRAINED, {}, line);
}

// ---- Records and control ----

const std::string& Engine::transcript(int line) const {
  return line >= 0 && line < MAX_LINES ? line_[line].transcript : EMPTY_TEXT;
}

const std::vector<OutputBlock>& Engine::blocks(int line) const {
  return line >= 0 && line < MAX_LINES ? line_[line].blocks : NO_BLOCKS;
}

const std::string& Engine::tty_output(int line) const {
  return line >= 0 && line < MAX_LINES ? line_[line].tty_out : EMPTY_TEXT;
}

// Queues, doors and owed_drains are left untouched.
void Engine::clear_records() {
  for (Line& l : line_) {
    l.transcript.clear();
    l.blocks.clear();
    l.tty_out.clear();
  }
  requests_.clear();
}

void Engine::hold_output(int line, bool hold) {
  // While held, drain_outputs skips the line and answer_drains leaves its drain requests
  // unanswered.
  if (line >= 0 && line < MAX_LINES) line_[line].held = hold;
}

bool Engine::output_held(int line) const { return line >= 0 && line < MAX_LINES && line_[line].held; }

}  // namespace zv::host
