// Line output measured end to end, in one run:
//
//   - transmit of 100 KB to a line while another process drains the line's
//     queue, beside writing the same bytes through a pipe between two
//     processes. Every byte must arrive: the drainer counts what it takes
//     and the bytes lost are printed (the goal is 0). 100 KB is three times
//     what the pools hold: transmit itself waits for the drainer whenever
//     they are dry.
//   - the sender alone: transmit of 16 KB (what the pools hold with room to
//     spare) with the queue emptied between rounds outside the timing,
//     beside its lock-pair floor: the semop calls it made, in pairs, times
//     the cost of one uncontended lock/unlock pair measured in the same run.
//
// The semop calls of both processes are counted by this program's own
// semop, which forwards to semtimedop without a time limit (the same system
// call); the counts live in a page both processes share.
//
// The drainer stands in for a host and drains as the reference host engine
// does: it looks at the line's queue head without the lock (a hint, no
// system call) and, when blocks are there, takes every block queued
// (dequeue_mdb each), linking them into one chain, and gives the chain back
// with one release_mdb: one lock pair per block to take it and two per
// round to give them all back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "engine.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

// Shared between the benchmark and its drainer.
struct Shared {
  std::atomic<std::uint64_t> semops[2];    // [0] the sender (this process), [1] the drainer
  std::atomic<std::uint64_t> rounds_done;  // end markers the drainer has taken
  std::atomic<std::uint64_t> bytes_taken;  // text bytes the drainer has taken in this round
  std::atomic<int> pause;                  // 1: the drainer leaves the queue alone
  std::atomic<int> paused;                 // the drainer's answer: it does
};
Shared* shared = nullptr;
int side = 0;  // index into Shared::semops

}  // namespace

extern "C" int semop(int id, struct sembuf* ops, size_t n) {
  if (shared != nullptr) shared->semops[side].fetch_add(1, std::memory_order_relaxed);
  return ::semtimedop(id, ops, n, nullptr);
}

namespace {

constexpr std::size_t kTextBytes = 100 * 1024;
constexpr std::size_t kAloneBytes = 16 * 1024;
constexpr int kLine = 0;
constexpr int kEndMarker = 901;   // code of the block that ends one round
constexpr int kQuitMarker = 902;  // code that ends the drainer
constexpr std::size_t kPipeWrite = 510;  // pipe writes as large as one output block

// Screen lines of at most 79 columns ended by a carriage return: at width 80
// the wrapper passes them unchanged, so transmit and the pipe move the same
// bytes.
std::string screen_lines(std::size_t bytes) {
  std::string s;
  std::uint32_t x = 2463534242u;
  std::string line;
  while (s.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::size_t len = 2 + x % 9;
    if (line.size() + len + 1 > 79) {
      s += line + "\r";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    for (std::size_t i = 0; i < len; ++i) line += static_cast<char>('a' + (x >> (i % 24)) % 26);
  }
  s.resize(bytes - 1);
  s += '\r';
  return s;
}
const std::string& text() {
  static const std::string t = screen_lines(kTextBytes);
  return t;
}
const std::string& alone_text() {
  static const std::string t = screen_lines(kAloneBytes);
  return t;
}

// The drainer door: takes blocks off the line's queue until the quit marker.
int drain_line() {
  side = 1;
  zv::util_init();
  const volatile zv::addr32& head = zv::shm->mdb[kLine];
  std::uint64_t bytes = 0;
  for (;;) {
    if (shared->pause.load(std::memory_order_acquire) != 0) {
      shared->paused.store(1, std::memory_order_release);
      ::usleep(1000);
      continue;
    }
    shared->paused.store(0, std::memory_order_release);
    if (head == 0) {
      sched_yield();
      continue;
    }
    // Everything queued now, taken block by block and given back at once.
    zv::mdbrec* first = nullptr;
    zv::mdbrec* last = nullptr;
    bool round_end = false;
    bool quit = false;
    while (zv::mdbrec* m = zv::dequeue_mdb(kLine)) {
      for (zv::addr32 a = m->bufptr; a != 0;) {
        const zv::buffer* b = zv::from_addr<zv::buffer>(a);
        bytes += static_cast<std::uint64_t>(b->count);
        a = b->fptr;
      }
      if (last != nullptr)
        last->fptr = zv::to_addr(m);
      else
        first = m;
      last = m;
      round_end = round_end || m->command == kEndMarker;
      quit = quit || m->command == kQuitMarker;
      if (round_end || quit) break;
    }
    zv::release_mdb(first);
    if (round_end) {
      shared->bytes_taken.store(bytes, std::memory_order_relaxed);
      bytes = 0;
      shared->rounds_done.fetch_add(1, std::memory_order_release);
    }
    if (quit) return 0;
  }
}

void queue_marker(int code) {
  zv::mdbrec* m = nullptr;
  while ((m = zv::a_mdb()) == nullptr) sched_yield();
  m->command = static_cast<std::int16_t>(code);
  zv::queue_mdb(kLine, m);
}

void pause_drainer(bool pause) {
  shared->pause.store(pause ? 1 : 0, std::memory_order_release);
  while (shared->paused.load(std::memory_order_acquire) != (pause ? 1 : 0)) sched_yield();
}

void BM_semop_pair(benchmark::State& state) {
  for (auto _ : state) {
    zv::lock_wait(zv::semid, zv::SEM_MDBS);
    zv::lock_rel(zv::semid, zv::SEM_MDBS);
  }
}

void BM_transmit_100KB(benchmark::State& state) {
  const std::uint64_t sem0 = shared->semops[0].load();
  const std::uint64_t sem1 = shared->semops[1].load();
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    const std::uint64_t round = shared->rounds_done.load(std::memory_order_acquire);
    zv::transmit(kLine, text().c_str());
    queue_marker(kEndMarker);
    while (shared->rounds_done.load(std::memory_order_acquire) == round) sched_yield();
    delivered += shared->bytes_taken.load(std::memory_order_relaxed);
  }
  const double iters = static_cast<double>(state.iterations());
  const double kb = static_cast<double>(text().size()) / 1024.0;
  // Everything the drainer took is what counts.
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
  state.counters["lost_bytes"] = static_cast<double>(text().size()) * iters - static_cast<double>(delivered);
  // The end markers cost one block each round on both sides; small beside
  // 100 KB, and counted.
  state.counters["semop_per_KB_sender"] = static_cast<double>(shared->semops[0].load() - sem0) / iters / kb;
  state.counters["semop_per_KB_drainer"] = static_cast<double>(shared->semops[1].load() - sem1) / iters / kb;
}

void BM_transmit_16KB_sender_alone(benchmark::State& state) {
  pause_drainer(true);
  const std::string& t = alone_text();
  std::uint64_t semops = 0;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    const std::uint64_t before = shared->semops[0].load(std::memory_order_relaxed);
    zv::transmit(kLine, t.c_str());
    semops += shared->semops[0].load(std::memory_order_relaxed) - before;
    state.PauseTiming();
    std::uint64_t bytes = 0;
    while (zv::mdbrec* m = zv::dequeue_mdb(kLine)) {
      char out[zv::OUTPUT_BLOCK_MAX];
      bytes += static_cast<std::uint64_t>(zv::copy_from_buffers(out, sizeof out, m));
      zv::release_mdb(m);
    }
    lost += t.size() - bytes;
    state.ResumeTiming();
  }
  pause_drainer(false);
  const double iters = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
  state.counters["semops"] = static_cast<double>(semops) / iters;
  state.counters["lost_bytes"] = static_cast<double>(lost);
}

void BM_pipe_100KB(benchmark::State& state) {
  const std::string& t = text();
  int data[2];
  int ack[2];
  if (::pipe(data) != 0 || ::pipe(ack) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::fflush(nullptr);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(data[1]);
    ::close(ack[0]);
    char buf[65536];
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(data[0], buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      got += static_cast<std::size_t>(n);
      if (got >= kTextBytes) {
        got -= kTextBytes;
        const char c = 1;
        if (::write(ack[1], &c, 1) != 1) ::_exit(1);
      }
    }
  }
  ::close(data[0]);
  ::close(ack[1]);
  for (auto _ : state) {
    for (std::size_t off = 0; off < t.size(); off += kPipeWrite) {
      const std::size_t n = t.size() - off < kPipeWrite ? t.size() - off : kPipeWrite;
      if (::write(data[1], t.data() + off, n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
    }
    char c;
    if (::read(ack[0], &c, 1) != 1) state.SkipWithError("no acknowledgement");
  }
  ::close(data[1]);
  ::close(ack[0]);
  ::waitpid(reader, nullptr, 0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
}

BENCHMARK(BM_semop_pair);
BENCHMARK(BM_pipe_100KB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_transmit_100KB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_transmit_16KB_sender_alone)->Unit(benchmark::kMicrosecond);

struct Row {
  double ns = 0;  // per iteration
  std::map<std::string, double> counters;
  double get(const char* k) const {
    const auto it = counters.find(k);
    return it == counters.end() ? 0.0 : it->second;
  }
};

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Row r;
      r.ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
      for (const auto& [k, c] : run.counters) r.counters[k] = c.value;
      rows[run.benchmark_name()] = r;
    }
  }
  std::map<std::string, Row> rows;
};

const char* met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  shared = new (page) Shared{};

  zv::host::Engine engine;
  zv::host::Config cfg;
  cfg.lines = 1;
  cfg.line.resize(1);
  cfg.line[0].linlen = 80;
  if (const std::string err = engine.start(cfg); !err.empty()) {
    std::fprintf(stderr, "bench_transmit: cannot start the host: %s\n", err.c_str());
    return 1;
  }
  zv::host::DoorOptions opt;
  opt.out = opt.err = zv::host::Stream::inherit;
  const pid_t drainer = engine.start_door(kLine, drain_line, opt);
  if (drainer <= 0) return 1;
  // The benchmark process sends as the door on the line would.
  zv::numlines = 1;
  zv::who = kLine;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  queue_marker(kQuitMarker);
  engine.wait_door(drainer, 5000);

  const auto pair = rep.rows.find("BM_semop_pair");
  const auto pipe = rep.rows.find("BM_pipe_100KB/real_time");
  const auto tx = rep.rows.find("BM_transmit_100KB/real_time");
  const auto alone = rep.rows.find("BM_transmit_16KB_sender_alone");
  const auto end = rep.rows.end();
  if (tx != end) {
    const Row& r = tx->second;
    const double rate = r.get("bytes_per_second");
    std::printf("\n100 KB to one line while another process drains it (MB = 10^6 bytes, KB = 1024 bytes):\n");
    std::printf("  %-30s %9s %14s %15s %12s\n", "", "MB/s", "semop/KB send", "semop/KB drain", "lost bytes");
    if (pipe != end)
      std::printf("  %-30s %9.1f %14s %15s %12s\n", "pipe between two processes",
                  pipe->second.get("bytes_per_second") / 1e6, "-", "-", "0");
    std::printf("  %-30s %9.1f %14.2f %15.2f %12.0f\n", "transmit + draining door", rate / 1e6,
                r.get("semop_per_KB_sender"), r.get("semop_per_KB_drainer"), r.get("lost_bytes"));
    if (pipe != end && rate > 0)
      std::printf("  ratio transmit/pipe throughput: %.3f\n", rate / pipe->second.get("bytes_per_second"));
    std::printf("  goal: lost bytes 0: %s\n", met(r.get("lost_bytes") == 0));
    std::printf("  goal: at most 12 semop calls per KB, sender: %.2f, %s\n", r.get("semop_per_KB_sender"),
                met(r.get("semop_per_KB_sender") <= 12));
    std::printf("  goal: at most 12 semop calls per KB, reader: %.2f, %s\n", r.get("semop_per_KB_drainer"),
                met(r.get("semop_per_KB_drainer") <= 12));
  }
  if (alone != end && pair != end && pair->second.ns > 0) {
    const Row& r = alone->second;
    const double pairs = r.get("semops") / 2;
    const double floor_ns = pairs * pair->second.ns;
    const double ratio = r.ns / floor_ns;
    std::printf("\n16 KB transmitted with nothing draining (the queue emptied between rounds):\n");
    std::printf("  transmit %.1f us, %.1f semop calls (%.0f lock pairs; %.0f ns per uncontended pair)\n",
                r.ns / 1e3, r.get("semops"), pairs, pair->second.ns);
    std::printf("  lock-pair floor %.1f us; sender / floor %.2f; lost bytes %.0f\n", floor_ns / 1e3, ratio,
                r.get("lost_bytes"));
    std::printf("  goal: sender within 1.3x of its lock-pair floor: %s\n", met(ratio <= 1.3));
  }
  return 0;
}
