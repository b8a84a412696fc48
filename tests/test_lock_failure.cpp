// Files whose locks cannot work: a flock that fails with ENOLCK, EOPNOTSUPP
// or ENOSYS (played by a preloaded flock, shims/flock_fail.cpp) makes every
// call of the account file and the email store fail at once, with the
// reason at hand, instead of waiting and then giving a wrong answer; and
// zv-users says "cannot lock FILE: reason" and exits 1.
//
// Every run has a time limit: a call that waited and retried would be
// killed and fail the test instead of hanging it. Each request for a lock
// is also counted, so a retry shows even when it is quick.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bplus_fixture.h"
#include <zivevuva/fileio.h>
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;
using zvtest::Bytes;

constexpr int CHILD_MS = 20000;  // far less than the minute a retrying lock would take
constexpr char IN_SHIM[] = "ZV_TEST_UNDER_FLOCK_SHIM";

using Outcome = zvtest::Captured;

// Runs `exe` with `args`, the shim preloaded and `env` added to the
// environment, within CHILD_MS.
Outcome run_preloaded(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  zvtest::RunOptions options;
  options.limit_ms = CHILD_MS;
  options.env.push_back(std::string("LD_PRELOAD=") + ZV_FLOCK_SHIM);
  // The shim comes before the sanitizer's run-time in the list of libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  options.env.insert(options.env.end(), env.begin(), env.end());
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return zvtest::run_program(argv, options);
}

Bytes record(const std::string& name, int num) {
  Bytes b(2236, 0);
  std::memcpy(b.data(), name.data(), name.size());
  const std::string n = std::to_string(num);
  std::memcpy(b.data() + 32, n.data(), n.size());
  return b;
}

const int kFinalErrors[] = {ENOLCK, EOPNOTSUPP, ENOSYS};

TEST(LockFailure, ZvUsersSaysItCannotLockAndExitsOne) {
  zvtest::TempDir dir, scratch;
  Bytes file = record("alice", 1);
  zvtest::write_file(dir.file("users.dat"), file);
  const std::string users = dir.path() + "/users.dat";
  const std::string count = scratch.file("requests");
  for (const int e : kFinalErrors) {
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"show", "alice"}, {"show", "1"}, {"list"}, {"add", "bob"}}) {
      SCOPED_TRACE(std::string(std::strerror(e)) + ": " + cmd[0] + (cmd.size() > 1 ? " " + cmd[1] : ""));
      zvtest::write_file(count, {});
      std::vector<std::string> args{dir.path()};
      args.insert(args.end(), cmd.begin(), cmd.end());
      const Outcome r = run_preloaded(zvtest::tool_path("zv-users"), args,
                                      {"ZV_FLOCK_ERRNO=" + std::to_string(e), "ZV_FLOCK_COUNT=" + count});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "zv-users: cannot lock " + users + ": " + std::strerror(e) + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(zvtest::file_size(count), 1) << "lock requests";
    }
  }
  EXPECT_EQ(zvtest::read_file(dir.file("users.dat")), file);

  // The same commands with working locks.
  const Outcome r = run_preloaded(zvtest::tool_path("zv-users"), {dir.path(), "show", "alice"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The library's side, in this test program run again with the shim
// preloaded (the part below runs only there).
void library_calls_under_the_shim() {
  zvtest::DataDir dir;
  const std::string users = dir.file("users.dat");
  const Bytes file = record("alice", 1);
  zvtest::write_file(users, file);
  zvtest::write_file(dir.file("email.idx"), {});
  zvtest::write_file(dir.file("email.dat"), {});

  for (const int e : kFinalErrors) {
    SCOPED_TRACE(std::strerror(e));
    setenv("ZV_FLOCK_ERRNO", std::to_string(e).c_str(), 1);
    EXPECT_EQ(find_user_name("alice"), -1);
    EXPECT_EQ(f_lock_error(), e);
    EXPECT_EQ(find_user_name("1"), -1);
    EXPECT_EQ(f_lock_error(), e);
    acct_rec a;
    std::memset(&a, 0, sizeof a);
    EXPECT_EQ(load_user_account(&a, 0), 0);
    EXPECT_EQ(f_lock_error(), e);
    std::strcpy(a.acctname, "bob");
    std::strcpy(a.acctnum, "2");
    EXPECT_EQ(save_user_account(&a), 0);
    EXPECT_EQ(f_lock_error(), e);
    EXPECT_EQ(add_user_account(&a), ADD_USER_FAILED);
    EXPECT_EQ(f_lock_error(), e);
    EXPECT_EQ(find_user_slot(), 0);
    EXPECT_EQ(f_lock_error(), e);
    std::string target = dir.file("copy");
    EXPECT_EQ(copy_file(users.c_str(), target.data()), 0);
    EXPECT_EQ(f_lock_error(), e);
    email_record r;
    std::memset(&r, 0, sizeof r);
    char text[] = "hello";
    EXPECT_EQ(send_email(&r, text), 0);
    EXPECT_EQ(f_lock_error(), e);
    int fd = 77;
    errno = 0;
    EXPECT_EQ(f_open(users.c_str(), "rb", 1, &fd), nullptr);
    EXPECT_EQ(errno, e);
    EXPECT_EQ(fd, 77);
  }

  // Only the second lock of the email store fails: nothing is written and
  // the first lock is let go.
  setenv("ZV_FLOCK_ERRNO", std::to_string(ENOLCK).c_str(), 1);
  setenv("ZV_FLOCK_MATCH", "email.dat", 1);
  email_record r;
  std::memset(&r, 0, sizeof r);
  char text[] = "hello";
  EXPECT_EQ(send_email(&r, text), 0);
  EXPECT_EQ(f_lock_error(), ENOLCK);
  unsetenv("ZV_FLOCK_ERRNO");
  unsetenv("ZV_FLOCK_MATCH");
  const int idx = open(dir.file("email.idx").c_str(), O_RDONLY);
  EXPECT_EQ(flock(idx, LOCK_EX | LOCK_NB), 0) << "email.idx still locked";
  close(idx);

  // Locks that work again: the answers are right and no lock error is left.
  EXPECT_EQ(find_user_name("alice"), 0);
  EXPECT_EQ(f_lock_error(), 0);
  EXPECT_EQ(send_email(&r, text), 1);
  EXPECT_EQ(f_lock_error(), 0);
  EXPECT_EQ(zvtest::read_file(users), file);
  EXPECT_EQ(zvtest::file_size(dir.file("email.idx")), 316);
  EXPECT_EQ(zvtest::file_size(dir.file("email.dat")), 5);
  cfg = nullptr;
}

TEST(LockFailure, LibraryCallsFailAtOnceAndSayWhy) {
  if (std::getenv(IN_SHIM) != nullptr) {
    library_calls_under_the_shim();
    return;
  }
  zvtest::TempDir scratch;
  const std::string count = scratch.file("requests");
  const Outcome r =
      run_preloaded(zvtest::tool_path("test_lock_failure"),
                    {"--gtest_filter=LockFailure.LibraryCallsFailAtOnceAndSayWhy", "--gtest_brief=1"},
                    {std::string(IN_SHIM) + "=1", "ZV_FLOCK_COUNT=" + count});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // One request per call: 3 errors x 9 calls (send_email stops at its first
  // lock), then the failing second lock (2), the test's own look at
  // email.idx (1), and the calls with working locks (1 + 2).
  EXPECT_EQ(zvtest::file_size(count), 3 * 9 + 2 + 1 + 1 + 2) << r.out;
}

}  // namespace
