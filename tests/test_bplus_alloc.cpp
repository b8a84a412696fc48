// The index allocates nothing from the heap: not to make, open, change,
// search, walk, check or close an index, whatever memory its cache of
// unchanged blocks has (built in, the caller's, too small, none).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include <zivevuva/bplus.h>
#include "bplus_fixture.h"

using namespace zvtest;

namespace {

// Runs each index operation inside an AllocCounter scope and expects a count of 0. Every counted
// call also adds its result to a tally, so a call that failed quietly shows up too.
TEST(BplusAlloc, EveryPathRunsWithoutTheHeap) {
  ZV_REQUIRE_ALLOC_COUNTING();
  TempDir dir;
  std::string a = dir.file("a.idx"), b = dir.file("b.idx");
  std::vector<zv::index_entry> entries;
  for (int i = 0; i < 2000; ++i)
    entries.push_back(make_entry(sized_key(numbered("k", (i * 7919) % 2000), 5 + (i * 37) % 95), i, i));
  zv::index_entry miss = make_entry("not there"), out;
  zv::index_check_report rep;
  int results = 0;
  long allocations = -1;
  {
    AllocCounter counter;
    zv::index_desc da, db;
    results += zv::make_index(a.c_str(), &da, 0);
    results += zv::make_index(b.c_str(), &db, 1);
    for (auto& e : entries) {
      zv::index_entry x = e;
      results += zv::add_key(&x, &da);
      x = e;
      results += zv::add_key(&x, &db);
    }
    zv::close_index(&da);
    results += zv::open_index(a.c_str(), &da, 0);
    for (auto& e : entries) {
      zv::index_entry x = e;
      results += zv::find_key(&x, &da);
      x = e;
      results += zv::locate_key(&x, &db);
      x = e;
      results += zv::find_exact(&x, &db);
    }
    // The miss, first_key and last_key only move the cursor; their results are left out of the
    // tally.
    zv::locate_key(&miss, &da);
    zv::first_key(&da);
    while (zv::next_key(&out, &da) == 1) ++results;
    zv::last_key(&db);
    while (zv::prev_key(&out, &db) == 1) ++results;
    for (auto& e : entries) {
      zv::index_entry x = e;
      results += zv::delete_key(&x, &da);
    }
    zv::buffer_flush(&db);
    results += zv::check_index_fd(db.fd, 1, &rep);
    zv::close_index(&da);
    zv::close_index(&db);
    results += zv::check_index(a.c_str(), 0, &rep);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  // The tally counts two makes, 4000 adds, one open, 6000 lookups, two walks of 2000 keys each,
  // 2000 deletes and two checks. It adds up only if every counted call returned 1.
  EXPECT_EQ(results, 2 + 4000 + 1 + 6000 + 4000 + 2000 + 1 + 1);
}

TEST(BplusAlloc, TheCacheOfUnchangedBlocksRunsWithoutTheHeapInEverySize) {
  ZV_REQUIRE_ALLOC_COUNTING();
  TempDir dir;
  std::string a = dir.file("a.idx");
  std::vector<zv::index_entry> entries;
  for (int i = 0; i < 1500; ++i)
    entries.push_back(make_entry(sized_key(numbered("k", (i * 7919) % 1500), 5 + (i * 37) % 95), i, i));
  // Static, so the 2 MiB buffer does not sit on the stack.
  static unsigned char mem[1 << 21];
  // There are three cache setups: the whole 2 MiB buffer, exactly index_cache_bytes(3) of it, and
  // 0 bytes, for which a null pointer is passed.
  size_t sizes[] = {sizeof mem, zv::index_cache_bytes(3), 0};
  int results = 0;
  long allocations = -1, hits = 0, errors = 0;
  {
    AllocCounter counter;
    for (size_t bytes : sizes) {
      zv::index_cache_memory(bytes ? mem : nullptr, bytes);
      zv::index_desc d;
      results += zv::make_index(a.c_str(), &d, 0);
      for (auto& e : entries) {
        zv::index_entry x = e;
        results += zv::add_key(&x, &d);
      }
      for (int round = 0; round < 2; ++round)
        for (auto& e : entries) {
          zv::index_entry x = e;
          results += zv::find_key(&x, &d);
        }
      for (size_t i = 0; i < entries.size(); i += 2) {
        zv::index_entry x = entries[i];
        results += zv::delete_key(&x, &d);
      }
      zv::close_index(&d);
      errors += zv::index_error(&d);
      zv::index_cache_info info;
      zv::index_cache_stats(&info);
      hits += info.hits;
    }
    // The default cache is restored inside the counted scope, so restoring it must not allocate
    // either.
    zv::index_cache_default();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  // Each of the three sizes adds one make, 1500 adds, two rounds of 1500 finds and 750 deletes of
  // every other key.
  EXPECT_EQ(results, 3 * (1 + 1500 + 3000 + 750));
  EXPECT_GT(hits, 0);
  EXPECT_EQ(errors, 0);
}

}  // namespace
