// The word wrapper allocates nothing; and the allocation counter that shows
// it really sees allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "alloc_counter.h"
#include <zivevuva/wrap.h>

namespace {

// Keeps the compiler from removing an allocation whose result is unused.
void* volatile g_sink = nullptr;

// Valgrind replaces the allocation functions wholesale, counter and all.
bool under_valgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

// The baseline goes in steps[0], and each later step must be above the one before it, so each of
// the eight allocation kinds has to raise the count at least once.
TEST(AllocCounter, SeesEveryKindOfAllocation) {
  // The LD_PRELOAD check is taken as the sign of valgrind. In that case the counter cannot see
  // allocations, so the test is skipped rather than failed.
  if (under_valgrind()) GTEST_SKIP() << "valgrind owns the allocator";
  EXPECT_TRUE(zvtest::AllocCounter::available());
  long steps[9] = {};
  {
    zvtest::AllocCounter counter;
    steps[0] = counter.count();
    // Storing each result in the volatile g_sink keeps the allocation from being optimized away.
    // Freeing at once keeps the heap unchanged between steps.
    g_sink = std::malloc(24);
    std::free(g_sink);
    steps[1] = counter.count();
    g_sink = std::calloc(3, 8);
    std::free(g_sink);
    steps[2] = counter.count();
    g_sink = std::realloc(nullptr, 40);
    std::free(g_sink);
    steps[3] = counter.count();
    g_sink = ::operator new(32);
    ::operator delete(g_sink);
    steps[4] = counter.count();
    g_sink = ::operator new[](32);
    ::operator delete[](g_sink);
    steps[5] = counter.count();
    g_sink = ::operator new(64, std::align_val_t{64});
    ::operator delete(g_sink, std::align_val_t{64});
    steps[6] = counter.count();
    // strdup allocates inside the C library rather than in this file, so this step shows that the
    // counter also catches allocations made outside the test's own code.
    g_sink = ::strdup("allocated inside the C library");
    std::free(g_sink);
    steps[7] = counter.count();
    {
      // 100 characters exceed the inline buffer of common std::string implementations, so the
      // characters need a heap block besides the string object itself.
      auto text = std::make_unique<std::string>(100, 'x');
      g_sink = text.get();
    }
    steps[8] = counter.count();
  }
  const char* what[] = {"malloc", "calloc", "realloc", "operator new", "operator new[]",
                        "aligned operator new", "strdup", "a std::string"};
  // EXPECT_GT only asks that each step raised the count, whatever number of allocations a call
  // makes. A failure names the kind through what[i - 1]; for example, i = 3 reports "realloc".
  for (int i = 1; i < 9; ++i) EXPECT_GT(steps[i], steps[i - 1]) << what[i - 1] << " not counted";
}

// An inner counter must not hide allocations from the outer counter that encloses it.
TEST(AllocCounter, NestedScopesCountTheSameAllocations) {
  ZV_REQUIRE_ALLOC_COUNTING();
  long outer_count = 0;
  long inner_count = 0;
  {
    zvtest::AllocCounter outer;
    {
      zvtest::AllocCounter inner;
      g_sink = std::malloc(8);
      std::free(g_sink);
      inner_count = inner.count();
    }
    g_sink = std::malloc(8);
    std::free(g_sink);
    outer_count = outer.count();
  }
  EXPECT_GE(inner_count, 1);
  // The outer counter saw the inner malloc and the second one. GE rather than EQ allows for other
  // allocations being counted too.
  EXPECT_GE(outer_count, inner_count + 1);
}

TEST(WrapAllocations, NoneWhileCuttingText) {
  ZV_REQUIRE_ALLOC_COUNTING();
  // Everything the wrapper meets: words, long words, blanks, line feeds,
  // carriage returns, complete, cut and unterminated sequences, bytes 128-255.
  std::string text;
  // Over 40 rounds, i % 8 changes the colour digit and the long word grows from 20 to 59 'w'
  // bytes. Widths from 10 to 250 therefore meet words that both fit and overflow a line.
  for (int i = 0; i < 40; ++i) {
    text += "the quick brown fox \x1b[1;3" + std::to_string(i % 8) + "mjumps\x1b[0m over\n the ";
    text += std::string(static_cast<std::size_t>(20 + i), 'w');
    text += " lazy \xe9\xe8\xff dog\r\n\x1b[12\r  \t";
  }
  text += "\x1b[1;2";  // unterminated at the end
  // dst is static and text is built before the counter opens, so neither the input nor the output
  // buffer adds to the count.
  static char dst[260];
  // The volatile total makes every wrap call's return value count, so no call can be dropped.
  volatile long total = 0;

  long allocations = -1;
  {
    zvtest::AllocCounter counter;
    // 6 widths × 3 max_bytes × 2 keep × 2 parse = 72 settings, each running both wrap and
    // wrap_portable over the whole text.
    for (int width : {10, 30, 35, 80, 128, 250})
      for (int max_bytes : {1, 5, 250})
        for (int keep = 0; keep <= 1; ++keep)
          for (int parse = 0; parse <= 1; ++parse) {
            // Each call moves p forward through its out-parameter, and the loop ends at the
            // terminating NUL. p is reset before the portable pass.
            const char* p = text.c_str();
            while (*p != '\0') total = total + zv::wrap(p, dst, width, &p, keep, 10, max_bytes, parse);
            p = text.c_str();
            while (*p != '\0') total = total + zv::wrap_portable(p, dst, width, &p, keep, 10, max_bytes, parse);
          }
    // A null source with a null out-pointer is included, so that path is held to zero allocations
    // as well.
    total = total + zv::wrap(nullptr, dst, 80, nullptr, 1, 0, 250, 1);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0);
  // A positive total shows that the calls produced results, so zero allocations does not come from
  // doing no work.
  EXPECT_GT(total, 0);
}

}  // namespace
