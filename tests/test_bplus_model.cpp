// Random operations on two indexes at once (one with duplicates, one
// without) checked against an in-memory model: contents, results, handed-back
// entries and cursor moves, with the structural checker after changes and a
// close and reopen at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zivevuva/bplus.h>
#include "bplus_fixture.h"

using namespace zvtest;
using zv::index_desc;
using zv::index_entry;

namespace {

// Lowers only the ASCII letters A to Z by adding 32; every other byte keeps its value, so '['
// (0x5B) and '@' (0x40) order before every letter, and '`' (0x60) orders before 'a' (0x61).
int fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + 32 : u;
}

// Case-insensitive order, written independently of the library.
int mcmp(const std::string& a, const std::string& b) {
  // Compares folded bytes over the shared length first; when those agree, the shorter key comes
  // first, so mcmp("Msg", "msgA") is -1 and mcmp("MSG", "msg") is 0.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = fold(a[i]), cb = fold(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct MEntry {
  std::string key;
  int32_t recptr;
  int32_t reclen;  // unique per entry: tells entries apart
};

// The library's cursor is either on entry i (next gives i+1, prev i-1) or
// in the gap after entry i (next gives i+1, prev i). Where the Parts leave
// the exact shape to the tree, the model keeps every possibility and
// narrows them down by what next_key or prev_key return.
struct Cand {
  // With gap true the cursor sits after entry i; i may be -1 (before the first entry) or n() (past
  // the last).
  bool gap;
  int i;
};

// v stays sorted by mcmp; new keys go in at lower(), so among equal keys the one added last comes
// first.
struct Model {
  bool dups = false;
  std::vector<MEntry> v;
  // Starts before entry 0, so the first next_key is expected to hand back entry 0.
  std::vector<Cand> cur{{false, -1}};

  int n() const { return static_cast<int>(v.size()); }
  // A linear scan for the first entry not below k; it gives n() when every key is smaller, or when
  // v is empty.
  int lower(const std::string& k) const {
    int i = 0;
    while (i < n() && mcmp(v[i].key, k) < 0) ++i;
    return i;
  }
  void on(int i) { cur = {{false, i}}; }
  void around(int i) { cur = {{false, i}, {true, i}}; }  // on i or just after it
};

// One generator drives both indexes, so a seed replays the same run; m[x], d[x] and file[x] belong
// together, and x == 1 is the index with duplicates.
struct Harness {
  std::mt19937 rng;
  Model m[2];
  index_desc d[2];
  std::string file[2];
  // Each added entry gets a fresh reclen counting up from 1, which is what index_of uses to tell
  // entries apart.
  int32_t next_reclen = 1;
  int check_every;
  // Counts changes on both indexes together, so with check_every 101 the check lands on whichever
  // index made the 101st change.
  int changes = 0;

  Harness(unsigned seed, const TempDir& dir, int every) : rng(seed), check_every(every) {
    for (int x = 0; x < 2; ++x) {
      m[x].dups = x == 1;
      file[x] = dir.file(x ? "dups.idx" : "uniq.idx");
      // The third argument is x, the same flag as m[x].dups.
      EXPECT_EQ(zv::make_index(file[x].c_str(), &d[x], x), 1);
    }
  }

  // n must be positive.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  std::string random_key(int x) {
    const Model& mm = m[x];
    // Reuses an existing key 35% of the time with duplicates and 20% without, so the equal-key
    // paths of add and find get exercised.
    if (!mm.v.empty() && pick(100) < (mm.dups ? 35 : 20)) {
      // an existing key, its letters' case shuffled
      std::string k = mm.v[pick(mm.n())].key;
      for (auto& c : k)
        if (std::isalpha(static_cast<unsigned char>(c)) && pick(2)) c = static_cast<char>(c ^ 0x20);
      return k;
    }
    static const char* stems[] = {"", "msg", "Msg", "MSG_", "menu.", "MeNu.", "z", "help", "HELP_TOPIC_"};
    static const char alphabet[] = "aAbBcCmMzZ_-.09@[`{~";
    std::string k = stems[pick(9)];
    // 70% of lengths are 1..20 and the rest 1..99; the stem counts toward the length, so
    // "HELP_TOPIC_" with len 5 is cut to "HELP_".
    size_t len = 1 + static_cast<size_t>(pick(100) < 70 ? pick(20) : pick(99));
    while (k.size() < len) k.push_back(alphabet[pick(sizeof alphabet - 1)]);
    // The final length is exactly len, capped at 99, and is never 0.
    k.resize(std::min<size_t>(std::max<size_t>(len, 1), 99));
    return k;
  }

  // Compares what next_key/prev_key returned with what the model allows.
  void step(int x, bool forward) {
    Model& mm = m[x];
    // The -77 values let a -2 result be checked to have left the entry alone.
    index_entry e = make_entry("untouched", -77, -77);
    int r = forward ? zv::next_key(&e, &d[x]) : zv::prev_key(&e, &d[x]);
    std::vector<int> expect;
    for (const Cand& c : mm.cur) {
      // From on i or the gap after i, next gives i+1; prev gives i-1 from on i but i from the gap;
      // any index outside 0..n()-1 is recorded as -1, the end.
      int j = forward ? c.i + 1 : (c.gap ? c.i : c.i - 1);
      expect.push_back(j < 0 || j >= mm.n() ? -1 : j);
    }
    if (r == -2) {
      ASSERT_NE(std::find(expect.begin(), expect.end(), -1), expect.end()) << "unexpected end";
      EXPECT_EQ(e.recptr, -77);
      // After running off an end the cursor is past it, so stepping the other way returns the last
      // or first entry.
      forward ? mm.on(mm.n()) : mm.on(-1);
      return;
    }
    ASSERT_EQ(r, 1);
    int j = index_of(mm, e);
    ASSERT_GE(j, 0) << "handed back an entry the model lacks: " << key_of(e);
    ASSERT_NE(std::find(expect.begin(), expect.end(), j), expect.end())
        << (forward ? "next" : "prev") << " gave entry " << j << " " << key_of(e);
    // A returned entry fixes the position, so the candidate set collapses to it.
    mm.on(j);
  }

  // Finds the entry by its unique reclen, then also requires the same key bytes (case counts) and
  // recptr, else -1.
  static int index_of(const Model& mm, const index_entry& e) {
    for (int i = 0; i < mm.n(); ++i)
      if (mm.v[i].reclen == e.reclen) return mm.v[i].key == key_of(e) && mm.v[i].recptr == e.recptr ? i : -1;
    return -1;
  }

  void check(int x) {
    zv::buffer_flush(&d[x]);
    zv::index_check_report rep;
    ASSERT_EQ(zv::check_index_fd(d[x].fd, m[x].dups, &rep), 1) << rep.detail;
    // Both the key count and the tree height must agree with the model and the open header.
    ASSERT_EQ(rep.keys, m[x].n());
    ASSERT_EQ(rep.levels, d[x].header.levels);
  }

  void changed(int x) {
    if (++changes % check_every == 0) check(x);
  }

  void op(int x, int phase) {
    Model& mm = m[x];
    int w = pick(100);
    // Add/delete shares go 55/10, 25/25, 10/45 by phase, so the tree grows first and then shrinks;
    // the rest is 8 finds, 8 locates, 6 find_exact, 2 first_key, 2 last_key, then cursor steps
    // (9%, 24%, 19%).
    int add_share = phase == 0 ? 55 : (phase == 1 ? 25 : 10);
    int del_share = phase == 0 ? 10 : (phase == 1 ? 25 : 45);
    if (w < add_share) {
      std::string k = random_key(x);
      // Only recptrs 0..3, so duplicates often share a recptr.
      int32_t rp = pick(4);
      index_entry e = make_entry(k, rp, next_reclen);
      // A successful add_key has to set childptr to -1.
      e.childptr = 12345;
      int lb = mm.lower(k);
      bool eq = lb < mm.n() && mcmp(mm.v[lb].key, k) == 0;
      int r = zv::add_key(&e, &d[x]);
      // Without duplicates a case-insensitively equal key is refused with 0 and the cursor rests
      // around it.
      if (eq && !mm.dups) {
        ASSERT_EQ(r, 0) << k;
        mm.around(lb);
        return;
      }
      ASSERT_EQ(r, 1) << k;
      EXPECT_EQ(e.childptr, -1);
      mm.v.insert(mm.v.begin() + lb, MEntry{k, rp, next_reclen++});
      if (mm.dups)
        mm.cur = {{false, lb}, {false, lb - 1}, {true, lb - 1}};
      else
        mm.around(lb);
      changed(x);
    } else if (w < add_share + del_share) {
      if (mm.v.empty()) return;
      MEntry t = mm.v[pick(mm.n())];
      std::string k = t.key;
      // Upper-casing the key checks that deletion matches without regard to case.
      if (pick(2)) std::transform(k.begin(), k.end(), k.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      int32_t rp = mm.dups && pick(5) == 0 ? 9 : t.recptr;  // sometimes a recptr that is not there
      index_entry e = make_entry(k, rp, -1);
      int lb = mm.lower(k);
      int victim = -1;
      // Without duplicates the first equal key is deleted; with them, the first equal key with
      // recptr rp.
      for (int j = lb; j < mm.n() && mcmp(mm.v[j].key, k) == 0; ++j)
        if (!mm.dups || mm.v[j].recptr == rp) {
          victim = j;
          break;
        }
      int r = zv::delete_key(&e, &d[x]);
      if (victim < 0) {
        ASSERT_EQ(r, 0) << k;
        int j = lb;
        while (j < mm.n() && mcmp(mm.v[j].key, k) == 0) ++j;
        mm.on(j);  // find_exact walked over the equal keys
        return;
      }
      ASSERT_EQ(r, 1) << k;
      mm.v.erase(mm.v.begin() + victim);
      // The cursor is on, or just after, the entry before the first remaining key not below k.
      mm.around(mm.lower(k) - 1);
      changed(x);
    } else if (w < add_share + del_share + 8) {
      std::string k = random_key(x);
      index_entry e = make_entry(k, 5, 6);
      int lb = mm.lower(k);
      bool eq = lb < mm.n() && mcmp(mm.v[lb].key, k) == 0;
      int r = zv::find_key(&e, &d[x]);
      ASSERT_EQ(r, eq ? 1 : 0) << k;
      if (eq) {
        // A hit hands back the first of the equal keys; a miss leaves the key as given.
        EXPECT_EQ(index_of(mm, e), lb);
        mm.on(lb);
      } else {
        EXPECT_EQ(key_of(e), k);
        mm.around(lb - 1);
      }
    } else if (w < add_share + del_share + 16) {
      std::string k = random_key(x);
      index_entry e = make_entry(k, 5, -55);
      int lb = mm.lower(k);
      bool eq = lb < mm.n() && mcmp(mm.v[lb].key, k) == 0;
      int r = zv::locate_key(&e, &d[x]);
      // When every key is smaller locate_key gives -2 and leaves reclen at -55; otherwise it hands
      // back the first key not below k, with 1 only when that key is equal.
      if (lb == mm.n()) {
        ASSERT_EQ(r, -2);
        EXPECT_EQ(e.reclen, -55);
        mm.on(mm.n());
      } else {
        ASSERT_EQ(r, eq ? 1 : 0) << k;
        EXPECT_EQ(index_of(mm, e), lb);
        mm.on(lb);
      }
    } else if (w < add_share + del_share + 22) {
      if (mm.v.empty()) return;
      const MEntry& t = mm.v[pick(mm.n())];
      // Two times in three the entry's own recptr; otherwise 0..4, which may not be present.
      int32_t rp = pick(3) ? t.recptr : pick(5);
      index_entry e = make_entry(t.key, rp, -55);
      index_entry before = e;
      int lb = mm.lower(t.key);
      int r = zv::find_exact(&e, &d[x]);
      if (!mm.dups) {
        // Without duplicates the recptr is not compared, and the entry comes back byte for byte as
        // it was given.
        ASSERT_EQ(r, 1);
        EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
        mm.on(lb);
        return;
      }
      int j = lb;
      while (j < mm.n() && mcmp(mm.v[j].key, t.key) == 0 && mm.v[j].recptr != rp) ++j;
      bool hit = j < mm.n() && mcmp(mm.v[j].key, t.key) == 0;
      ASSERT_EQ(r, hit ? 1 : 0);
      if (hit) {
        EXPECT_EQ(index_of(mm, e), j);
      }
      mm.on(j);
    } else if (w < add_share + del_share + 24) {
      zv::first_key(&d[x]);
      mm.on(-1);
    } else if (w < add_share + del_share + 26) {
      zv::last_key(&d[x]);
      mm.on(mm.n());
    } else {
      int runs = 1 + pick(6);
      bool fwd = pick(2);
      for (int s = 0; s < runs; ++s) {
        step(x, fwd);
        // A fatal ASSERT inside step only leaves step, so the run has to stop here.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }

  void finish() {
    for (int x = 0; x < 2; ++x) {
      zv::close_index(&d[x]);
      zv::index_check_report rep;
      ASSERT_EQ(zv::check_index(file[x].c_str(), m[x].dups, &rep), 1) << rep.detail;
      // Reopening from the file checks that everything was written out, not just held in memory.
      ASSERT_EQ(zv::open_index(file[x].c_str(), &d[x], x), 1);
      index_entry e;
      for (int i = 0; i < m[x].n(); ++i) {
        ASSERT_EQ(zv::next_key(&e, &d[x]), 1) << i;
        ASSERT_EQ(index_of(m[x], e), i);
      }
      // After -2 the cursor is past the end, so the backward walk begins with the last entry.
      EXPECT_EQ(zv::next_key(&e, &d[x]), -2);
      for (int i = m[x].n() - 1; i >= 0; --i) {
        ASSERT_EQ(zv::prev_key(&e, &d[x]), 1);
        ASSERT_EQ(index_of(m[x], e), i);
      }
      zv::close_index(&d[x]);
    }
  }
};

struct ModelRun {
  unsigned seed;
  int steps;
  int check_every;
};

void PrintTo(const ModelRun& r, std::ostream* os) {
  *os << "seed " << r.seed << ", " << r.steps << " steps, check every " << r.check_every;
}

class BplusModel : public ::testing::TestWithParam<ModelRun> {};

TEST_P(BplusModel, AgreesWithTheModel) {
  TempDir dir;
  Harness h(GetParam().seed, dir, GetParam().check_every);
  int steps = GetParam().steps;
  int max_levels = 0;
  for (int s = 0; s < steps; ++s) {
    // Half the steps in phase 0, then a quarter each: with 6000 steps, 0..2999, 3000..4499 and
    // 4500..5999.
    int phase = s < steps / 2 ? 0 : (s < steps * 3 / 4 ? 1 : 2);
    int x = h.pick(2);
    h.op(x, phase);
    ASSERT_FALSE(HasFatalFailure()) << "step " << s << " on index " << x;
    max_levels = std::max(max_levels, h.d[x].header.levels);
  }
  EXPECT_GE(max_levels, 3);  // the run did reach interior levels
  for (int x = 0; x < 2; ++x) h.check(x);
  h.finish();
}

// The same runs with the cache of unchanged blocks off, so small that it
// pushes blocks out (and meets blocks held by the four slots) all the time,
// and large enough for both indexes whole.
struct CacheRun {
  unsigned seed;
  int32_t blocks;  // 0: off
  const char* name;
};

void PrintTo(const CacheRun& r, std::ostream* os) { *os << "seed " << r.seed << ", cache " << r.name; }

class BplusModelCache : public ::testing::TestWithParam<CacheRun> {
 protected:
  std::vector<unsigned char> mem;
  void SetUp() override {
    // One byte over what index_cache_bytes asks for; with blocks 0 a size of 0 is passed, and
    // index_cache_memory must answer with the block count.
    mem.assign(zv::index_cache_bytes(GetParam().blocks) + 1, 0);
    ASSERT_EQ(zv::index_cache_memory(mem.data(), GetParam().blocks ? mem.size() : 0), GetParam().blocks);
  }
  // Puts back the default cache so later tests do not use this fixture's freed buffer.
  void TearDown() override { zv::index_cache_default(); }
};

TEST_P(BplusModelCache, AgreesWithTheModel) {
  TempDir dir;
  Harness h(GetParam().seed, dir, 37);
  for (int s = 0; s < 12000; ++s) {
    int phase = s < 6000 ? 0 : (s < 9000 ? 1 : 2);
    int x = h.pick(2);
    h.op(x, phase);
    ASSERT_FALSE(HasFatalFailure()) << "step " << s << " on index " << x;
  }
  for (int x = 0; x < 2; ++x) h.check(x);
  h.finish();
  zv::index_cache_info info;
  zv::index_cache_stats(&info);
  // An active cache has to serve some hits, and when it is off nothing goes through it.
  if (GetParam().blocks > 0) {
    EXPECT_GT(info.hits, 0);
  } else {
    EXPECT_EQ(info.hits + info.fills, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, BplusModelCache,
                         ::testing::Values(CacheRun{11, 0, "off"}, CacheRun{12, 3, "three"}, CacheRun{13, 7, "seven"},
                                           CacheRun{14, 4096, "roomy"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Seeds, BplusModel,
                         ::testing::Values(ModelRun{1, 6000, 1}, ModelRun{2, 6000, 1}, ModelRun{3, 6000, 1},
                                           ModelRun{4, 24000, 101}, ModelRun{5, 24000, 101}),
                         [](const auto& info) {
                           return "seed" + std::to_string(info.param.seed) + "_check" +
                                  std::to_string(info.param.check_every);
                         });

}  // namespace
