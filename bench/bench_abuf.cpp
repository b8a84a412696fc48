// Cost of the pool and queue operations against their floor, the bare
// semop lock/unlock pair, in one run. Runs in a private IPC namespace of its
// own so it never meets a real host's segment.
//
// The semop calls are counted by this program's own semop, which forwards
// to semtimedop without a time limit (the same system call).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "engine.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {
// Running count of semop calls made by this process; each benchmark records its value before the
// loop and reports the difference.
std::uint64_t semop_calls = 0;
}

// Defines the C symbol semop, so semop calls in this program land here and are counted; a null
// timeout makes semtimedop wait without limit, and its return value and errno pass through
// unchanged.
extern "C" int semop(int id, struct sembuf* ops, size_t n) {
  ++semop_calls;
  return ::semtimedop(id, ops, n, nullptr);
}

namespace {

using namespace zv;

// kAvgIterations divides the difference by the iteration count, so the figure is per operation:
// 2000 calls over 1000 iterations reports 2.
void count_semops(benchmark::State& state, std::uint64_t before) {
  state.counters["semops"] =
      benchmark::Counter(static_cast<double>(semop_calls - before), benchmark::Counter::kAvgIterations);
}

// Its time is the divisor for every "x floor" figure in the table that main prints.
void BM_semop_pair(benchmark::State& state) {
  const std::uint64_t before = semop_calls;
  for (auto _ : state) {
    lock_wait(semid, SEM_MDBS);
    lock_rel(semid, SEM_MDBS);
  }
  count_semops(state, before);
}
BENCHMARK(BM_semop_pair);

void BM_a_mdb_d_mdb(benchmark::State& state) {
  const std::uint64_t before = semop_calls;
  for (auto _ : state) {
    mdbrec* m = a_mdb();
    benchmark::DoNotOptimize(m);
    d_mdb(m);
  }
  count_semops(state, before);
}
BENCHMARK(BM_a_mdb_d_mdb);

// The record is taken once outside the timed loop, so only the queue and dequeue are measured; it
// is returned to the pool after the count is taken.
void BM_queue_dequeue(benchmark::State& state) {
  mdbrec* m = a_mdb();
  const std::uint64_t before = semop_calls;
  for (auto _ : state) {
    queue_mdb(5, m);
    benchmark::DoNotOptimize(dequeue_mdb(5));
  }
  count_semops(state, before);
  d_mdb(m);
}
BENCHMARK(BM_queue_dequeue);

void BM_message_510(benchmark::State& state) {
  char text[510], out[600];
  // The 510 bytes cycle through 'a' to 'z'; out is larger than the message so the copy back is
  // never cut short.
  for (int i = 0; i < 510; ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::uint64_t before = semop_calls;
  for (auto _ : state) {
    mdbrec* m = a_mdb();
    copy_to_buffers(text, 510, m);
    queue_mdb(5, m);
    mdbrec* got = dequeue_mdb(5);
    benchmark::DoNotOptimize(copy_from_buffers(out, sizeof out, got));
    release_mdb(got);
  }
  count_semops(state, before);
  // Every record and buffer taken in the loop must be back in its pool; otherwise the run is
  // flagged, and the reporter then leaves it out of the table.
  if (shm->free_m_cnt != NUM_MDBS || shm->free_b_cnt != NUM_BUFFERS) state.SkipWithError("pools leaked");
}
BENCHMARK(BM_message_510);

// Collects the results for the table printed after the run.
class table_reporter : public benchmark::ConsoleReporter {
 public:
  struct row {
    double ns;
    double semops;
  };
  std::map<std::string, row> rows;

  // Colour is used only when stdout is a terminal.
  table_reporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      // Only per-iteration results that did not fail are kept, which drops aggregate rows; a later
      // run with the same name replaces an earlier one.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto c = r.counters.find("semops");
      rows[r.benchmark_name()] = {r.GetAdjustedRealTime(), c != r.counters.end() ? static_cast<double>(c->second) : 0};
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The namespace is entered before shm_init and sem_init, so the segment and semaphores they
  // create belong to this run alone.
  const std::string ipc_err = zv::host::enter_private_ipc_namespace();
  if (!ipc_err.empty()) {
    std::fprintf(stderr, "bench_abuf: cannot enter a private IPC namespace: %s\n", ipc_err.c_str());
    return 1;
  }
  shm_init();
  sem_init();
  clear_shared_mem();
  benchmark::Initialize(&argc, argv);
  table_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  const struct {
    const char* name;
    const char* what;
  } order[] = {
      {"BM_semop_pair", "semop lock/unlock pair (floor)"},
      {"BM_a_mdb_d_mdb", "a_mdb + d_mdb"},
      {"BM_queue_dequeue", "queue_mdb + dequeue_mdb"},
      {"BM_message_510", "510-byte message round trip"},
  };
  const auto floor = rep.rows.find("BM_semop_pair");
  // With no floor row, or a zero time, there is nothing to divide by, so no table is printed.
  if (floor == rep.rows.end() || floor->second.ns <= 0) return 0;  // filtered out
  std::printf("\n%-34s %10s %9s %12s\n", "operation", "ns", "x floor", "semop calls");
  for (const auto& o : order) {
    const auto it = rep.rows.find(o.name);
    if (it == rep.rows.end()) continue;
    std::printf("%-34s %10.1f %9.2f %12.1f\n", o.what, it->second.ns, it->second.ns / floor->second.ns,
                it->second.semops);
  }
  std::printf("(semop calls per operation; the round trip is one message of 510 bytes: 8 buffers)\n");
  // Size 0 finds the existing segment without creating one; the segment and the semaphore set are
  // both removed before exit.
  const int id = ::shmget(SEGMENT_KEY, 0, 0);
  if (id != -1) ::shmctl(id, IPC_RMID, nullptr);
  ::semctl(semid, 0, IPC_RMID);
  return 0;
}
