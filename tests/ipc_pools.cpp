// Block and buffer pools, text chains and queues in the segment.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <sys/sem.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "segment_fixture.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {
// semop calls of this process, counted by the semop below.
unsigned long semop_calls = 0;
}  // namespace

// Every semop of the library goes through here on its way to the kernel
// (semtimedop without a time limit is the same system call).
extern "C" int semop(int id, struct sembuf* ops, size_t n) {
  // Counts each semop call so that a test can measure how many lock operations a library call
  // costs.
  ++semop_calls;
  // Calling semop here would re-enter this wrapper, so the same operations go to semtimedop; a
  // null timeout makes it block the same way semop does.
  return ::semtimedop(id, ops, n, nullptr);
}

namespace {

using namespace zv;
using zvtest::SegmentTest;

std::vector<int> chain_counts(const mdbrec* m) {
  std::vector<int> counts;
  // Walks the block's buffer chain from bufptr through each buffer's fptr, stopping at address 0,
  // and collects each buffer's count in chain order.
  for (addr32 a = m->bufptr; a != 0; a = from_addr<buffer>(a)->fptr) counts.push_back(from_addr<buffer>(a)->count);
  return counts;
}

std::string pattern(int n, char seed = 'a') {
  std::string s;
  // The text repeats every 23 bytes, a period that does not divide 64, so a piece copied to the
  // wrong buffer or offset changes the result.
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(seed + i % 23));
  return s;
}

TEST_F(SegmentTest, BothPoolsHand512ItemsInAddressOrderThenNone) {
  // A freshly cleared segment hands out blocks in array order, and the free list head and free
  // count both end at 0 when the pool is empty.
  for (int i = 0; i < NUM_MDBS; ++i) ASSERT_EQ(a_mdb(), &shm->mdblist[i]) << i;
  EXPECT_EQ(a_mdb(), nullptr);
  EXPECT_EQ(shm->free_m_cnt, 0);
  EXPECT_EQ(shm->freemdb, 0u);
  for (int i = 0; i < NUM_BUFFERS; ++i) ASSERT_EQ(a_buf(), &shm->buflist[i]) << i;
  EXPECT_EQ(a_buf(), nullptr);
  EXPECT_EQ(shm->free_b_cnt, 0);
  EXPECT_EQ(shm->freebuf, 0u);
}

TEST_F(SegmentTest, FreeListsAreLastInFirstOut) {
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  d_mdb(a);
  d_mdb(b);
  // b was given back last, so it is handed out first.
  EXPECT_EQ(a_mdb(), b);
  EXPECT_EQ(a_mdb(), a);
  buffer* x = a_buf();
  buffer* y = a_buf();
  d_buf(x);
  d_buf(y);
  EXPECT_EQ(a_buf(), y);
  EXPECT_EQ(a_buf(), x);
  // Two of the 512 items in each pool are still held, leaving 510.
  EXPECT_EQ(shm->free_m_cnt, 510);
  EXPECT_EQ(shm->free_b_cnt, 510);
}

TEST_F(SegmentTest, AllocationResetsLinksAndKeepsTheRest) {
  mdbrec* m = a_mdb();
  m->command = 218;
  m->line = 4;
  m->length = 5;
  m->flag = 6;
  m->bufptr = to_addr(&shm->buflist[9]);
  d_mdb(m);
  // Handing out a block clears only its links (fptr, bufptr); the header fields keep whatever the
  // last user left.
  ASSERT_EQ(a_mdb(), m);
  EXPECT_EQ(m->fptr, 0u);
  EXPECT_EQ(m->bufptr, 0u);
  EXPECT_EQ(m->command, 218);
  EXPECT_EQ(m->line, 4);
  EXPECT_EQ(m->length, 5);
  EXPECT_EQ(m->flag, 6);

  buffer* b = a_buf();
  b->count = 33;
  b->text[0] = 'T';
  d_buf(b);
  ASSERT_EQ(a_buf(), b);
  EXPECT_EQ(b->fptr, 0u);
  EXPECT_EQ(b->count, 0);
  EXPECT_EQ(b->text[0], 'T');
}

TEST_F(SegmentTest, ReleasingABlockChainGivesBackBlocksAndBuffers) {
  mdbrec* m = a_mdb();
  // 150 bytes are cut into 64, 64 and 22, which takes 3 buffers and leaves 509 free.
  ASSERT_EQ(copy_to_buffers(pattern(150).data(), 150, m), 150);  // 3 buffers
  EXPECT_EQ(shm->free_m_cnt, 511);
  EXPECT_EQ(shm->free_b_cnt, 509);
  release_mdb(m);
  ExpectPoolsWhole();

  // Blocks linked through fptr go back together, each with its buffers.
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  mdbrec* c = a_mdb();
  // b carries no buffers, so release_mdb must cope with a block whose bufptr is 0 in the middle of
  // a chain.
  copy_to_buffers("x", 1, a);
  copy_to_buffers(pattern(70).data(), 70, c);
  a->fptr = to_addr(b);
  b->fptr = to_addr(c);
  // release_mdb follows the blocks' fptr links, freeing each block's buffers along with the block.
  release_mdb(a);
  ExpectPoolsWhole();
}

TEST_F(SegmentTest, CopyToBuffersCutsInto64BytePiecesAndAppends) {
  struct row {
    const char* what;
    int already;       // bytes the block carries before
    int length;        // bytes to store
    int leave_free;    // buffers left in the pool (-1: all)
    int stored;
    std::vector<int> counts;
  } rows[] = {
      {"zero", 0, 0, -1, 0, {}},
      {"negative", 0, -5, -1, 0, {}},
      {"one", 0, 1, -1, 1, {1}},
      {"64 fills one buffer", 0, 64, -1, 64, {64}},
      {"65 takes two", 0, 65, -1, 65, {64, 1}},
      {"130 with 2 buffers stores 128", 0, 130, 2, 128, {64, 64}},
      {"dry pool", 0, 10, 0, 0, {}},
      {"appends after an existing chain", 10, 70, -1, 70, {10, 64, 6}},
      {"appends, pool runs dry", 70, 100, 1, 64, {64, 6, 64}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a whole, address-ordered segment, so its results do not depend on the
    // row before it.
    clear_shared_mem();
    mdbrec* m = a_mdb();
    const std::string before = pattern(r.already, 'A');
    if (r.already > 0) {
      ASSERT_EQ(copy_to_buffers(before.data(), r.already, m), r.already);
    }
    std::vector<buffer*> held;
    // Takes buffers until only leave_free remain, to make the pool run dry part-way through the
    // copy.
    if (r.leave_free >= 0)
      while (shm->free_b_cnt > r.leave_free) held.push_back(a_buf());
    const addr32 bufptr_before = m->bufptr;
    const std::string text = pattern(r.length > 0 ? r.length : 0, 'a');
    EXPECT_EQ(copy_to_buffers(text.data(), r.length, m), r.stored);
    // Appending never tops up a partly filled last buffer; for example, 70 bytes already stored as
    // {64, 6} plus 100 more with one free buffer gives {64, 6, 64}.
    EXPECT_EQ(chain_counts(m), r.counts);
    // When the block already has text, or nothing is stored, the head of its chain must stay where
    // it was.
    if (r.already > 0 || r.stored == 0) {
      EXPECT_EQ(m->bufptr, bufptr_before);
    }
    // The chain holds the old text, then the stored part of the new.
    char out[1024];
    // copy_from_buffers returns the number of bytes it copied, which is the length used for the
    // comparison below.
    const int n = copy_from_buffers(out, sizeof out, m);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), before + text.substr(0, static_cast<std::size_t>(r.stored)));
  }
}

TEST_F(SegmentTest, CopyFromBuffersHonoursRoomAndSkipsOddCounts) {
  struct row {
    const char* what;
    std::vector<int> counts;  // buffer counts in the chain (text: 'a'+index)
    int room;
    std::string expect;
  } rows[] = {
      {"room 0", {3}, 0, ""},
      {"room negative", {3}, -1, ""},
      {"no buffers", {}, 10, ""},
      {"room smaller than the text", {64, 1}, 64, std::string(64, 'a')},
      {"room exactly the text", {64, 1}, 65, std::string(64, 'a') + "b"},
      {"room larger than the text", {64, 1}, 100, std::string(64, 'a') + "b"},
      {"room ends inside a buffer", {5, 5}, 7, "aaaaabb"},
      {"count 0 skipped", {2, 0, 2}, 10, "aacc"},
      {"negative count skipped", {2, -4, 2}, 10, "aacc"},
      {"count above 64 skipped with room above 64", {2, 100, 2}, 100, "aacc"},
      {"count above 64 clipped to room of 64 or less", {2, 100, 2}, 12, "aabbbbbbbbbb"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clear_shared_mem();
    mdbrec* m = a_mdb();
    buffer* tail = nullptr;
    // The chain is built by hand so that counts the copy routine would never write (0, negative,
    // above 64) can be tried.
    for (std::size_t i = 0; i < r.counts.size(); ++i) {
      buffer* b = a_buf();
      b->count = r.counts[i];
      std::memset(b->text, 'a' + static_cast<int>(i), sizeof b->text);
      if (tail != nullptr)
        tail->fptr = to_addr(b);
      else
        m->bufptr = to_addr(b);
      tail = b;
    }
    char out[200];
    // Filling with '#' shows whether anything is written past the n bytes reported.
    std::memset(out, '#', sizeof out);
    // With room 12 and counts {2, 100, 2}, 2 bytes come from the first buffer and the 100 is cut
    // to the 10 bytes of room left.
    const int n = copy_from_buffers(out, r.room, m);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), r.expect);
    EXPECT_EQ(out[n], '#');  // no terminator written
  }
}

TEST_F(SegmentTest, QueuesAreFirstInFirstOut) {
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  // queue_mdb and message_out both append to the tail of queue 7.
  EXPECT_EQ(queue_mdb(7, a), 0);
  EXPECT_EQ(message_out(7, b), 0);
  EXPECT_EQ(dequeue_mdb(7), a);
  // A dequeued block is unlinked from the queue, so its fptr no longer points at b.
  EXPECT_EQ(a->fptr, 0u);
  EXPECT_EQ(recvmsg(7), b);
  EXPECT_EQ(dequeue_mdb(7), nullptr);
  // An empty queue has head address 0.
  EXPECT_EQ(shm->mdb[7], 0u);
}

TEST_F(SegmentTest, AChainOfBlocksIsAppendedWhole) {
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  mdbrec* c = a_mdb();
  mdbrec* d = a_mdb();
  queue_mdb(128, a);
  b->fptr = to_addr(c);
  // b still points at c, so queueing b appends both blocks in chain order.
  queue_mdb(128, b);
  queue_mdb(128, d);
  for (mdbrec* want : {a, b, c, d}) EXPECT_EQ(dequeue_mdb(128), want);
  EXPECT_EQ(dequeue_mdb(128), nullptr);
}

TEST_F(SegmentTest, CleanQueueTakesBlocksAppendedWhileItRuns) {
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  copy_to_buffers("first", 5, a);
  queue_mdb(40, a);
  // Hold the block pool lock: the cleaner takes `a` off the queue and then
  // waits in d_mdb. Append `b` at that moment, then let it go on.
  ASSERT_EQ(lock_wait(semid, SEM_MDBS), 0);
  const pid_t cleaner = zvtest::fork_child([] {
    clean_queue(40);
    return 0;
  });
  // Polls for up to about 5 seconds in 1 ms steps until exactly one process is waiting on the
  // block pool semaphore.
  for (int i = 0; i < 5000 && sem_getncnt(semid, SEM_MDBS) != 1; ++i) ::usleep(1000);
  ASSERT_EQ(sem_getncnt(semid, SEM_MDBS), 1);
  EXPECT_EQ(shm->mdb[40], 0u);  // `a` is already off the queue
  // The queue is already empty here, so b becomes its new head while the cleaner is blocked.
  ASSERT_EQ(queue_mdb(40, b), 0);
  lock_rel(semid, SEM_MDBS);
  // The cleaner exits only once the queue is empty again, so b must have been taken and freed as
  // well.
  EXPECT_EQ(zvtest::wait_child(cleaner), 0);
  EXPECT_EQ(shm->mdb[40], 0u);
  ExpectPoolsWhole();
}

TEST_F(SegmentTest, EmptyQueueGivesEverythingBack) {
  for (int i = 0; i < 3; ++i) {
    mdbrec* m = a_mdb();
    copy_to_buffers(pattern(100).data(), 100, m);
    queue_mdb(3, m);
  }
  // empty_queue gives back each queued block together with all its buffers.
  empty_queue(3);
  EXPECT_EQ(shm->mdb[3], 0u);
  ExpectPoolsWhole();
}

// Everything a refused call could have touched: the whole segment.
std::vector<unsigned char> snapshot() {
  // The copy spans the whole shared segment, so any change a call makes anywhere in it shows in
  // the comparison.
  const auto* p = reinterpret_cast<const unsigned char*>(shm);
  return {p, p + sizeof *shm};
}

TEST_F(SegmentTest, QueueIndexesOutsideTheRangeAreRefusedEverywhere) {
  mdbrec* m = a_mdb();
  mdbrec* other = a_mdb();
  queue_mdb(5, other);
  const auto before = snapshot();
  // The test treats -1 and every index from 138 up as outside the queue range.
  for (const int q : {-1, 138, 139, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(queue_mdb(q, m), -1);
    EXPECT_EQ(message_out(q, m), -1);
    EXPECT_EQ(dequeue_mdb(q), nullptr);
    EXPECT_EQ(recvmsg(q), nullptr);
    EXPECT_EQ(waitformsg(q), nullptr);
    clean_queue(q);
    empty_queue(q);
    EXPECT_EQ(sendtoq("text", q), -1);
    EXPECT_EQ(send_message("text", q, 201), -1);
    EXPECT_EQ(clear_output_buffer(q), -1);
    // Every call refused above must leave every byte of the segment as it was.
    EXPECT_TRUE(snapshot() == before);
  }
  // A door whose input queue index is bad does not wait for an answer.
  zv::inq = 200;
  waitforempty(who);
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(SegmentTest, ForeignBlocksAndBuffersAreRefused) {
  const auto before = snapshot();
  // These pointers fall inside the pools but not on an item boundary (4 and 8 bytes in).
  auto* mid_block = reinterpret_cast<mdbrec*>(reinterpret_cast<char*>(&shm->mdblist[3]) + 4);
  auto* mid_buffer = reinterpret_cast<buffer*>(reinterpret_cast<char*>(&shm->buflist[3]) + 8);
  // A block on the stack, outside the segment.
  mdbrec outside{};
  d_mdb(nullptr);
  d_mdb(mid_block);
  d_mdb(&outside);
  d_buf(nullptr);
  d_buf(mid_buffer);
  release_mdb(mid_block);
  release_buffers(mid_buffer);
  EXPECT_EQ(queue_mdb(5, nullptr), -1);
  EXPECT_EQ(queue_mdb(5, &outside), -1);
  EXPECT_EQ(copy_to_buffers("abc", 3, &outside), 0);
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(SegmentTest, WithoutTheLockNothingIsTouched) {
  mdbrec* m = a_mdb();
  buffer* b = a_buf();
  queue_mdb(9, a_mdb());
  const int good = semid;
  const auto before = snapshot();
  // Invalid semaphore set: each call must fail at its lock and then return its failure value
  // without touching the segment.
  semid = -1;  // every lock_wait fails
  EXPECT_EQ(a_mdb(), nullptr);
  EXPECT_EQ(a_buf(), nullptr);
  d_mdb(m);
  d_buf(b);
  EXPECT_EQ(queue_mdb(9, m), -1);
  EXPECT_EQ(dequeue_mdb(9), nullptr);
  clean_queue(9);
  EXPECT_EQ(copy_to_buffers("abc", 3, m), 0);
  semid = good;
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(SegmentTest, AQueueThatLoopsIsNotWalkedForever) {
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  a->fptr = to_addr(b);
  b->fptr = to_addr(a);  // corrupted: a cycle
  // Queue 11's head leads into the two-block cycle.
  shm->mdb[11] = to_addr(a);
  SegmentBrokenOnPurpose();
  mdbrec* c = a_mdb();
  // Appending needs the tail of the queue; on a cycle, queue_mdb gives up with -1 instead of
  // walking forever.
  EXPECT_EQ(queue_mdb(11, c), -1);
  // A value of 1 means the queue lock was released on that failure path.
  EXPECT_EQ(sem_getval(semid, SEM_QUEUES), 1);  // lock given back
}

// ---- Whole chains under one hold ----
//
// copy_to_buffers, release_buffers and release_mdb take and give back many
// items under one hold of their lock. Each must leave the segment byte for
// byte as the one-at-a-time operations (a_buf, d_buf, d_mdb) would: the
// same buffers in the same chain order, the same free lists, counts and
// results, also when the pool runs dry or a free link is broken.

// Whole-segment snapshots to compare against and to go back to.
void restore(const std::vector<unsigned char>& s) { std::memcpy(shm, s.data(), s.size()); }

// The one-at-a-time reference operations.
int copy_one_at_a_time(const char* src, int length, mdbrec* m) {
  buffer* tail = nullptr;
  // Finds the last buffer of the existing chain, or leaves tail null when the block has none.
  for (addr32 a = m->bufptr; a != 0; a = tail->fptr) tail = from_addr<buffer>(a);
  int stored = 0;
  while (length > 0) {
    // Pieces are at most BUFFER_TEXT bytes; the last one carries the remainder.
    const int n = length < BUFFER_TEXT ? length : BUFFER_TEXT;
    length -= n;
    buffer* b = a_buf();
    // A dry pool ends the copy; stored then counts only the pieces that got a buffer.
    if (b == nullptr) break;
    b->count = n;
    std::memcpy(b->text, src + stored, static_cast<std::size_t>(n));
    if (tail != nullptr)
      tail->fptr = to_addr(b);
    else
      m->bufptr = to_addr(b);
    tail = b;
    stored += n;
  }
  return stored;
}
void release_buffers_one_at_a_time(buffer* b) {
  while (b != nullptr) {
    // The next link is read first because d_buf reuses fptr to link the buffer into the free list.
    buffer* next = b->fptr != 0 ? from_addr<buffer>(b->fptr) : nullptr;
    d_buf(b);
    b = next;
  }
}
void release_mdb_one_at_a_time(mdbrec* m) {
  while (m != nullptr) {
    // Frees a block's buffers before the block itself, then moves along the block chain.
    if (m->bufptr != 0) release_buffers_one_at_a_time(from_addr<buffer>(m->bufptr));
    mdbrec* next = m->fptr != 0 ? from_addr<mdbrec>(m->fptr) : nullptr;
    d_mdb(m);
    m = next;
  }
}

// Both free lists in a scrambled order (not address order), so that a
// batch taken or given back in the wrong order shows.
void scramble_free_lists() {
  // Starts from a whole, address-ordered segment, then takes every item so both free lists are
  // empty.
  clear_shared_mem();
  std::vector<buffer*> bufs;
  std::vector<mdbrec*> mdbs;
  for (int i = 0; i < NUM_BUFFERS; ++i) bufs.push_back(a_buf());
  for (int i = 0; i < NUM_MDBS; ++i) mdbs.push_back(a_mdb());
  // 149 is odd, so i*149 mod 512 visits each index once; the order begins 0, 149, 298, 447, 84, so
  // the free list no longer matches address order.
  for (int i = 0; i < NUM_BUFFERS; ++i) d_buf(bufs[static_cast<std::size_t>((i * 149) % NUM_BUFFERS)]);
  for (int i = 0; i < NUM_MDBS; ++i) d_mdb(mdbs[static_cast<std::size_t>((i * 211) % NUM_MDBS)]);
}

TEST_F(SegmentTest, CopyToBuffersLeavesTheSegmentAsOneBufferAtATime) {
  struct row {
    const char* what;
    int already;      // bytes the block carries before
    int length;       // bytes to store
    int free;         // buffers left free before the copy (-1: all)
    int broken_link;  // the free buffer at this position links outside the pool (-1: none)
  } rows[] = {
      {"one byte", 0, 1, -1, -1},
      {"one full buffer", 0, 64, -1, -1},
      {"one byte into a second buffer", 0, 65, -1, -1},
      {"an output block", 0, 510, -1, -1},
      {"an output block, exactly enough buffers", 0, 510, 8, -1},
      {"an output block, pool dry after five", 0, 510, 5, -1},
      {"an output block, pool empty", 0, 510, 0, -1},
      {"a formatting buffer in one hold", 0, 2048, -1, -1},
      {"one byte past a hold", 0, 2049, -1, -1},
      {"dry in the second hold", 0, 4000, 40, -1},
      {"dry exactly at the end of a hold", 0, 4000, 32, -1},
      {"every buffer of the pool", 0, NUM_BUFFERS * BUFFER_TEXT, -1, -1},
      {"more than the pool holds", 0, NUM_BUFFERS * BUFFER_TEXT + 1, -1, -1},
      {"appends to a chain", 70, 300, -1, -1},
      {"appends, pool dry part-way", 70, 300, 3, -1},
      {"broken free link ends the list there", 0, 510, -1, 3},
      {"broken link on the first free buffer", 0, 510, -1, 0},
  };
  std::string text;
  // One byte more than the whole pool can hold, long enough for the largest row.
  for (int i = 0; i < NUM_BUFFERS * BUFFER_TEXT + 1; ++i) text.push_back(static_cast<char>('a' + i % 23));
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scramble_free_lists();
    mdbrec* m = a_mdb();
    if (r.already > 0) {
      ASSERT_EQ(copy_one_at_a_time(text.data(), r.already, m), r.already);
    }
    if (r.free >= 0) {
      while (shm->free_b_cnt > r.free) ASSERT_NE(a_buf(), nullptr);
    }
    if (r.broken_link >= 0) {
      // Walks broken_link steps along the free list, which is linked through fptr from freebuf.
      buffer* b = from_addr<buffer>(shm->freebuf);
      for (int i = 0; i < r.broken_link; ++i) b = from_addr<buffer>(b->fptr);
      // This link points outside the pool, so a walk of the free list must stop there.
      b->fptr = 0x12345678;
      SegmentBrokenOnPurpose();
    }
    // Both versions start from the same bytes: the batched result is saved, the segment restored,
    // and then the reference runs.
    const auto before = snapshot();
    const int batched = copy_to_buffers(text.data(), r.length, m);
    const auto after_batched = snapshot();
    restore(before);
    const int reference = copy_one_at_a_time(text.data(), r.length, m);
    EXPECT_EQ(batched, reference);
    // Equal snapshots mean the same buffers, chain order, free list and counts.
    EXPECT_TRUE(after_batched == snapshot());
    // The buffer lock must be given back even when the pool ran dry or the free list was broken.
    EXPECT_EQ(sem_getval(semid, SEM_BUFS), 1);
  }
}

TEST_F(SegmentTest, ReleasingChainsLeavesTheSegmentAsOneItemAtATime) {
  struct row {
    const char* what;
    std::vector<int> bytes;  // one block per entry, carrying that many bytes
    bool buffers_only;       // release_buffers of the first block's chain
  } rows[] = {
      {"a single buffer", {10}, true},
      {"an output block's chain", {510}, true},
      {"a long chain", {5000}, true},
      {"every free buffer", {(NUM_BUFFERS - 1) * BUFFER_TEXT}, true},
      {"a block without text", {0}, false},
      {"a block with its buffers", {510}, false},
      {"a chain of blocks, some without text", {0, 300, 1, 0, 2048}, false},
      {"many blocks", {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}, false},
  };
  std::string text(NUM_BUFFERS * BUFFER_TEXT, 'x');
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scramble_free_lists();
    // Take a few items first so the released ones go back in front of
    // others, then build the blocks.
    a_buf();
    // These two items stay held through the row, so released items go back in front of other free
    // ones.
    a_mdb();
    std::vector<mdbrec*> blocks;
    for (const int n : r.bytes) {
      mdbrec* m = a_mdb();
      ASSERT_EQ(copy_one_at_a_time(text.data(), n, m), n);
      // Links the blocks through fptr so release_mdb sees one chain.
      if (!blocks.empty()) blocks.back()->fptr = to_addr(m);
      blocks.push_back(m);
    }
    const auto before = snapshot();
    if (r.buffers_only)
      release_buffers(from_addr<buffer>(blocks[0]->bufptr));
    else
      release_mdb(blocks[0]);
    const auto after_batched = snapshot();
    restore(before);
    if (r.buffers_only)
      release_buffers_one_at_a_time(from_addr<buffer>(blocks[0]->bufptr));
    else
      release_mdb_one_at_a_time(blocks[0]);
    EXPECT_TRUE(after_batched == snapshot());
    // Only the buffer taken first stays out; every buffer of the built chain is back.
    EXPECT_EQ(shm->free_b_cnt, NUM_BUFFERS - 1);  // all but the one taken first
    if (!r.buffers_only) {
      EXPECT_EQ(shm->free_m_cnt, NUM_MDBS - 1);
    }
  }
}

TEST_F(SegmentTest, AChainCostsOneLockPairPerPool) {
  const std::string text(3000, 't');
  // Builds a block holding the given number of bytes, using the batched copy.
  const auto block_with = [&](int bytes) {
    mdbrec* m = a_mdb();
    copy_to_buffers(text.data(), bytes, m);
    return m;
  };
  const auto chain_of_three = [&] {
    mdbrec* a = block_with(510);
    mdbrec* b = block_with(0);
    a->fptr = to_addr(b);
    // Three blocks, the middle one without text, joined through fptr.
    b->fptr = to_addr(block_with(130));
    return a;
  };
  // Returns an operation that stores the given number of bytes into the block passed to it.
  const auto store = [&](int bytes) { return [&text, bytes](mdbrec* m) { copy_to_buffers(text.data(), bytes, m); }; };
  struct row {
    const char* what;
    std::function<mdbrec*()> setup;  // not counted
    std::function<void(mdbrec*)> op;
    unsigned long semops;
  } rows[] = {
      {"store an output block", [&] { return block_with(0); }, store(510), 2},
      {"store a formatting buffer", [&] { return block_with(0); }, store(2048), 2},
      {"store one byte more", [&] { return block_with(0); }, store(2049), 4},
      {"give back an output block's buffers", [&] { return block_with(510); },
       [](mdbrec* m) { release_buffers(from_addr<buffer>(m->bufptr)); }, 2},
      {"give back a block without text", [&] { return block_with(0); }, release_mdb, 2},
      {"give back a block with text", [&] { return block_with(510); }, release_mdb, 4},
      {"give back a chain of blocks", chain_of_three, release_mdb, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clear_shared_mem();
    mdbrec* m = r.setup();
    // Counting starts after setup, so only the operation under test is measured.
    const unsigned long start = semop_calls;
    r.op(m);
    // A lock and its release are two semops: 2048 bytes (32 buffers) fit one hold, 2049 need a
    // second; a block with text costs one pair for buffers and one for blocks, and a chain of
    // blocks costs no more.
    EXPECT_EQ(semop_calls - start, r.semops);
  }
}

TEST_F(SegmentTest, AReleaseWithoutTheLockLeavesTheChainAsItWas) {
  mdbrec* m = a_mdb();
  copy_to_buffers(pattern(300).data(), 300, m);
  const int good = semid;
  const auto before = snapshot();
  semid = -1;
  // The release cannot take its lock, so the chain must stay linked and readable.
  release_buffers(from_addr<buffer>(m->bufptr));
  semid = good;
  EXPECT_TRUE(snapshot() == before);
  char out[400];
  // The text read back shows no buffer of the chain was given away.
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(copy_from_buffers(out, sizeof out, m))), pattern(300));
}

TEST_F(SegmentTest, WaitForMsgReturnsABlockThatArrivesLater) {
  mdbrec* m = a_mdb();
  const pid_t sender = zvtest::fork_child([m] {
    ::usleep(100000);
    // m lies in the shared segment, so the child can queue the block the parent is waiting for;
    // exit status 1 marks a refused queue_mdb.
    return queue_mdb(20, m) == 0 ? 0 : 1;
  });
  // waitformsg blocks until the child's block arrives about 100 ms later.
  EXPECT_EQ(waitformsg(20), m);
  EXPECT_EQ(zvtest::wait_child(sender), 0);
}

}  // namespace
