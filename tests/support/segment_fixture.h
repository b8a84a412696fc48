// A private host segment for tests.
//
// SegmentTest enters a private IPC namespace, creates the segment at
// 0x80000000 and the semaphore set with the host-side functions, resets the
// segment and points the door globals at line 0. After every test it runs
// the segment checker: a test that leaves a pool or queue broken (a block in
// two places, a loop, a link outside its pool, a wrong free count) fails,
// unless it broke the segment on purpose. TearDown then detaches and removes
// segment and set. The free functions do the same for code that is not a
// GoogleTest fixture (a host engine, a forked helper).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>

#include <zivevuva/abuf.h>
#include "child.h"
#include <zivevuva/records.h>

namespace zvtest {

// Creates (or opens) the segment and the set in the current IPC namespace,
// attaches at 0x80000000, resets the pools and queues, sets every semaphore
// to 1 and clears the lines' records. Returns "" or what failed.
std::string create_segment();

// Detaches the segment, removes segment and set, and clears the globals.
void destroy_segment();

// Points who, numlines, acnt, user, myuser, myacct, cfg, inq and outq at
// `line` as attaching would; inq/outq are taken from user[line].
void set_line_globals(int line, int nchans = 64);

// Semaphore 0: 0 when running, 1 when not.
void set_host_running(bool running);

// The segment's pools and queues are sound (check_segment); the failure
// message names the first broken rule.
::testing::AssertionResult segment_sound(const zv::shared_mem_structure& seg);

// Sound, and every block and buffer back on its free list: nothing queued,
// nothing held.
::testing::AssertionResult pools_whole(const zv::shared_mem_structure& seg);

// Length of queue q (walks it without the lock: only for quiet queues).
int queue_length(int q);

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Checks the segment sound (unless broken on purpose), then removes it.
  void TearDown() override;
  // EXPECT_TRUE(pools_whole(*shm)): everything given back.
  void ExpectPoolsWhole();
  // For a test that leaves the segment broken on purpose: no check at its end.
  void SegmentBrokenOnPurpose() { check_at_end_ = false; }

 private:
  bool check_at_end_ = true;
};

}  // namespace zvtest
