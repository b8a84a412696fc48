// Searching a block: blocks that passed their checks are searched by halving
// over four folded letters per key and compared eight letters at a time;
// other blocks are walked byte by byte. Both must answer exactly as the key
// order (strcasecmp in the POSIX locale) says, for keys that share long
// beginnings, tie on four letters, end inside those letters, and hold bytes
// next to the letters ('@', '[', '`', '{') or above 0x7F.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <zivevuva/bplus.h>
#include "bplus_fixture.h"

using namespace zvtest;

namespace {

unsigned char folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The key order, written out byte by byte.
int order(const std::string& a, const std::string& b) {
  for (size_t i = 0;; ++i) {
    unsigned char x = i < a.size() ? folded(static_cast<unsigned char>(a[i])) : 0;
    unsigned char y = i < b.size() ? folded(static_cast<unsigned char>(b[i])) : 0;
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

struct Keys {
  std::vector<std::string> stored;   // in key order, no two equal
  std::vector<std::string> queries;  // stored keys in other cases and keys near them
};

Keys make_keys(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const unsigned char bytes[] = {'a', 'A', 'm', 'M', 'z', 'Z', '@', '[', '`', '{', '0', '_',
                                        0x80, 0xC1, 0xE1, 0xFF, 0x7F, 0x41, 0x5A, 0x61};
  static const char* const stems[] = {"",
                                      "p",
                                      "Prompt_",
                                      "SHARED_BEGINNING_OF_A_GOOD_MANY_KEYS_",
                                      "shared_beginning_of_a_good_many_keys_and_more_of_it_",
                                      "\xE1\xC1@[",
                                      "menu.item."};
  std::vector<std::string> all;
  for (int i = 0; i < 6000; ++i) {
    std::string k = stems[pick(std::size(stems))];
    size_t extra = pick(100) < 60 ? pick(6) : pick(30);
    for (size_t j = 0; j < extra; ++j) k.push_back(static_cast<char>(bytes[pick(sizeof bytes)]));
    if (k.empty()) k.push_back('x');
    if (k.size() > 99) k.resize(99);
    all.push_back(k);
  }
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return order(a, b) < 0; });
  Keys keys;
  for (auto& k : all)
    if (keys.stored.empty() || order(keys.stored.back(), k) != 0) keys.stored.push_back(k);
  for (auto k : keys.stored) {
    for (auto& c : k)
      if (std::isalpha(static_cast<unsigned char>(c)) && pick(2)) c = static_cast<char>(c ^ 0x20);
    keys.queries.push_back(k);
    std::string shorter = k.substr(0, k.size() - 1), longer = k + static_cast<char>(bytes[pick(sizeof bytes)]);
    std::string bumped = k;
    bumped.back() = static_cast<char>(static_cast<unsigned char>(bumped.back()) + (pick(2) ? 1 : -1));
    for (auto* q : {&shorter, &longer, &bumped})
      if (!q->empty() && q->size() <= 99 && q->find('\0') == std::string::npos) keys.queries.push_back(*q);
  }
  keys.queries.push_back("");
  keys.queries.push_back(std::string(99, '\xFF'));
  return keys;
}

// What the model says for one query: result of locate_key and the key it
// hands back (the equal key, else the smallest greater one).
struct Answer {
  int located;
  std::string key;
};

Answer expected(const Keys& keys, const std::string& q) {
  auto it = std::lower_bound(keys.stored.begin(), keys.stored.end(), q,
                             [](const std::string& a, const std::string& b) { return order(a, b) < 0; });
  if (it == keys.stored.end()) return {-2, ""};
  return {order(*it, q) == 0 ? 1 : 0, *it};
}

class BplusSearch : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { zv::index_cache_default(); }
  TempDir dir;
};

// Every lookup answers as the key order does, with the cache of unchanged
// blocks on (blocks searched by halving) and off (blocks walked), on a fresh
// index and after it was closed and opened again.
TEST_P(BplusSearch, LookupsAnswerAsTheKeyOrderSays) {
  static std::vector<unsigned char> roomy(zv::index_cache_bytes(2048));
  if (GetParam() == 0)
    zv::index_cache_memory(nullptr, 0);
  else
    zv::index_cache_memory(roomy.data(), roomy.size());
  Keys keys = make_keys(7 + static_cast<unsigned>(GetParam()));
  std::string name = dir.file("s.idx");
  zv::index_desc d;
  ASSERT_EQ(zv::make_index(name.c_str(), &d, 0), 1);
  std::vector<std::string> shuffled = keys.stored;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  for (size_t i = 0; i < shuffled.size(); ++i) {
    zv::index_entry e = make_entry(shuffled[i], static_cast<int32_t>(i), static_cast<int32_t>(shuffled[i].size()));
    ASSERT_EQ(zv::add_key(&e, &d), 1) << shuffled[i];
  }
  EXPECT_GE(d.header.levels, 3);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      zv::close_index(&d);
      ASSERT_EQ(zv::open_index(name.c_str(), &d, 0), 1);
    }
    int wrong = 0;
    for (const std::string& q : keys.queries) {
      Answer want = expected(keys, q);
      zv::index_entry e = make_entry(q);
      int found = zv::find_key(&e, &d);
      zv::index_entry l = make_entry(q);
      int located = zv::locate_key(&l, &d);
      bool ok = found == (want.located == 1 ? 1 : 0) && (found == 0 || key_of(e) == want.key) &&
                located == want.located && (located == -2 || key_of(l) == want.key);
      if (!ok && ++wrong <= 5)
        ADD_FAILURE() << "pass " << pass << " query of " << q.size() << " bytes: find " << found << " locate "
                      << located << " '" << key_of(l) << "', expected " << want.located << " '" << want.key << "'";
    }
    EXPECT_EQ(wrong, 0) << "pass " << pass;
  }
  zv::close_index(&d);
}

INSTANTIATE_TEST_SUITE_P(CacheOffAndOn, BplusSearch, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 0 ? std::string("CacheOff") : "CacheOn" + std::to_string(p.param);
                         });

}  // namespace
