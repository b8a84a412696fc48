/*
 * Runs test code in forked children and waits for them with bounded, polling waits. reap is the
 * single non-blocking waitpid look shared by wait_child, try_wait_child and capture_child; decode
 * turns a raw status into an exit code or 128 + signal, and kill_and_reap ends an overdue child.
 * capture_child connects three non-blocking pipes, then loops on poll: it reads both outputs,
 * feeds the input, checks whether the child ended and enforces the limit. fork_together holds its
 * children on one pipe until the parent closes its write end.
 */
#include "child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvtest {

namespace {

using steady = std::chrono::steady_clock;

// Example: exit(3) gives 3, and death by SIGKILL (9) gives 137. A status that is neither gives -1.
int decode(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

// One look at the child: 1 when it has been reaped (status set), 0 when it
// still runs, -1 when it cannot be waited for.
int reap(pid_t pid, int* status) {
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &ws, WNOHANG);
  } while (r == -1 && errno == EINTR);
  if (r == 0) return 0;
  if (r != pid) return -1;
  *status = decode(ws);
  return 1;
}

// The blocking wait reaps the killed child so that it does not stay a zombie; the result is always
// CHILD_TIMED_OUT.
int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) == -1 && errno == EINTR) {
  }
  return CHILD_TIMED_OUT;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there without blocking; closes fd at end of file.
void pump_in(int& fd, std::string& to) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty for now, and fd stays open; end of file or any other error
    // closes it, so the caller stops polling it.
    if (n == 0 || errno != EAGAIN) close_fd(fd);
    return;
  }
}

// Writes what the pipe takes without blocking; closes fd when all is
// written or the reader has gone.
void pump_out(int& fd, const std::string& from, std::size_t& done) {
  while (done < from.size()) {
    const ssize_t n = ::write(fd, from.data() + done, from.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EAGAIN) return;
    break;  // EPIPE: the child does not read
  }
  close_fd(fd);
}

}  // namespace

// setsid must come first: only a session leader without a controlling terminal can take one with
// TIOCSCTTY.
bool take_terminal(const std::string& slave, int master) {
  ::setsid();
  const int s = ::open(slave.c_str(), O_RDWR);
  if (s < 0 || ::ioctl(s, TIOCSCTTY, 0) != 0) return false;
  ::dup2(s, 0);
  ::dup2(s, 1);
  ::dup2(s, 2);
  if (s > 2) ::close(s);
  ::close(master);
  return true;
}

pid_t fork_child(const std::function<int()>& fn) {
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = fn();
    // _exit skips the copied process's atexit handlers and static destructors, so the flush is
    // what saves fn's buffered output.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

int wait_child(pid_t pid, int limit_ms) {
  if (pid <= 0) return -1;
  const auto end = steady::now() + std::chrono::milliseconds(limit_ms);
  for (int round = 0;; ++round) {
    int status = -1;
    const int r = reap(pid, &status);
    if (r != 0) return r == 1 ? status : -1;
    // Polls every 1 ms for the first 200 rounds, then every 10 ms, so short children are reaped
    // quickly without spinning on long ones.
    if (steady::now() > end) return kill_and_reap(pid);
    ::usleep(round < 200 ? 1000 : 10000);
  }
}

int try_wait_child(pid_t pid) {
  if (pid <= 0) return -1;
  int status = -1;
  const int r = reap(pid, &status);
  return r == 0 ? CHILD_RUNNING : r == 1 ? status : -1;
}

int run_in_child(const std::function<int()>& fn, int limit_ms) { return wait_child(fork_child(fn), limit_ms); }

std::vector<pid_t> fork_together(int n, const std::function<int(int)>& fn) {
  std::vector<pid_t> kids;
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return kids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork_child([&] {
      ::close(gate[1]);
      char c;
      // read returns 0 only once every copy of the write end is closed: each child closes its own
      // at once, and the parent closes its copy after forking them all. A byte or an error gives
      // exit code 90.
      if (::read(gate[0], &c, 1) != 0) return 90;  // all start when the gate closes
      ::close(gate[0]);
      return fn(i);
    });
    if (pid > 0) kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  return kids;
}

Captured capture_child(const std::function<int()>& fn, const CaptureOptions& options) {
  Captured c;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return c;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return c;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return c;
  }
  const pid_t pid = fork_child([&] {
    if (options.own_group) ::setpgid(0, 0);
    // dup2 gives the copies without close-on-exec; the originals close on exec.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) return 126;
    return fn();
  });
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes the child's ends so that end of file arrives once the child, and whatever it
  // started, close theirs.
  int to_child = in[1], from_out = out[0], from_err = err[0];
  if (pid < 0) {
    close_fd(to_child), close_fd(from_out), close_fd(from_err);
    return c;
  }
  // Called in both processes, so the group exists whichever of them runs first.
  if (options.own_group) ::setpgid(pid, pid);  // either side may come first
  for (int fd : {to_child, from_out, from_err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // A child that ends without reading its input must not end the test.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  std::size_t written = 0;
  // With empty input the write end closes at once, and the child sees end of file on its first
  // read.
  if (options.input.empty()) close_fd(to_child);
  const auto end = steady::now() + std::chrono::milliseconds(options.limit_ms);
  auto next_during = steady::now();
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    if (from_out >= 0) fds[n++] = {from_out, POLLIN, 0};
    if (from_err >= 0) fds[n++] = {from_err, POLLIN, 0};
    if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
    ::poll(fds, n, n > 0 ? 20 : 2);
    if (from_out >= 0) pump_in(from_out, c.out);
    if (from_err >= 0) pump_in(from_err, c.err);
    if (to_child >= 0) pump_out(to_child, options.input, written);

    int status = -1;
    const int r = reap(pid, &status);
    // Once the child is reaped, the loop stops even if a grandchild still holds the pipes; one
    // last non-blocking read takes what is already buffered.
    if (r != 0) {
      // Ended: everything it wrote is in the pipes now.
      if (from_out >= 0) pump_in(from_out, c.out);
      if (from_err >= 0) pump_in(from_err, c.err);
      c.status = r == 1 ? status : -1;
      break;
    }
    if (steady::now() > end) {
      // Killing the group first also ends descendants in it; kill_and_reap then reaps the child
      // itself.
      if (options.own_group) ::kill(-pid, SIGKILL);
      c.status = kill_and_reap(pid);
      if (from_out >= 0) pump_in(from_out, c.out);
      if (from_err >= 0) pump_in(from_err, c.err);
      break;
    }
    if (options.during && steady::now() >= next_during) {
      options.during(pid);
      next_during = steady::now() + std::chrono::milliseconds(20);
    }
  }
  if (options.own_group) ::kill(-pid, SIGKILL);
  close_fd(to_child), close_fd(from_out), close_fd(from_err);
  ::sigaction(SIGPIPE, &old, nullptr);
  return c;
}

}  // namespace zvtest
