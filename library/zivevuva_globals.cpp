// zivevuva, bottom layer: the process-wide globals, the one way to end a
// door, and the pauses. Needs nothing else of the library; every other file
// may use it.
#include <zivevuva/zivevuva.h>

#include <cstdlib>
#include <unistd.h>

namespace zv {

// ==== Process-wide globals and task end (GLOBALS) ====

shared_mem_structure* shm = nullptr;
int semid = -1;
int numlines = 0;
int who = 0;
acct_rec* acnt = nullptr;
user_rec* user = nullptr;
user_rec* myuser = nullptr;
acct_rec* myacct = nullptr;
cfg_rec* cfg = nullptr;
int inq = 0;
int outq = 0;
int zivevuva_debug = 0;
char wrkbuf[WRKBUF_SIZE];
void (*end_task_hook)() = nullptr;

void end_task() {
  // Clear the hook before calling it, so a hook that ends the task itself
  // cannot loop.
  if (void (*hook)() = end_task_hook) {
    end_task_hook = nullptr;
    hook();
  }
  std::exit(0);
}

// ==== end GLOBALS ====

// ==== Pauses (WAITS) ====

int relinq() { return ::usleep(RELINQ_USEC); }

int delay(int seconds) {
  if (seconds <= 0) return 0;
  return static_cast<int>(::sleep(static_cast<unsigned>(seconds)));
}

// ==== end WAITS ====

}  // namespace zv
