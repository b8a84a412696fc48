// Throughput of the word wrapper over 1 MB of mixed door output at width 80,
// beside a plain byte-copy loop over the same text as the floor. Prints the
// ratio of the two at the end, with the goal of at least 0.5. The same text
// without its escape sequences is measured too, for comparison only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <zivevuva/wrap.h>

namespace {

constexpr std::size_t kTextBytes = 1u << 20;
constexpr int kWidth = 80;
constexpr int kByteLimit = 250;  // what line output passes

// Deterministic mixed text: paragraphs of words, some in ANSI colours (one
// word in six, so an escape sequence about every 30 bytes), lines ended by
// CR LF or running on for hundreds of characters, the odd long word.
std::string make_text(bool colours) {
  {
    std::uint32_t state = 2463534242u;
    const auto next = [&](std::uint32_t n) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state % n;
    };
    std::string t;
    t.reserve(kTextBytes + 2048);
    std::size_t line = 0;
    std::size_t line_target = 60;
    while (t.size() < kTextBytes) {
      const bool colour = next(6) == 0 && colours;
      if (colour) t += "\x1b[1;3" + std::to_string(1 + next(7)) + "m";
      const std::size_t len = next(40) == 0 ? 35 + next(30) : 2 + next(9);
      for (std::size_t i = 0; i < len; ++i) t += static_cast<char>('a' + next(26));
      if (colour) t += "\x1b[0m";
      line += len + 1;
      if (line >= line_target) {
        t += "\r\n";
        line = 0;
        // Most lines fit a screen; one in eight runs on and must be wrapped.
        line_target = next(8) == 0 ? 200 + next(800) : 30 + next(45);
      } else {
        t += ' ';
      }
    }
    t.resize(kTextBytes);
    return t;
  }
}
const std::string& mixed_text() {
  static const std::string text = make_text(true);
  return text;
}
const std::string& plain_text() {
  static const std::string text = make_text(false);
  return text;
}

void BM_byte_copy(benchmark::State& state, const std::string& (*source)()) {
  const std::string& text = source();
  std::vector<char> out(text.size() + 1);
  for (auto _ : state) {
    const char* s = text.c_str();
    char* d = out.data();
    char c;
    while ((c = *s++) != '\0') *d++ = c;
    *d = '\0';
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_wrap(benchmark::State& state, int keep_ansi, const std::string& (*source)()) {
  const std::string& text = source();
  static char dst[kByteLimit + zv::WRAP_DST_EXTRA];
  std::int64_t pieces = 0;
  for (auto _ : state) {
    const char* p = text.c_str();
    std::int64_t written = 0;
    pieces = 0;
    while (*p != '\0') {
      written += zv::wrap(p, dst, kWidth, &p, keep_ansi, 0, kByteLimit, 1);
      ++pieces;
    }
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
}

BENCHMARK_CAPTURE(BM_byte_copy, mixed, mixed_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_wrap, ansi_kept, 1, mixed_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_wrap, ansi_dropped, 0, mixed_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_byte_copy, plain, plain_text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_wrap, plain, 1, plain_text)->Unit(benchmark::kMicrosecond);

// The console table as usual, and each run's bytes per second kept for the
// ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto rate = [&](const char* name) {
    const auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double copy_mixed = rate("BM_byte_copy/mixed");
  const double copy_plain = rate("BM_byte_copy/plain");
  std::printf("\nwrap at width %d over %zu bytes of text, against a byte-copy loop over the same text"
              " (MB = 10^6 bytes):\n",
              kWidth, mixed_text().size());
  const struct {
    const char* name;
    const char* what;
    double floor;
    bool goal;
  } rows[] = {
      {"BM_wrap/ansi_kept", "mixed text, sequences kept", copy_mixed, true},
      {"BM_wrap/ansi_dropped", "mixed text, sequences dropped", copy_mixed, true},
      {"BM_wrap/plain", "no escape sequences (no goal)", copy_plain, false},
  };
  for (const auto& r : rows) {
    const double w = rate(r.name);
    if (w <= 0 || r.floor <= 0) continue;
    const double ratio = w / r.floor;
    std::printf("  %-31s %8.1f MB/s  byte copy %8.1f MB/s  wrap/copy %.3f", r.what, w / 1e6, r.floor / 1e6, ratio);
    if (r.goal)
      std::printf("  goal >= 0.5: %s\n", ratio >= 0.5 ? "met" : "NOT met");
    else
      std::printf("\n");
  }
  return 0;
}
