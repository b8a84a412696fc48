// The cache of unchanged blocks changes no write: for a mixed workload on two
// indexes the stream of writes (file, position, length, bytes, and the
// operation each write happens in) is the same with the cache off, tiny,
// built in and roomy. And what it serves is what the file holds: a reader
// sees another descriptor's written blocks, and a file made again or changed
// by another process is read afresh at the next open.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zivevuva/bplus.h>
#include "bplus_fixture.h"
#include "child.h"

using namespace zvtest;
using zv::index_desc;
using zv::index_entry;

namespace {

// While set, every pwrite of the process is noted here as one line.
std::vector<std::string>* write_log = nullptr;

uint64_t fnv(const void* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
  return h;
}

}  // namespace

// The library's writes pass through here on their way to the C library.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t pos) {
  using fn = ssize_t (*)(int, const void*, size_t, off_t);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pwrite"));
  ssize_t r = real(fd, buf, n, pos);
  if (write_log != nullptr) {
    char line[96];
    std::snprintf(line, sizeof line, "write fd %d at %lld, %zu bytes %016llx -> %zd", fd, static_cast<long long>(pos),
                  n, static_cast<unsigned long long>(fnv(buf, n)), r);
    write_log->push_back(line);
  }
  return r;
}

namespace {

// Adds, deletes, lookups, exact finds and short walks on an index with
// duplicates and one without, closed and opened again now and then; the
// result of every operation goes into the log between the writes.
std::vector<std::string> workload(const TempDir& dir) {
  std::vector<std::string> log;
  std::string name[2] = {dir.file("u.idx"), dir.file("d.idx")};
  index_desc d[2];
  write_log = &log;
  for (int x = 0; x < 2; ++x) EXPECT_EQ(zv::make_index(name[x].c_str(), &d[x], x), 1);
  std::mt19937 rng(4711);
  for (int i = 0; i < 20000; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "%s%04u", rng() % 2 ? "Key" : "kEY", static_cast<unsigned>(rng() % 3000));
    index_entry e = make_entry(sized_key(stem, 5 + rng() % 90, static_cast<char>('a' + rng() % 26)),
                               static_cast<int32_t>(rng() % 4), i);
    int x = rng() % 3 == 0 ? 1 : 0;
    int op = static_cast<int>(rng() % 10), r = 0;
    if (op < 5) {
      r = zv::add_key(&e, &d[x]);
    } else if (op < 8) {
      r = zv::delete_key(&e, &d[x]);
    } else if (op < 9) {
      r = zv::locate_key(&e, &d[x]);
    } else {
      r = zv::find_exact(&e, &d[x]);
      index_entry w;
      for (int s = 0; s < 6; ++s) r += zv::next_key(&w, &d[x]);
    }
    log.push_back("op " + std::to_string(i) + " -> " + std::to_string(r) + " " + key_of(e));
    if (i % 4999 == 4998) {
      zv::close_index(&d[0]);
      EXPECT_EQ(zv::open_index(name[0].c_str(), &d[0], 0), 1);
    }
  }
  for (int x = 0; x < 2; ++x) zv::close_index(&d[x]);
  write_log = nullptr;
  return log;
}

// Runs the workload in a child process, which starts with the cache's and
// the slots' memory as every process does (the bytes of a block past `used`
// are written as they lie in memory), under one cache setting: 0 off, 1
// three blocks, 2 the built-in cache, 3 roomy.
std::vector<std::string> run_in_child(int config) {
  TempDir dir;
  std::string out = dir.file("log");
  const int status = zvtest::run_in_child([&] {
    static unsigned char mem[1 << 23];
    if (config == 0) zv::index_cache_memory(nullptr, 0);
    if (config == 1) zv::index_cache_memory(mem, zv::index_cache_bytes(3));
    if (config == 3) zv::index_cache_memory(mem, sizeof mem);
    std::vector<std::string> log = workload(dir);
    zv::index_cache_info info;
    zv::index_cache_stats(&info);
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "hits %ld\n", info.hits);
    for (const auto& line : log) std::fprintf(f, "%s\n", line.c_str());
    return std::fclose(f) == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "config " << config;
  std::vector<std::string> lines;
  std::FILE* f = std::fopen(out.c_str(), "r");
  if (f == nullptr) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf, std::strcspn(buf, "\n"));
  std::fclose(f);
  return lines;
}

TEST(BplusWrites, TheSameWithTheCacheOffTinyBuiltInAndRoomy) {
  std::vector<std::string> logs[4];
  for (int config = 0; config < 4; ++config) {
    logs[config] = run_in_child(config);
    ASSERT_FALSE(logs[config].empty()) << "config " << config;
    long hits = std::atol(logs[config][0].c_str() + 5);
    if (config == 0) {
      EXPECT_EQ(hits, 0);
    } else {
      EXPECT_GT(hits, 0) << "config " << config;
    }
    logs[config].erase(logs[config].begin());
  }
  size_t writes = 0;
  for (const auto& line : logs[0]) writes += line.rfind("write", 0) == 0;
  ASSERT_GT(writes, 1000u);  // the workload does write back, split and free
  for (int config = 1; config < 4; ++config) {
    ASSERT_EQ(logs[config].size(), logs[0].size()) << "config " << config;
    for (size_t i = 0; i < logs[0].size(); ++i)
      ASSERT_EQ(logs[config][i], logs[0][i]) << "config " << config << ", line " << i;
  }
}

// 99-byte keys: a few keys fill a block, so the index has many blocks soon.
index_entry wide(int i, int32_t recptr = 0) {
  char stem[16];
  std::snprintf(stem, sizeof stem, "w%05d", i);
  return make_entry(sized_key(stem, 99), recptr, i);
}

TEST(BplusWrites, ADescriptorReadsWhatAnotherWroteToTheSameFile) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  index_desc a, b;
  ASSERT_EQ(zv::make_index(f.c_str(), &a, 0), 1);
  for (int i = 0; i < 200; ++i) {
    index_entry e = wide(i, 1);
    ASSERT_EQ(zv::add_key(&e, &a), 1);
  }
  zv::buffer_flush(&a);
  ASSERT_EQ(zv::open_index(f.c_str(), &b, 0), 1);
  index_entry e = wide(150);
  ASSERT_EQ(zv::find_key(&e, &b), 1);  // b now holds that leaf among its cached blocks
  EXPECT_EQ(e.recptr, 1);
  ASSERT_EQ(zv::delete_key(&e, &a), 1);
  e = wide(150, 2);
  ASSERT_EQ(zv::add_key(&e, &a), 1);
  zv::buffer_flush(&a);  // the leaf reaches the file
  for (int i = 0; i < 200; i += 7) {  // other blocks push b's copy of the leaf out of its slots
    index_entry o = wide(i);
    ASSERT_EQ(zv::find_key(&o, &b), 1);
  }
  e = wide(150);
  ASSERT_EQ(zv::find_key(&e, &b), 1);
  EXPECT_EQ(e.recptr, 2);
  zv::close_index(&b);
  zv::close_index(&a);
}

TEST(BplusWrites, ABlockChangedByAnotherProcessIsReadAfreshAtTheNextOpen) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  index_desc d;
  ASSERT_EQ(zv::make_index(f.c_str(), &d, 0), 1);
  for (int i = 0; i < 200; ++i) {
    index_entry e = wide(i, 1);
    ASSERT_EQ(zv::add_key(&e, &d), 1);
  }
  zv::close_index(&d);
  ASSERT_EQ(zv::open_index(f.c_str(), &d, 0), 1);
  for (int i = 0; i < 200; ++i) {  // every block now cached
    index_entry e = wide(i);
    ASSERT_EQ(zv::find_key(&e, &d), 1);
  }
  const int status = zvtest::run_in_child([&] {
    index_desc c;
    if (zv::open_index(f.c_str(), &c, 0) != 1) return 1;
    for (int i = 0; i < 200; ++i) {
      index_entry e = wide(i, 9);
      if (zv::delete_key(&e, &c) != 1 || zv::add_key(&e, &c) != 1) return 2;
    }
    zv::close_index(&c);
    return zv::index_error(&c) == 0 ? 0 : 3;
  });
  ASSERT_EQ(status, 0);
  // Until it is closed, the descriptor may go on seeing the blocks it had
  // (the root, in the descriptor, was always so); after an open it sees all.
  zv::close_index(&d);
  ASSERT_EQ(zv::open_index(f.c_str(), &d, 0), 1);
  for (int i = 0; i < 200; ++i) {
    index_entry e = wide(i);
    ASSERT_EQ(zv::find_key(&e, &d), 1) << i;
    EXPECT_EQ(e.recptr, 9) << i;
  }
  zv::close_index(&d);
}

TEST(BplusWrites, AFileMadeAgainUnderTheSameNameKeepsNoOldBlock) {
  TempDir dir;
  std::string f = dir.file("x.idx");
  index_desc d;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(zv::make_index(f.c_str(), &d, 0), 1);
    for (int i = 0; i < 200; ++i) {
      index_entry e = wide(round * 1000 + i, round);
      ASSERT_EQ(zv::add_key(&e, &d), 1);
    }
    zv::close_index(&d);
    ASSERT_EQ(zv::open_index(f.c_str(), &d, 0), 1);
    for (int i = 0; i < 200; ++i) {
      index_entry e = wide(round * 1000 + i);
      ASSERT_EQ(zv::find_key(&e, &d), 1);
      e = wide((1 - round) * 1000 + i);
      ASSERT_EQ(zv::find_key(&e, &d), 0) << "round " << round << " key " << i;
    }
    zv::close_index(&d);
  }
}

}  // namespace
