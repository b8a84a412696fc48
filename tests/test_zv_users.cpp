// zv-users on a sample users.dat built byte by byte: listing, finding as
// doors find, and adding into the record find_user_slot gives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bplus_fixture.h"
#include "run_tool.h"
#include <zivevuva/fileio.h>
#include <zivevuva/records.h>

namespace {

using namespace zv;
using zvtest::Bytes;

using Outcome = zvtest::Captured;

// Each run starts the zv-users binary as its own process.
Outcome run(const std::vector<std::string>& args) { return zvtest::run_tool("zv-users", args); }

// A record of users.dat: name at 0, acctnum at 32, realname at 56, status
// at 496, written into raw bytes from the layout.
Bytes record(const std::string& name, const std::string& num, const std::string& real, int status) {
  // A record is 2236 zero bytes. The fields are copied in without terminators and rely on the zero
  // padding that follows.
  Bytes b(2236, 0);
  std::memcpy(b.data(), name.data(), name.size());
  std::memcpy(b.data() + 32, num.data(), num.size());
  std::memcpy(b.data() + 56, real.data(), real.size());
  // put32 stores status at offset 496. The olduser record uses 2, which the show test treats as
  // free.
  zvtest::put32(b, 496, status);
  return b;
}

class ZvUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(zvtest::tool_path("zv-users").c_str(), X_OK), 0) << "zv-users not built";
    Bytes file;
    // The records are: 0, alice, account 1; 1, olduser, free; 2, all zeros; 3, Carol, account 4.
    // After them come 100 bytes of 0x7f as a partial record.
    for (const Bytes& r : {record("alice", "1", "Alice Liddell", 0), record("olduser", "2", "", 2),
                           Bytes(2236, 0), record("Carol", "4", "Carol King", 0), Bytes(100, 0x7f)})
      file.insert(file.end(), r.begin(), r.end());
    zvtest::write_file(users(), file);
  }
  std::string users() const { return dir_.file("users.dat"); }
  std::string rec(int k) const {
    const Bytes f = zvtest::read_file(users());
    // Record k is the byte range from k × 2236 to (k + 1) × 2236.
    return std::string(f.begin() + k * 2236, f.begin() + (k + 1) * 2236);
  }
  zvtest::TempDir dir_;
};

TEST_F(ZvUsers, ListsEveryRecord) {
  const Outcome r = run({dir_.path(), "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first column is the account number that show takes, the second the record.
  EXPECT_NE(r.out.find("account  record  acctnum"), std::string::npos) << r.out;
  // The account number is the record index plus one, so record 0 is account 1 and record 3 is
  // account 4.
  EXPECT_NE(r.out.find("      1       0  1            alice                            Alice Liddell"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      4       3  4            Carol"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("olduser"), std::string::npos);
  EXPECT_NE(r.out.find("  free\n"), std::string::npos);
  EXPECT_NE(r.out.find("  empty\n"), std::string::npos);
  // The count of 4 includes the free and all-zero records. The trailing 100 bytes are reported
  // separately.
  EXPECT_NE(r.out.find("4 records, and 100 bytes of a partial record at the end\n"), std::string::npos) << r.out;
}

TEST_F(ZvUsers, ShowsAccountsAsDoorsFindThem) {
  struct row {
    const char* which;
    int status;
    const char* record;
  } rows[] = {
      {"1", 0, "account:      1 (record 0)\n"},          {"ALICE", 0, "account:      1 (record 0)\n"},
      {"carol king", 0, "account:      4 (record 3)\n"}, {"4", 0, "account:      4 (record 3)\n"},
      {"2", 1, nullptr},                   {"olduser", 1, nullptr},  // free
      {"5", 1, nullptr},                   // the partial record
      {"nobody", 1, nullptr},
  };
  // A found account's output must start with the account line, which rfind at position 0 checks. A
  // miss must print nothing on standard output.
  for (const auto& r : rows) {
    const Outcome o = run({dir_.path(), "show", r.which});
    EXPECT_EQ(o.status, r.status) << r.which;
    if (r.record != nullptr) {
      EXPECT_EQ(o.out.rfind(r.record, 0), 0u) << r.which << "\n" << o.out;
    } else {
      EXPECT_EQ(o.out, "") << r.which;
    }
  }
  Outcome o = run({dir_.path(), "show", "carol"});
  EXPECT_NE(o.out.find("real name:    Carol King\n"), std::string::npos);
  // What was not found says how it was read.
  o = run({dir_.path(), "show", "2"});
  EXPECT_EQ(o.err, "zv-users: no account number 2 (record 1 is free or missing)\n");
  o = run({dir_.path(), "show", "nobody"});
  EXPECT_EQ(o.err, "zv-users: no account named nobody\n");
}

TEST_F(ZvUsers, AddsIntoTheFirstFreeRecordWithTheMatchingNumber) {
  Outcome r = run({dir_.path(), "add", "Dave", "Dave Brubeck"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Dave goes into record 1, the free olduser slot, and takes account number 2 from its position.
  EXPECT_EQ(r.out, "added Dave as account 2 (record 1)\n");
  std::string k1 = rec(1);
  EXPECT_EQ(std::string(k1.c_str()), "Dave");
  EXPECT_EQ(std::string(k1.c_str() + 32), "2");
  EXPECT_EQ(std::string(k1.c_str() + 56), "Dave Brubeck");
  EXPECT_EQ(run({dir_.path(), "show", "dave brubeck"}).out.rfind("account:      2 (record 1)\n", 0), 0u);

  // No free record left: the new one takes the place of the partial record.
  r = run({dir_.path(), "add", "Eve"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added Eve as account 5 (record 4)\n");
  // Eve overwrites the partial record as record 4, giving a file of 5 × 2236 = 11180 bytes.
  EXPECT_EQ(zvtest::file_size(users()), 5 * 2236);
  EXPECT_EQ(std::string(rec(4).c_str() + 32), "5");

  // A name no account may have is a wrong command line (2); a name already
  // taken is a failure (1).
  const Bytes before = zvtest::read_file(users());
  const struct {
    std::vector<std::string> args;
    int status;
  } refused[] = {
      {{"add", "NetWork"}, 2}, {{"add", "visitor", "Someone"}, 2}, {{"add", "ALICE"}, 1},
      {{"add", "7up"}, 2},     {{"add", std::string(32, 'n')}, 2}, {{"add", "x", std::string(32, 'r')}, 2},
      {{"add", ""}, 2},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{dir_.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    // c.args[1] is the name tried, which labels any failing row.
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_FALSE(r.err.empty()) << c.args[1];
  }
  EXPECT_EQ(zvtest::read_file(users()), before);
}

TEST_F(ZvUsers, AStartWithoutAFileAndMisuse) {
  zvtest::TempDir empty;
  // Listing a directory without users.dat exits 1.
  EXPECT_EQ(run({empty.path(), "list"}).status, 1);  // no users.dat: a failure
  const Outcome r = run({empty.path(), "add", "First"});
  EXPECT_EQ(r.status, 0) << r.err;
  // add creates users.dat and puts the first account in record 0 as account 1.
  EXPECT_EQ(r.out, "added First as account 1 (record 0)\n");
  EXPECT_EQ(run({empty.path(), "show", "first"}).status, 0);
  // A single record is reported in the singular.
  EXPECT_NE(run({empty.path(), "list"}).out.find("\n1 record\n"), std::string::npos);
  // A missing directory, an unknown command, and a missing command each exit 2.
  EXPECT_EQ(run({dir_.path() + "/nowhere", "list"}).status, 2);
  EXPECT_EQ(run({dir_.path(), "remove", "alice"}).status, 2);
  EXPECT_EQ(run({dir_.path()}).status, 2);
}

}  // namespace
