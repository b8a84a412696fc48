// zv-index as its users run it: output lines, exit status, messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <zivevuva/bplus.h>
#include "bplus_fixture.h"
#include "run_tool.h"

using namespace zvtest;

namespace {

using Outcome = Captured;

// Outcome holds the exit status and the captured standard output and error.
Outcome run(const std::vector<std::string>& args) { return run_tool("zv-index", args); }

class BplusTool : public ::testing::Test {
 protected:
  TempDir dir;
  // dir is declared before f, so it is built first and f can name a file inside it.
  std::string f = dir.file("x.idx");
  void SetUp() override {
    // Fails early with the expected path when the tool has not been built.
    ASSERT_EQ(access(tool_path("zv-index").c_str(), X_OK), 0) << "zv-index not built at " << tool_path("zv-index");
  }
};

TEST_F(BplusTool, MaintainsAnIndex) {
  ASSERT_EQ(run({"create", f}).status, 0);
  // A new index is 1032 bytes, the header size the checker names below.
  EXPECT_EQ(file_size(f), 1032);
  for (int i = 0; i < 40; ++i) {
    // Keys grow from 40 to 79 bytes, so 40 of them make a tree of more than one block.
    std::string k = sized_key("Label" + std::to_string(100 + i), 40 + i);
    ASSERT_EQ(run({"add", f, k, std::to_string(i * 100), std::to_string(i)}).status, 0) << k;
  }
  // Equal but for case: refused with status 1 and "already present".
  Outcome r = run({"add", f, sized_key("LABEL100", 40), "1", "1"});  // equal but for case
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already present"), std::string::npos);

  r = run({"get", f, sized_key("label105", 45)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, sized_key("Label105", 45) + "\t500\t5\n");
  // A miss still exits with 1 but prints the next greater key; "label105" is a prefix of the
  // 45-byte key, so it sorts just before it.
  r = run({"get", f, "label105"});  // not there: the next greater key is handed back
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, sized_key("Label105", 45) + "\t500\t5\n");
  r = run({"get", f, "zzz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  r = run({"list", f});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  // Splits the output into lines, one per key.
  for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(r.out.substr(p, q - p));
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], sized_key("Label100", 40) + "\t0\t0");
  EXPECT_EQ(lines[39], sized_key("Label139", 79) + "\t3900\t39");

  EXPECT_EQ(run({"del", f, sized_key("LABEL120", 60)}).status, 0);
  // Deleting a key that is already gone gives status 1.
  EXPECT_EQ(run({"del", f, sized_key("LABEL120", 60)}).status, 1);
  r = run({"check", f});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("39 keys"), std::string::npos) << r.out;
  r = run({"dump", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("block 0 (root)"), std::string::npos);
  // Blocks are named by file offset: 0 is the root, 1032 the block after it.
  EXPECT_NE(r.out.find("block 1032:"), std::string::npos);
  EXPECT_NE(r.out.find("free list:"), std::string::npos);
}

TEST_F(BplusTool, DuplicatesNeedTheFlagAndDeleteByRecptr) {
  ASSERT_EQ(run({"create", f, "--dups"}).status, 0);
  for (const char* rp : {"1", "2", "3"}) ASSERT_EQ(run({"add", f, "same", rp, "9", "--dups"}).status, 0);
  EXPECT_EQ(run({"add", f, "SAME", "4", "9"}).status, 1);  // without --dups an equal key is refused
  // Of equal keys, get prints the one added last (recptr 3), and list prints the rest newest
  // first.
  EXPECT_EQ(run({"get", f, "Same", "--dups"}).out, "same\t3\t9\n");
  // With duplicates a delete without a recptr is a usage error (2), and an absent recptr gives 1.
  EXPECT_EQ(run({"del", f, "same", "--dups"}).status, 2);  // which one?
  EXPECT_EQ(run({"del", f, "same", "7", "--dups"}).status, 1);
  EXPECT_EQ(run({"del", f, "same", "3", "--dups"}).status, 0);
  EXPECT_EQ(run({"list", f}).out, "same\t2\t9\nsame\t1\t9\n");
  EXPECT_EQ(run({"check", f}).status, 0);
  // With --unique the checker rejects the stored equal keys with status 1.
  Outcome r = run({"check", f, "--unique"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("equal keys"), std::string::npos) << r.err;
}

TEST_F(BplusTool, ReportsErrorsAndBrokenRules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"get", dir.file("none.idx"), "k"}, 2, "cannot open"},
      {{"create", dir.file("no/dir/x.idx")}, 2, "cannot create"},
      {{"add", f, std::string(100, 'k'), "1", "1"}, 2, "longer than 99"},
      {{"add", f, "k", "1x", "1"}, 2, "32-bit"},
      {{"add", f, "k", "99999999999", "1"}, 2, "32-bit"},
      {{"frob", f}, 2, "usage"},
      {{"list"}, 2, "usage"},
      {{"dump", dir.file("none.idx")}, 2, "cannot open"},
  };
  ASSERT_EQ(run({"create", f}).status, 0);
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
  }
  // A damaged block is named with its rule.
  Bytes file = encode_file(encode_block(0, 1032, {RawEntry{2056, 1, 1, "m"}}), -1, 2);
  // Block 2056 is encoded with an extra 2000, which the checker reports as used outside 0..1012.
  place_block(file, 1032, encode_block(1032, -1, {RawEntry{-1, 1, 1, "a"}}));
  place_block(file, 2056, encode_block(2056, -1, {RawEntry{-1, 1, 1, "z"}}, 2000));
  write_file(f, file);
  Outcome r = run({"check", f});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("block 2056: used outside 0..1012"), std::string::npos) << r.err;
  r = run({"dump", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("used outside"), std::string::npos);
  r = run({"list", f});
  EXPECT_EQ(r.status, 0);
  // The damaged block's "z" is left out of the listing, yet list still succeeds.
  EXPECT_EQ(r.out, "a\t1\t1\nm\t1\t1\n");  // the broken block reads as empty
  write_file(f, Bytes(100, 0));
  r = run({"check", f});
  // Broken rules give 1, a file that is not an index at all gives 2.
  EXPECT_EQ(r.status, 2);  // not an index at all
  EXPECT_NE(r.err.find("is not an index: file: shorter than the 1032-byte header"), std::string::npos) << r.err;
  EXPECT_EQ(run({"dump", f}).status, 2);
}

TEST_F(BplusTool, CreateKeepsAnExistingFileAndTheCommandLineIsChecked) {
  ASSERT_EQ(run({"create", f}).status, 0);
  ASSERT_EQ(run({"add", f, "kept", "1", "2"}).status, 0);
  Bytes before = read_file(f);
  Outcome r = run({"create", f});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  // A refused create must leave the file's bytes unchanged.
  EXPECT_EQ(read_file(f), before);
  EXPECT_EQ(run({"create", f, "--force"}).status, 0);
  // --force replaces the index with an empty one.
  EXPECT_EQ(run({"list", f}).out, "");

  // --help writes usage to standard output, exits 0 and writes nothing to standard error.
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: zv-index create"), std::string::npos);
  EXPECT_EQ(r.err, "");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "no command"},
      {{"frob", f}, "unknown command frob"},
      {{"add", f, "k", "1"}, "add needs FILE KEY RECPTR RECLEN"},
      {{"get", f}, "get needs FILE KEY"},
      {{"list", f, "extra"}, "list needs FILE"},
      {{"add", f, "k", "1", "1", "--force"}, "add does not take --force"},
      {{"list", f, "--frob"}, "unknown option --frob"},
  };
  // Every command-line mistake gives status 2, its message on standard error and nothing on
  // standard output.
  for (const auto& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.err;
  }
}

}  // namespace
