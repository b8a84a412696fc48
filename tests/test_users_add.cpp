// Adding accounts: many `zv-users add` at once each land in a record of
// their own, a name lands once, names that no account may have are refused,
// a damaged file is listed without raw control characters, and a save that
// a file-size limit stops part-way leaves the file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bplus_fixture.h"
#include <zivevuva/fileio.h>
#include <zivevuva/records.h>
#include "child.h"
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;
using zvtest::Bytes;

constexpr int LIMIT_MS = 30000;  // a tool run that takes longer is killed

std::string slurp(const std::string& path) {
  const Bytes b = zvtest::read_file(path);
  return std::string(b.begin(), b.end());
}

// Runs zv-users in n processes at once, process i with args_of(i), its
// output in out<i> and err<i> of `scratch`. Returns their exit statuses.
std::vector<int> run_together(int n, const std::function<std::vector<std::string>(int)>& args_of,
                              const zvtest::TempDir& scratch) {
  const std::string exe = zvtest::tool_path("zv-users");
  const std::vector<pid_t> kids = zvtest::fork_together(n, [&](int i) {
    const int out = open(scratch.file("out" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(scratch.file("err" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) return 91;
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> args{exe};
    for (const std::string& a : args_of(i)) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    return 127;
  });
  std::vector<int> status;
  for (const pid_t k : kids) status.push_back(zvtest::wait_child(k, LIMIT_MS));
  return status;
}

using Outcome = zvtest::Captured;

Outcome run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{zvtest::tool_path("zv-users")};
  argv.insert(argv.end(), args.begin(), args.end());
  zvtest::RunOptions options;
  options.limit_ms = LIMIT_MS;
  return zvtest::run_program(argv, options);
}

// A users.dat record from the layout: name at 0, acctnum at 32, realname at
// 56, status at 496.
Bytes record(const std::string& name, int num, const std::string& real = "", int status = 0) {
  Bytes b(2236, 0);
  std::memcpy(b.data(), name.data(), name.size());
  const std::string n = std::to_string(num);
  std::memcpy(b.data() + 32, n.data(), n.size());
  std::memcpy(b.data() + 56, real.data(), real.size());
  zvtest::put32(b, 496, status);
  return b;
}

std::string field(const Bytes& file, std::size_t rec, std::size_t off, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(file.data() + rec * 2236 + off);
  return std::string(p, ::strnlen(p, size));
}

// No byte of the text is a control character other than the line feed.
bool printable(const std::string& s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

class UsersAdd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(access(zvtest::tool_path("zv-users").c_str(), X_OK), 0) << "zv-users not built"; }
  std::string users() const { return dir_.file("users.dat"); }
  zvtest::TempDir dir_;      // DATADIR
  zvtest::TempDir scratch_;  // the tools' output
};

// A file large enough that a look for a free record takes a while, with
// free records among accounts in use and a partial record at the end: ten
// processes adding at once must fill the free records, the partial one and
// then the end, each account in a record of its own. Which process wins
// each race differs from run to run, so it is run several times.
TEST_F(UsersAdd, TenAtOnceAllLandInRecordsOfTheirOwn) {
  constexpr int OLD = 1000, ADDERS = 10, ROUNDS = 10;
  const std::set<int> free_records{100, 350, 600, 850};
  Bytes file;
  for (int k = 0; k < OLD; ++k) {
    const Bytes r = record("old" + std::to_string(k), k + 1, "", free_records.count(k) ? ACCT_FREE : 0);
    file.insert(file.end(), r.begin(), r.end());
  }
  file.insert(file.end(), 700, 0x5a);  // a partial record
  // Four free records, the partial one, then five more at the end.
  std::set<int> expected_places(free_records);
  for (int k = OLD; k < OLD + 6; ++k) expected_places.insert(k);

  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    zvtest::write_file(users(), file);
    const std::vector<int> status = run_together(
        ADDERS, [&](int i) { return std::vector<std::string>{dir_.path(), "add", "New" + std::to_string(i), "Real " + std::to_string(i)}; },
        scratch_);
    ASSERT_EQ(status.size(), static_cast<std::size_t>(ADDERS));
    for (int i = 0; i < ADDERS; ++i) EXPECT_EQ(status[i], 0) << slurp(scratch_.file("err" + std::to_string(i)));

    const Bytes after = zvtest::read_file(users());
    ASSERT_EQ(after.size(), static_cast<std::size_t>(OLD + 6) * 2236);
    std::set<std::string> names;
    for (std::size_t k = 0; k < after.size() / 2236; ++k) {
      const std::string name = field(after, k, 0, 32);
      if (name.rfind("New", 0) != 0) {
        EXPECT_EQ(name, "old" + std::to_string(k)) << "record " << k;
        EXPECT_EQ(expected_places.count(static_cast<int>(k)), 0u) << "record " << k << " was not taken";
        continue;
      }
      EXPECT_TRUE(names.insert(name).second) << name << " twice";
      EXPECT_EQ(expected_places.count(static_cast<int>(k)), 1u) << name << " in record " << k;
      EXPECT_EQ(field(after, k, 32, 12), std::to_string(k + 1)) << name;
      EXPECT_EQ(field(after, k, 56, 32), "Real " + name.substr(3)) << name;
      EXPECT_EQ(zvtest::get32(after, k * 2236 + 496), 0) << name;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(ADDERS));
  }
}

// The same name from several processes at once: one account, the others
// told that the name is taken.
TEST_F(UsersAdd, OneNameFromManyAtOnceLandsOnce) {
  constexpr int ADDERS = 6;
  Bytes file;
  for (int k = 0; k < 300; ++k) {
    const Bytes r = record("old" + std::to_string(k), k + 1);
    file.insert(file.end(), r.begin(), r.end());
  }
  zvtest::write_file(users(), file);
  const std::vector<int> status = run_together(
      ADDERS, [&](int i) { return std::vector<std::string>{dir_.path(), "add", i % 2 ? "zed" : "ZED"}; }, scratch_);
  int added = 0, taken = 0;
  for (int i = 0; i < static_cast<int>(status.size()); ++i) {
    if (status[i] == 0) ++added;
    if (status[i] == 1 && slurp(scratch_.file("err" + std::to_string(i))).find("already") != std::string::npos) ++taken;
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(taken, ADDERS - 1);
  EXPECT_EQ(zvtest::file_size(users()), 301 * 2236);
}

TEST_F(UsersAdd, NamesNoAccountMayHaveAreAWrongCommandLine) {
  zvtest::write_file(users(), record("alice", 1, "Alice Liddell"));
  const Bytes before = zvtest::read_file(users());
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"add", ""}, "is empty"},
      {{"add", "   "}, "is blank"},
      {{"add", "tab\there"}, "control character"},
      {{"add", "esc\x1b[2Jape"}, "control character"},
      {{"add", "bell\x07"}, "control character"},
      {{"add", "del\x7f"}, "control character"},
      {{"add", " lead"}, "begins or ends with a space"},
      {{"add", "trail "}, "begins or ends with a space"},
      {{"add", std::string(32, 'n')}, "longer than 31"},
      {{"add", "Visitor"}, "reserved"},
      {{"add", "12monkeys"}, "account number"},
      {{"add", "bob", "Bob\rRoss"}, "real name"},
      {{"add", "bob", "  "}, "real name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{dir_.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(printable(r.err)) << "raw control character in: " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(zvtest::read_file(users()), before);

  // What may be a name: inner spaces, 31 characters, CP437 letters.
  for (const std::string& ok : {std::string("Mary Ann"), std::string(31, 'm'), std::string("M\x81ller")}) {
    const Outcome r = run({dir_.path(), "add", ok});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(UsersAdd, ADamagedFileIsShownWithoutRawControlCharacters) {
  Bytes file = record("ev\x1b[2Jil", 1, "a\x07" "b\\c");
  const Bytes second = record("M\x81ller", 2, "tab\there");
  file.insert(file.end(), second.begin(), second.end());
  zvtest::write_file(users(), file);

  const Outcome l = run({dir_.path(), "list"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(printable(l.out)) << l.out;
  EXPECT_NE(l.out.find("ev\\x1B[2Jil"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("a\\x07b\\\\c"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("M\xc3\xbcller"), std::string::npos) << l.out;  // CP437 0x81 as UTF-8
  EXPECT_NE(l.out.find("tab\\x09here"), std::string::npos) << l.out;

  const Outcome s = run({dir_.path(), "show", "1"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(printable(s.out)) << s.out;
  EXPECT_NE(s.out.find("name:         ev\\x1B[2Jil\n"), std::string::npos) << s.out;

  const Outcome n = run({dir_.path(), "show", "no\x1b" "body"});
  EXPECT_EQ(n.status, 1);
  EXPECT_EQ(n.err, "zv-users: no account named no\\x1Bbody\n");
}

TEST_F(UsersAdd, HelpAndVersion) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: zv-users DATADIR list"), std::string::npos);
  EXPECT_EQ(r.err, "");
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("zv-users ", 0), 0u);
  r = run({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown option '--bogus'"), std::string::npos) << r.err;
}

// The library: a save or an add that a file-size limit (with SIGXFSZ
// ignored) stops in the middle of a record leaves no partial record, and a
// record it was writing over keeps its old bytes.
class UsersSaveLimit : public ::testing::Test {
 protected:
  zvtest::DataDir dir_;
};

acct_rec account(const char* name, int num) {
  acct_rec a;
  std::memset(&a, 0, sizeof a);
  std::snprintf(a.acctname, sizeof a.acctname, "%s", name);
  std::snprintf(a.acctnum, sizeof a.acctnum, "%d", num);
  std::snprintf(a.inet_name, sizeof a.inet_name, "%s@far.end", name);  // bytes at the far end
  return a;
}

TEST_F(UsersSaveLimit, AWriteCutShortLeavesTheFileAsItWas) {
  const Bytes two = [] {
    Bytes b = record("alice", 1);
    const Bytes r = record("bob", 2);
    b.insert(b.end(), r.begin(), r.end());
    return b;
  }();
  Bytes with_partial = two;
  with_partial.insert(with_partial.end(), 50, 0x33);
  const struct {
    const char* what;
    Bytes file;
    bool add;     // add_user_account, else save_user_account of account 3
  } cases[] = {
      {"save of a new record at the end", two, false},
      {"save over a partial record", with_partial, false},
      {"add at the end", two, true},
      {"add over a partial record", with_partial, true},
  };
  const std::string users = dir_.file("users.dat");
  for (const auto& c : cases) {
    zvtest::write_file(users, c.file);
    const pid_t pid = zvtest::fork_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = 2 * 2236 + 100;  // the third record stops after 100 bytes
      rlimit lim{limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 99;
      acct_rec a = account("carol", 3);
      if (c.add) return add_user_account(&a) == ADD_USER_FAILED && errno == EFBIG ? 0 : 1;
      return save_user_account(&a) == 0 ? 0 : 2;
    });
    EXPECT_EQ(zvtest::wait_child(pid), 0) << c.what;
    const Bytes after = zvtest::read_file(users);
    EXPECT_EQ(after.size(), c.file.size()) << c.what;
    EXPECT_TRUE(after == c.file) << c.what << ": bytes changed";
  }

  // Without the limit the same calls write whole records.
  zvtest::write_file(users, with_partial);
  acct_rec a = account("carol", 0);
  ASSERT_EQ(add_user_account(&a), 2);
  EXPECT_EQ(std::string(a.acctnum), "3");
  EXPECT_EQ(zvtest::file_size(users), 3 * 2236);
  EXPECT_EQ(find_user_name("carol@far.end"), -1);
  EXPECT_EQ(find_user_name("CAROL"), 2);
}

TEST_F(UsersSaveLimit, AddUserAccountResults) {
  const std::string users = dir_.file("users.dat");
  // A missing file is created; a free record is reused; a name in use as
  // an account name or a real name, or in a free record, is handled as
  // find_user_name would find it.
  acct_rec a = account("first", 0);
  ASSERT_EQ(add_user_account(&a), 0);
  Bytes file = zvtest::read_file(users);
  const Bytes freed = record("gone", 2, "", ACCT_FREE), third = record("third", 3, "Real Third");
  file.insert(file.end(), freed.begin(), freed.end());
  file.insert(file.end(), third.begin(), third.end());
  zvtest::write_file(users, file);

  const struct {
    const char* name;
    const char* real;
    int want;
  } cases[] = {
      {"FIRST", "", ADD_USER_TAKEN},      {"real third", "", ADD_USER_TAKEN},
      {"network", "", ADD_USER_BAD_NAME}, {"x\ty", "", ADD_USER_BAD_NAME},
      {"ok", "bad\x01", ADD_USER_BAD_NAME},
      {"gone", "", 1},                    // the free record's old name is not taken, and it is reused
  };
  for (const auto& c : cases) {
    const Bytes before = zvtest::read_file(users);
    acct_rec r = account(c.name, 0);
    std::snprintf(r.realname, sizeof r.realname, "%s", c.real);
    EXPECT_EQ(add_user_account(&r), c.want) << c.name;
    if (c.want < 0) {
      EXPECT_EQ(zvtest::read_file(users), before) << c.name;
    }
  }
  EXPECT_EQ(find_user_name("2"), 1);
  EXPECT_EQ(add_user_account(nullptr), ADD_USER_BAD_NAME);

  // The library's name rules.
  EXPECT_EQ(account_name_fault("Bob"), nullptr);
  EXPECT_EQ(account_name_fault("0"), nullptr);  // not a number above 0: searched by name
  EXPECT_NE(account_name_fault("1"), nullptr);
  EXPECT_EQ(real_name_fault(""), nullptr);
  EXPECT_NE(real_name_fault(std::string(32, 'r').c_str()), nullptr);
}

}  // namespace
