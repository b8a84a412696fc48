// The segment checker: deliberately broken segments, blocks and buffers that
// processes hold (or lost when killed) counted and not called broken, and the
// live check under the three locks while other processes use the pools.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <zivevuva/abuf.h>
#include "segment_fixture.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;

class SegmentCheck : public zvtest::SegmentTest {
 protected:
  // A busy segment made with the library's own operations:
  //   queue 2:   three blocks of 100, 10 and 0 bytes (2 + 1 + 0 buffers)
  //   queue 128: one block of 130 bytes (3 buffers)
  //   queue 133: one block of 64 bytes (1 buffer)
  //   held:      one block with 70 bytes (2 buffers), and one bare buffer
  // Free: 512 - 6 blocks, 512 - 10 buffers.
  void make_busy() {
    clear_shared_mem();
    for (int q = REQUEST_QUEUE + 1; q < NUM_QUEUES; ++q) shm->mdb[q] = 0;  // the reset leaves these
    queue_text(2, 100);
    queue_text(2, 10);
    queue_text(2, 0);
    queue_text(REQUEST_QUEUE, 130);
    queue_text(133, 64);
    held_block = a_mdb();
    const std::string t(70, 'h');
    copy_to_buffers(t.data(), 70, held_block);
    held_buffer = a_buf();
  }
  void queue_text(int q, int bytes) {
    mdbrec* m = a_mdb();
    const std::string t(static_cast<std::size_t>(bytes), 't');
    copy_to_buffers(t.data(), bytes, m);
    ASSERT_EQ(queue_mdb(q, m), 0);
  }
  // The n-th block of queue q (0 first).
  static mdbrec* nth(int q, int n) {
    mdbrec* m = from_addr<mdbrec>(shm->mdb[q]);
    while (n-- > 0) m = from_addr<mdbrec>(m->fptr);
    return m;
  }
  static buffer* nth_buffer(const mdbrec* m, int n) {
    buffer* b = from_addr<buffer>(m->bufptr);
    while (n-- > 0) b = from_addr<buffer>(b->fptr);
    return b;
  }
  static int block_no(const mdbrec* m) { return static_cast<int>(m - shm->mdblist); }
  static int buffer_no(const buffer* b) { return static_cast<int>(b - shm->buflist); }
  static std::string hex(const void* p) {
    char s[16];
    std::snprintf(s, sizeof s, "%lx", static_cast<unsigned long>(to_addr(p)));
    return s;
  }

  mdbrec* held_block = nullptr;
  buffer* held_buffer = nullptr;
};

TEST_F(SegmentCheck, CountsEveryPlaceOfABusySegment) {
  make_busy();
  segment_report rep;
  ASSERT_EQ(check_segment(shm, &rep), 1) << rep.detail;
  EXPECT_EQ(rep.rule, segment_rule::none);
  EXPECT_STREQ(rep.detail, "");
  EXPECT_EQ(rep.blocks_free, 506);
  EXPECT_EQ(rep.blocks_queued, 5);
  EXPECT_EQ(rep.blocks_held, 1);
  EXPECT_EQ(rep.buffers_free, 502);
  EXPECT_EQ(rep.buffers_chained, 7);
  EXPECT_EQ(rep.buffers_held, 3);

  // A free block's bufptr is left over from its last use and names buffers
  // that are free or in use by now; a held block may be half given back.
  // Neither is a link the checker follows.
  mdbrec* old = nth(2, 0);
  ASSERT_NE(dequeue_mdb(2), nullptr);
  const addr32 stale = old->bufptr;
  release_mdb(old);
  ASSERT_EQ(from_addr<mdbrec>(shm->freemdb), old);
  EXPECT_EQ(old->bufptr, stale);
  held_block->bufptr = nth(REQUEST_QUEUE, 0)->bufptr;  // names a queued chain
  ASSERT_EQ(check_segment(shm, &rep), 1) << rep.detail;
  EXPECT_EQ(rep.blocks_free, 507);
  EXPECT_EQ(rep.blocks_queued, 4);
  EXPECT_EQ(rep.buffers_free, 504);
  EXPECT_EQ(rep.buffers_chained, 5);
  EXPECT_EQ(rep.buffers_held, 3);

  EXPECT_EQ(check_segment(nullptr, &rep), -1);
  EXPECT_EQ(check_segment(shm, nullptr), -1);
}

TEST_F(SegmentCheck, ReportsTheFirstBrokenRule) {
  struct row {
    const char* what;
    std::function<void(SegmentCheck&)> damage;
    segment_rule rule;
    std::function<std::string(SegmentCheck&)> detail;  // what the report says
  } rows[] = {
      {"a block in two queues",
       [](SegmentCheck&) { shm->mdb[5] = to_addr(nth(2, 1)); },
       segment_rule::in_two_places,
       [](SegmentCheck&) {
         return "block " + std::to_string(block_no(nth(2, 1))) + " at " + hex(nth(2, 1)) +
                " is on queue 2 and on queue 5";
       }},
      {"a queued block given back as well",
       [](SegmentCheck&) { d_mdb(nth(133, 0)); },
       segment_rule::in_two_places,
       [](SegmentCheck&) {
         const mdbrec* m = from_addr<mdbrec>(shm->freemdb);
         return "block " + std::to_string(block_no(m)) + " at " + hex(m) +
                " is on the free block list and on queue 133";
       }},
      {"a loop in the free block list",
       [](SegmentCheck&) { shm->mdblist[300].fptr = to_addr(&shm->mdblist[200]); },
       segment_rule::loop,
       [](SegmentCheck&) {
         return "the free block list loops: it comes back to block 200 at " + hex(&shm->mdblist[200]);
       }},
      {"a loop in a queue",
       [](SegmentCheck&) { nth(2, 2)->fptr = to_addr(nth(2, 0)); },
       segment_rule::loop,
       [](SegmentCheck&) {
         return "queue 2 loops: it comes back to block " + std::to_string(block_no(nth(2, 0))) + " at " +
                hex(nth(2, 0));
       }},
      {"a loop in a buffer chain",
       [](SegmentCheck&) { nth_buffer(nth(REQUEST_QUEUE, 0), 2)->fptr = nth(REQUEST_QUEUE, 0)->bufptr; },
       segment_rule::loop,
       [](SegmentCheck&) {
         const mdbrec* m = nth(REQUEST_QUEUE, 0);
         return "the chain of block " + std::to_string(block_no(m)) + " (queue 128) loops: it comes back to buffer " +
                std::to_string(buffer_no(nth_buffer(m, 0))) + " at " + hex(nth_buffer(m, 0));
       }},
      {"a queue head that names a buffer",
       [](SegmentCheck&) { shm->mdb[7] = to_addr(&shm->buflist[3]); },
       segment_rule::outside_pool,
       [](SegmentCheck&) { return "queue 7: its head " + hex(&shm->buflist[3]) + " is not a block of the pool"; }},
      {"a block link into the middle of a block",
       [](SegmentCheck&) { nth(2, 0)->fptr = to_addr(&shm->mdblist[40]) + 8; },
       segment_rule::outside_pool,
       [](SegmentCheck&) {
         return "queue 2: the link " + hex(reinterpret_cast<char*>(&shm->mdblist[40]) + 8) + " after block " +
                std::to_string(block_no(nth(2, 0))) + " is not a block of the pool";
       }},
      {"a free list link past the pool",
       [](SegmentCheck&) { shm->mdblist[511].fptr = to_addr(&shm->mdblist[511]) + sizeof(mdbrec); },
       segment_rule::outside_pool,
       [](SegmentCheck&) {
         return "the free block list: the link " + hex(&shm->freemdb) + " after block 511 is not a block of the pool";
       }},
      {"a chain into the accounts",
       [](SegmentCheck&) { nth(133, 0)->bufptr = to_addr(shm); },
       segment_rule::outside_pool,
       [](SegmentCheck&) {
         return "the chain of block " + std::to_string(block_no(nth(133, 0))) +
                " (queue 133): its head 80000000 is not a buffer of the pool";
       }},
      {"a buffer in two chains",
       [](SegmentCheck&) { nth(133, 0)->bufptr = to_addr(nth_buffer(nth(2, 0), 1)); },
       segment_rule::in_two_places,
       [](SegmentCheck&) {
         const buffer* b = nth_buffer(nth(2, 0), 1);
         return "buffer " + std::to_string(buffer_no(b)) + " at " + hex(b) + " is in the chain of block " +
                std::to_string(block_no(nth(2, 0))) + " (queue 2) and in the chain of block " +
                std::to_string(block_no(nth(133, 0))) + " (queue 133)";
       }},
      {"a chained buffer given back as well",
       [](SegmentCheck&) { d_buf(nth_buffer(nth(2, 1), 0)); },
       segment_rule::in_two_places,
       [](SegmentCheck&) {
         const buffer* b = nth_buffer(nth(2, 1), 0);
         return "buffer " + std::to_string(buffer_no(b)) + " at " + hex(b) +
                " is in the free buffer list and in the chain of block " + std::to_string(block_no(nth(2, 1))) +
                " (queue 2)";
       }},
      {"a block free count one short",
       [](SegmentCheck&) { --shm->free_m_cnt; },
       segment_rule::free_count,
       [](SegmentCheck&) { return std::string("free_m_cnt is 505 but the free block list holds 506 blocks"); }},
      {"a buffer free count one over",
       [](SegmentCheck&) { ++shm->free_b_cnt; },
       segment_rule::free_count,
       [](SegmentCheck&) { return std::string("free_b_cnt is 503 but the free buffer list holds 502 buffers"); }},
  };
  auto copy = std::make_unique<shared_mem_structure>();
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    make_busy();
    r.damage(*this);
    segment_report rep;
    EXPECT_EQ(check_segment(shm, &rep), 0);
    EXPECT_EQ(rep.rule, r.rule) << rep.detail;
    EXPECT_EQ(std::string(rep.detail), r.detail(*this));
    // A copy of the segment elsewhere in memory reads the same: links are
    // segment addresses, never followed as pointers.
    std::memcpy(copy.get(), shm, sizeof *copy);
    segment_report in_copy;
    EXPECT_EQ(check_segment(copy.get(), &in_copy), 0);
    EXPECT_EQ(in_copy.rule, rep.rule);
    EXPECT_STREQ(in_copy.detail, rep.detail);
  }
  make_busy();  // sound again for the check at the end
}

// A process killed between taking blocks and buffers and queuing or giving
// them back leaves them in no place: a leak, counted, not a broken segment.
TEST_F(SegmentCheck, WhatAKilledProcessHeldIsCountedAsHeld) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = zvtest::fork_child([&] {
    mdbrec* m = a_mdb();
    const std::string t(200, 'k');  // 4 buffers
    if (m == nullptr || copy_to_buffers(t.data(), 200, m) != 200) return 1;
    if (a_buf() == nullptr) return 2;
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  EXPECT_EQ(zvtest::wait_child(child), 128 + SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);

  segment_report rep;
  ASSERT_EQ(check_live_segment(&rep, 1000), 1) << rep.detail;
  EXPECT_EQ(rep.blocks_held, 1);
  EXPECT_EQ(rep.buffers_held, 5);
  EXPECT_EQ(rep.blocks_free, 511);
  EXPECT_EQ(rep.buffers_free, 507);
}

// The live check takes the queue lock, then the block lock, then the buffer
// lock, and gives back what it took when it cannot have the rest.
TEST_F(SegmentCheck, LiveCheckTakesTheLocksInTheHostsOrder) {
  // Waiting: it holds the queue lock while it waits for the block lock,
  // and has not asked for the buffer lock.
  ASSERT_EQ(lock_wait(semid, SEM_MDBS), 0);
  const pid_t checker = zvtest::fork_child([] {
    segment_report rep;
    return check_live_segment(&rep, -1) == 1 && rep.blocks_free == NUM_MDBS ? 0 : 1;
  });
  for (int i = 0; i < 5000 && sem_getncnt(semid, SEM_MDBS) != 1; ++i) ::usleep(1000);
  ASSERT_EQ(sem_getncnt(semid, SEM_MDBS), 1);
  EXPECT_EQ(sem_getval(semid, SEM_QUEUES), 0) << "the queue lock is held first";
  EXPECT_EQ(sem_getval(semid, SEM_BUFS), 1) << "the buffer lock comes last";
  ASSERT_EQ(lock_rel(semid, SEM_MDBS), 0);
  EXPECT_EQ(zvtest::wait_child(checker), 0);
  for (int sem : {SEM_QUEUES, SEM_MDBS, SEM_BUFS}) EXPECT_EQ(sem_getval(semid, sem), 1) << sem;

  // Giving up: a lock held elsewhere for longer than the wait.
  for (int held : {SEM_QUEUES, SEM_MDBS, SEM_BUFS}) {
    SCOPED_TRACE(held);
    int go[2], ok[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ok), 0);
    const pid_t holder = zvtest::fork_child([&] {
      if (lock_wait(semid, held) != 0) return 1;
      (void)!::write(ok[1], "h", 1);
      char g;
      (void)!::read(go[0], &g, 1);
      return lock_rel(semid, held) == 0 ? 0 : 2;
    });
    char c = 0;
    ASSERT_EQ(::read(ok[0], &c, 1), 1);
    segment_report rep;
    errno = 0;
    EXPECT_EQ(check_live_segment(&rep, 100), -1);
    EXPECT_EQ(errno, EAGAIN);
    (void)!::write(go[1], "g", 1);
    EXPECT_EQ(zvtest::wait_child(holder), 0);
    for (int sem : {SEM_QUEUES, SEM_MDBS, SEM_BUFS}) EXPECT_EQ(sem_getval(semid, sem), 1) << "lock " << sem;
    for (int fd : {go[0], go[1], ok[0], ok[1]}) ::close(fd);
  }
}

// Senders and readers keep the pools busy; every live check finds the
// segment sound, and every block and buffer in some count.
TEST_F(SegmentCheck, LiveChecksWhileOtherProcessesUseThePools) {
  constexpr int ROUNDS = 5000;
  const auto kids = zvtest::fork_together(4, [](int i) {
    const int q = 10 + i % 2;
    for (int n = 0; n < ROUNDS; ++n) {
      if (i < 2) {
        const std::string t(static_cast<std::size_t>(1 + (n * 37) % 300), 's');
        sendtoq(t.c_str(), q);
      } else if (mdbrec* m = dequeue_mdb(q)) {
        release_mdb(m);
      }
    }
    return 0;
  });
  ASSERT_EQ(kids.size(), 4u);
  std::vector<pid_t> running = kids;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int checks = 0;
  while (!running.empty() || checks < 300) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the workers did not end";
    segment_report rep;
    ASSERT_EQ(check_live_segment(&rep, 5000), 1) << rep.detail;
    ASSERT_EQ(rep.blocks_free + rep.blocks_queued + rep.blocks_held, NUM_MDBS);
    ASSERT_EQ(rep.buffers_free + rep.buffers_chained + rep.buffers_held, NUM_BUFFERS);
    ++checks;
    for (auto it = running.begin(); it != running.end();) {
      const int status = zvtest::try_wait_child(*it);
      if (status == zvtest::CHILD_RUNNING) {
        ++it;
        continue;
      }
      EXPECT_EQ(status, 0);
      it = running.erase(it);
    }
  }
  clean_queue(10);
  clean_queue(11);
  ExpectPoolsWhole();
}

}  // namespace
