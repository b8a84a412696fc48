// Child processes for tests: forking a function, waiting for it with a time
// limit, and running it with its standard streams captured.
//
// A GoogleTest assertion inside a child does not reach the parent: the
// child's function returns an exit code instead, and the test checks it.
// Every wait is bounded: a child still running at the limit is killed with
// SIGKILL and reported as CHILD_TIMED_OUT.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zvtest {

// wait_child's result for a child that outlived its time limit (it has been
// killed and reaped).
inline constexpr int CHILD_TIMED_OUT = -2;

// try_wait_child's result for a child that is still running.
inline constexpr int CHILD_RUNNING = -3;

// The default limit of every wait, in milliseconds.
inline constexpr int CHILD_LIMIT_MS = 60000;

// Flushes every stdio stream, forks, and runs fn in the child, which then
// flushes and _exits with fn's result. Returns the child's process id to the
// parent, or -1 when no process could be made.
pid_t fork_child(const std::function<int()>& fn);

// Waits for the child `pid`. Returns its exit status, 128 + the signal
// number when a signal ended it, CHILD_TIMED_OUT when it was still running
// after limit_ms (it is killed and reaped), or -1 when waiting failed (no
// such child, or it was reaped elsewhere). Blocks up to limit_ms.
int wait_child(pid_t pid, int limit_ms = CHILD_LIMIT_MS);

// One look at the child without waiting: CHILD_RUNNING while it runs,
// otherwise as wait_child (it is reaped). Never blocks.
int try_wait_child(pid_t pid);

// fork_child, then wait_child: fn's result, or how the child ended.
int run_in_child(const std::function<int()>& fn, int limit_ms = CHILD_LIMIT_MS);

// Forks n children that run fn(0) .. fn(n-1) and all start at one moment,
// once every one of them exists (they wait on a pipe that the parent closes).
// Returns their process ids; a child that could not be made is left out.
std::vector<pid_t> fork_together(int n, const std::function<int(int)>& fn);

// For a forked child that plays a terminal program: starts a new session,
// makes the pseudo-terminal `slave` its controlling terminal and its
// standard input, output and error, and closes `master` (the parent's
// side). Returns false when the terminal cannot be opened or taken.
bool take_terminal(const std::string& slave, int master);

// What a child with captured streams wrote, and how it ended.
struct Captured {
  int status = -1;         // as wait_child: exit status, 128 + signal, CHILD_TIMED_OUT, -1
  std::string out, err;    // everything it wrote on standard output and error
  bool timed_out() const { return status == CHILD_TIMED_OUT; }
};

// Options of capture_child and run_program.
struct CaptureOptions {
  std::string input;                        // given on standard input, then end of file
  int limit_ms = CHILD_LIMIT_MS;            // the child is killed when it runs longer
  std::function<void(pid_t)> during;        // when set, called about every 20 ms while it runs
  bool own_group = false;                   // the child leads a process group of its own, and the
                                            // whole group is killed when the capture ends (what it
                                            // left behind too)
};

// Runs fn in a child whose standard input, output and error are pipes to
// the parent. The parent writes the input and reads both outputs at the same
// time, so a child that writes much before it reads cannot deadlock. The
// capture ends when the child has ended (what it wrote by then is all read;
// a grandchild that keeps the pipes open does not hold it up) or at the time
// limit. Blocks up to limit_ms.
Captured capture_child(const std::function<int()>& fn, const CaptureOptions& options = {});

}  // namespace zvtest
