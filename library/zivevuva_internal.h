// zivevuva_internal: what the source files of the zivevuva module share
// and doors do not see.
#pragma once

namespace zv {

// What a sender waits for when a pool is dry.
enum class pool_item { block, buffer };

// Waits for the host to give blocks or buffers back: looks at the free
// list of `item` (its head, read without the lock, as a hint) after
// POOL_WAIT_FIRST_STEP_USEC, then at twice the interval each time up to
// POOL_WAIT_STEP_USEC, for at most POOL_WAIT_SECONDS. Gives up at once when
// the host is not running (semaphore 0 not 0), and as soon as `line` (a
// line number, or -1 for none) has no caller any more (u_stat 0). Returns
// true when one looks free (the caller takes it under the lock and may find
// it gone already), false when it gave up. Holds no lock. Blocks up to
// POOL_WAIT_SECONDS.
bool wait_for_pool(pool_item item, int line);

}  // namespace zv
