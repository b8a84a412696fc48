// What every program of the package does alike on its command line:
// --help prints the usage on standard output and exits 0, --version prints
// "NAME (zivevuva) VERSION", and a wrong option or command is named on
// standard error with exit status 2 and nothing on standard output.
//
// Runs in a private IPC namespace: a program that wrongly went on to attach
// or to create the host's segment would otherwise meet the machine's.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "ipc_namespace.h"
#include "zivevuva_version.h"

namespace {

std::string bin_dir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  const std::string s(self);
  return s.substr(0, s.rfind('/'));
}

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out, err;
};

// Runs bin/<program> with `args`, standard input /dev/null, for at most
// ten seconds.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
  Outcome r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  const std::string exe = bin_dir() + "/" + program;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (freopen("/dev/null", "r", stdin) == nullptr) _exit(126);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!killed) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

const char* const kPrograms[] = {"zv-host", "zv-shm", "zv-index", "zv-msg", "zv-users", "loadtavr"};

class ToolConventions : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
};

TEST_F(ToolConventions, HelpGoesToStandardOutputAndExitsZero) {
  for (const char* p : kPrograms) {
    const Outcome r = run(p, {"--help"});
    EXPECT_EQ(r.status, 0) << p;
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << p << " said: " << r.out;
    EXPECT_NE(r.out.find(p), std::string::npos) << p;
    EXPECT_EQ(r.err, "") << p;
  }
}

TEST_F(ToolConventions, VersionIsThePackagesVersion) {
  for (const char* p : kPrograms) {
    const Outcome r = run(p, {"--version"});
    EXPECT_EQ(r.status, 0) << p;
    EXPECT_EQ(r.out, std::string(p) + " (zivevuva) " ZIVEVUVA_VERSION "\n") << p;
    EXPECT_EQ(r.err, "") << p;
  }
}

// The loader is left out: its one argument is the data directory, whatever
// it looks like, as the host passes it.
TEST_F(ToolConventions, WrongOptionOrCommandIsNamedAndExitsTwo) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {"zv-host", {"--no-such-option", "--", "door"}, "--no-such-option"},
      {"zv-shm", {"--no-such-option"}, "--no-such-option"},
      {"zv-shm", {"frobnicate"}, "frobnicate"},
      {"zv-index", {"--no-such-option"}, "--no-such-option"},
      {"zv-index", {"frobnicate", "x.idx"}, "frobnicate"},
      {"zv-msg", {"--no-such-option"}, "--no-such-option"},
      {"zv-msg", {"frobnicate", "dir"}, "frobnicate"},
      {"zv-users", {"--no-such-option"}, "--no-such-option"},
      {"zv-users", {"/nonexistent", "frobnicate"}, "frobnicate"},
  };
  for (const auto& c : cases) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    const Outcome r = run(c.program, c.args);
    EXPECT_EQ(r.status, 2) << line << "\nstderr: " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << line << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
}

}  // namespace
