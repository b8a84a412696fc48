// Reads and writes that fail are not swallowed: an index keeps the first
// errno for index_error, writes nothing more once a write failed, and the
// tools that write indexes (zv-index, zv-msg build) exit non-zero naming the
// file and the reason, leaving a good index or library as it was. Real
// faults only: a file-size limit (RLIMIT_FSIZE with SIGXFSZ ignored) in a
// child process, a file cut short under an open index, a missing directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <zivevuva/bplus.h>
#include "bplus_fixture.h"
#include "child.h"
#include "run_tool.h"

using namespace zvtest;
using zv::index_desc;
using zv::index_entry;

namespace {

// 99-byte keys: nine fill the root, the tenth splits it.
index_entry wide(int i, int32_t recptr = 0) {
  char stem[16];
  std::snprintf(stem, sizeof stem, "w%05d", i);
  return make_entry(sized_key(stem, 99), recptr, i);
}

// Runs `body` in a child process under a file-size limit of `limit` bytes
// and returns what it returned (its exit status), or -1 when it died.
int under_limit(long limit, const std::function<int()>& body) {
  const int status = zvtest::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 99;
    return body();
  });
  return status >= 0 && status < 128 ? status : -1;
}

TEST(BplusErrors, AWriteRefusedByTheFileSizeLimitIsKeptAndStopsFurtherWrites) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  // 3 blocks fit under the limit; the index needs many more.
  int r = under_limit(1032 + 3 * 1024, [&] {
    index_desc d;
    if (zv::make_index(f.c_str(), &d, 0) != 1) return 1;
    if (zv::index_error(&d) != 0) return 2;
    for (int i = 0; i < 60; ++i) {
      index_entry e = wide(i);
      if (zv::add_key(&e, &d) != 1) return 3;  // the results stay as documented
    }
    if (zv::close_index(&d) != 1) return 4;
    return zv::index_error(&d) == EFBIG ? 0 : 5;
  });
  EXPECT_EQ(r, 0);
  // Nothing past the limit, and no header pointing past the end of the file.
  EXPECT_LE(file_size(f), 1032 + 3 * 1024);
  zv::index_check_report rep;
  index_desc d;
  ASSERT_EQ(zv::open_index(f.c_str(), &d, 0), 1);
  EXPECT_EQ(zv::index_error(&d), 0);  // a new open starts afresh
  EXPECT_EQ(zv::check_index_top(d.fd, &rep), 1) << rep.detail;
  zv::close_index(&d);
}

TEST(BplusErrors, AFailedAddLeavesTheIndexAsItWas) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  index_desc d;
  ASSERT_EQ(zv::make_index(f.c_str(), &d, 0), 1);
  for (int i = 0; i < 9; ++i) {
    index_entry e = wide(i);
    ASSERT_EQ(zv::add_key(&e, &d), 1);
  }
  zv::close_index(&d);
  Bytes before = read_file(f);
  ASSERT_EQ(before.size(), 1032u);  // a full root, nothing else
  int r = under_limit(1032, [&] {
    index_desc c;
    if (zv::open_index(f.c_str(), &c, 0) != 1) return 1;
    index_entry e = wide(100);
    if (zv::add_key(&e, &c) != 1) return 2;  // splits: the new blocks cannot be written
    zv::close_index(&c);
    return zv::index_error(&c) == EFBIG ? 0 : 3;
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(read_file(f), before);  // not even the header was written
}

TEST(BplusErrors, ReadsPastTheEndAndFailedCreatesAreKept) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  index_desc d;
  ASSERT_EQ(zv::make_index(f.c_str(), &d, 0), 1);
  for (int i = 0; i < 200; ++i) {
    index_entry e = wide(i);
    ASSERT_EQ(zv::add_key(&e, &d), 1);
  }
  zv::close_index(&d);
  ASSERT_EQ(zv::index_error(&d), 0);

  ASSERT_EQ(zv::open_index(f.c_str(), &d, 0), 1);
  ASSERT_EQ(truncate(f.c_str(), 1032 + 2 * 1024), 0);  // cut short by someone else
  for (int i = 0; i < 200; ++i) {
    index_entry e = wide(i);
    zv::find_key(&e, &d);
  }
  EXPECT_EQ(zv::index_error(&d), ENODATA);
  zv::close_index(&d);
  EXPECT_EQ(zv::index_error(&d), ENODATA);  // still there after the close

  EXPECT_EQ(zv::make_index(dir.file("no/such/dir.idx").c_str(), &d, 0), 0);
  EXPECT_EQ(zv::index_error(&d), ENOENT);
  EXPECT_EQ(zv::open_index(dir.file("none.idx").c_str(), &d, 0), 0);
  EXPECT_EQ(zv::index_error(&d), ENOENT);
}

TEST(BplusErrors, IndexesBeyondTheTableShareOneAnswerThatIsNeverAFalseAllClear) {
  TempDir dir;
  std::string good = dir.file("good.idx");
  index_desc d;
  ASSERT_EQ(zv::make_index(good.c_str(), &d, 0), 1);
  zv::close_index(&d);
  std::vector<index_desc> many(70);
  for (auto& x : many) ASSERT_EQ(zv::open_index(good.c_str(), &x, 0), 1);
  // The last one meets a file that is cut short.
  std::string bad = dir.file("bad.idx");
  ASSERT_EQ(zv::make_index(bad.c_str(), &d, 0), 1);
  for (int i = 0; i < 40; ++i) {
    index_entry e = wide(i);
    ASSERT_EQ(zv::add_key(&e, &d), 1);
  }
  zv::close_index(&d);
  index_desc last;
  ASSERT_EQ(zv::open_index(bad.c_str(), &last, 0), 1);
  ASSERT_EQ(truncate(bad.c_str(), 1032), 0);
  for (int i = 0; i < 40; ++i) {
    index_entry e = wide(i);
    zv::find_key(&e, &last);
  }
  EXPECT_EQ(zv::index_error(&last), ENODATA);
  EXPECT_EQ(zv::index_error(&many[0]), 0);
  zv::close_index(&last);
  for (auto& x : many) zv::close_index(&x);
}

// ---- the tools ----

TEST(BplusErrors, ZvIndexReportsWritesRefusedByTheFileSizeLimit) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  Captured r = run_tool_limited("zv-index", {"create", f}, 500);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
  EXPECT_EQ(file_size(f), -1);  // no half-made index left behind

  ASSERT_EQ(run_tool("zv-index", {"create", f}).status, 0);
  for (int i = 0; i < 9; ++i) {
    index_entry e = wide(i);
    ASSERT_EQ(run_tool("zv-index", {"add", f, key_of(e), "1", "1"}).status, 0);
  }
  Bytes before = read_file(f);
  index_entry e = wide(50);
  r = run_tool_limited("zv-index", {"add", f, key_of(e), "1", "1"}, 1032);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
  EXPECT_EQ(read_file(f), before);
  r = run_tool("zv-index", {"add", f, key_of(e), "1", "1"});
  EXPECT_EQ(r.status, 0) << r.err;  // with room it goes in
  EXPECT_EQ(run_tool("zv-index", {"check", f, "--unique"}).status, 0);
}

TEST(BplusErrors, ZvIndexChangesNothingInAFileThatIsNotAnIndex) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* rule;
  };
  Bytes root_used = encode_file(encode_block(0, -1, {RawEntry{-1, 1, 1, "a"}}, 5000), -1, 1);
  Bytes dangling = encode_file(encode_block(0, 9999, {RawEntry{-1, 1, 1, "a"}}), -1, 2);
  Bytes cut = encode_file(encode_block(0, -1, {RawEntry{-1, 1, 1, "a"}}), -1, 1);
  cut.resize(1032 + 100);
  Bytes text(1032 + 1024, 'x');
  const Case cases[] = {
      {"short", Bytes(1000, 0), "shorter than the 1032-byte header"},
      {"root used", root_used, "used outside 0..1012"},
      {"dangling root child", dangling, "child position"},
      {"partial block", cut, "length is not 1032 + n x 1024"},
      {"a text file", text, "used outside"},
  };
  for (const Case& c : cases) {
    std::string f = dir.file("f");
    write_file(f, c.bytes);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", f, "k", "1", "1"}, {"del", f, "a"}, {"get", f, "a"}, {"list", f}, {"check", f}}) {
      Captured r = run_tool("zv-index", args);
      EXPECT_EQ(r.status, 2) << c.name << " " << args[0];
      EXPECT_NE(r.err.find("is not an index"), std::string::npos) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(c.rule), std::string::npos) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name << " " << args[0];
      EXPECT_EQ(read_file(f), c.bytes) << c.name << " " << args[0];
    }
  }
}

// A message-text source of `n` labels with texts of about `len` bytes.
std::string msg_source(int n, size_t len) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "@msg Label" + std::to_string(i) + "\n" + std::string(len, 'a' + i % 26) + "\n";
  return s;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BplusErrors, ZvMsgBuildThatCannotWriteWholeLeavesTheLibraryAsItWas) {
  TempDir dir;
  std::string lib = dir.file("lib");
  std::filesystem::create_directory(lib);
  std::string small = dir.file("small.src"), big = dir.file("big.src");
  std::string text = msg_source(5, 20);
  write_file(small, Bytes(text.begin(), text.end()));
  text = msg_source(3000, 60);
  write_file(big, Bytes(text.begin(), text.end()));
  Captured r = run_tool("zv-msg", {"build", small, lib});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> files = names_in(lib);
  ASSERT_EQ(files.size(), 6u);
  std::vector<Bytes> before;
  for (const auto& n : files) before.push_back(read_file(lib + "/" + n));

  // Limits that stop the build at its first index, in the middle of an
  // index, and at a data file.
  for (long limit : {500L, 20000L, 120000L}) {
    r = run_tool_limited("zv-msg", {"build", big, lib}, limit);
    EXPECT_NE(r.status, 0) << "limit " << limit;
    EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << "limit " << limit << ": " << r.err;
    EXPECT_NE(r.err.find(lib), std::string::npos) << r.err;
    EXPECT_EQ(names_in(lib), files) << "limit " << limit;  // no new file left behind
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(read_file(lib + "/" + files[i]), before[i]) << "limit " << limit << ": " << files[i];
  }
  r = run_tool("zv-msg", {"build", big, lib});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(lib), files);
  r = run_tool("zv-msg", {"check", lib});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
