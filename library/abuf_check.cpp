// abuf_check: the structural checker of the segment's pools and queues.
//
// What it reads (records.h; offsets within shared_mem_structure):
//   buflist[512] at 182812, buffer (72 bytes): fptr at 0
//   freebuf at 219676, free_b_cnt at 219680
//   mdblist[512] at 219684, mdbrec (16 bytes): bufptr at 8, fptr at 12
//   freemdb at 227876, free_m_cnt at 227880
//   mdb[138] at 227884: the queue heads
// Links are absolute addresses of a segment attached at SEGMENT_ADDR. The
// checker turns a link into an element index by its offset from there, so
// it reads a copy of a segment as well as the attached one, and never
// follows a link as a pointer.
//
// Each block and buffer gets a place when the walk first meets it: the free
// list, a queue (blocks), or the chain of a queued block (buffers). Meeting
// it again in the same list is a loop; in another place, a block or buffer
// in two places. Every element is placed at most once, so the walk ends
// after at most 512 steps per pool.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <zivevuva/abuf.h>
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace zv {

namespace {

// Places. 0: none yet; FREE_LIST: the pool's free list; from FIRST_OWNER on:
// a queue (blocks: FIRST_OWNER + queue index) or the chain of a block
// (buffers: FIRST_OWNER + block index).
constexpr std::int16_t NO_PLACE = 0;
constexpr std::int16_t FREE_LIST = 1;
constexpr std::int16_t FIRST_OWNER = 2;
static_assert(FIRST_OWNER + NUM_QUEUES < INT16_MAX && FIRST_OWNER + NUM_MDBS < INT16_MAX, "places fit int16");

constexpr std::uint32_t BUFLIST_ADDR =
    static_cast<std::uint32_t>(SEGMENT_ADDR + offsetof(shared_mem_structure, buflist));
constexpr std::uint32_t MDBLIST_ADDR =
    static_cast<std::uint32_t>(SEGMENT_ADDR + offsetof(shared_mem_structure, mdblist));

// The element index a link names, or -1 when it names none exactly.
template <std::size_t SIZE, int COUNT>
int index_of(addr32 link, std::uint32_t base) noexcept {
  if (link < base) return -1;
  const std::uint32_t off = link - base;
  if (off % SIZE != 0 || off / SIZE >= static_cast<std::uint32_t>(COUNT)) return -1;
  return static_cast<int>(off / SIZE);
}
int mdb_index(addr32 link) noexcept { return index_of<sizeof(mdbrec), NUM_MDBS>(link, MDBLIST_ADDR); }
int buf_index(addr32 link) noexcept { return index_of<sizeof(buffer), NUM_BUFFERS>(link, BUFLIST_ADDR); }

std::uint32_t mdb_addr(int i) noexcept { return MDBLIST_ADDR + static_cast<std::uint32_t>(i) * sizeof(mdbrec); }
std::uint32_t buf_addr(int i) noexcept { return BUFLIST_ADDR + static_cast<std::uint32_t>(i) * sizeof(buffer); }

struct walker {
  const shared_mem_structure* seg;
  segment_report* rep;
  std::int16_t block_place[NUM_MDBS];
  std::int16_t buffer_place[NUM_BUFFERS];

  // Names a block place, e.g. "the free block list", "queue 5".
  void block_place_text(char* out, std::size_t size, std::int16_t place) const {
    if (place == FREE_LIST)
      std::snprintf(out, size, "the free block list");
    else
      std::snprintf(out, size, "queue %d", place - FIRST_OWNER);
  }

  // Names a buffer place, e.g. "the chain of block 3 (queue 5)".
  void buffer_place_text(char* out, std::size_t size, std::int16_t place) const {
    if (place == FREE_LIST) {
      std::snprintf(out, size, "the free buffer list");
      return;
    }
    const int m = place - FIRST_OWNER;
    std::snprintf(out, size, "the chain of block %d (queue %d)", m, block_place[m] - FIRST_OWNER);
  }

  int broken(segment_rule rule) {
    rep->rule = rule;
    return 0;
  }

  // Walks the list of blocks that starts at `head` (the free list, or a
  // queue), placing each block. 1 when sound, 0 when a rule is broken.
  int walk_blocks(addr32 head, std::int16_t place, int* counted) {
    char where[48];
    block_place_text(where, sizeof where, place);
    addr32 link = head;
    int prev = -1;
    while (link != 0) {
      const int m = mdb_index(link);
      if (m < 0) {
        if (prev < 0)
          std::snprintf(rep->detail, sizeof rep->detail, "%s: its head %lx is not a block of the pool", where,
                        static_cast<unsigned long>(link));
        else
          std::snprintf(rep->detail, sizeof rep->detail, "%s: the link %lx after block %d is not a block of the pool",
                        where, static_cast<unsigned long>(link), prev);
        return broken(segment_rule::outside_pool);
      }
      if (block_place[m] == place) {
        std::snprintf(rep->detail, sizeof rep->detail, "%s loops: it comes back to block %d at %lx", where, m,
                      static_cast<unsigned long>(mdb_addr(m)));
        return broken(segment_rule::loop);
      }
      if (block_place[m] != NO_PLACE) {
        char first[48];
        block_place_text(first, sizeof first, block_place[m]);
        std::snprintf(rep->detail, sizeof rep->detail, "block %d at %lx is on %s and on %s", m,
                      static_cast<unsigned long>(mdb_addr(m)), first, where);
        return broken(segment_rule::in_two_places);
      }
      block_place[m] = place;
      ++*counted;
      prev = m;
      link = seg->mdblist[m].fptr;
    }
    return 1;
  }

  // Walks the buffers that start at `head` (the free list, or the chain of
  // a queued block), placing each buffer.
  int walk_buffers(addr32 head, std::int16_t place, int* counted) {
    char where[64];
    buffer_place_text(where, sizeof where, place);
    addr32 link = head;
    int prev = -1;
    while (link != 0) {
      const int b = buf_index(link);
      if (b < 0) {
        if (prev < 0)
          std::snprintf(rep->detail, sizeof rep->detail, "%s: its head %lx is not a buffer of the pool", where,
                        static_cast<unsigned long>(link));
        else
          std::snprintf(rep->detail, sizeof rep->detail,
                        "%s: the link %lx after buffer %d is not a buffer of the pool", where,
                        static_cast<unsigned long>(link), prev);
        return broken(segment_rule::outside_pool);
      }
      if (buffer_place[b] == place) {
        std::snprintf(rep->detail, sizeof rep->detail, "%s loops: it comes back to buffer %d at %lx", where, b,
                      static_cast<unsigned long>(buf_addr(b)));
        return broken(segment_rule::loop);
      }
      if (buffer_place[b] != NO_PLACE) {
        char first[64];
        buffer_place_text(first, sizeof first, buffer_place[b]);
        std::snprintf(rep->detail, sizeof rep->detail, "buffer %d at %lx is in %s and in %s", b,
                      static_cast<unsigned long>(buf_addr(b)), first, where);
        return broken(segment_rule::in_two_places);
      }
      buffer_place[b] = place;
      ++*counted;
      prev = b;
      link = seg->buflist[b].fptr;
    }
    return 1;
  }

  int run() {
    if (!walk_blocks(seg->freemdb, FREE_LIST, &rep->blocks_free)) return 0;
    for (int q = 0; q < NUM_QUEUES; ++q)
      if (!walk_blocks(seg->mdb[q], static_cast<std::int16_t>(FIRST_OWNER + q), &rep->blocks_queued)) return 0;
    rep->blocks_held = NUM_MDBS - rep->blocks_free - rep->blocks_queued;

    if (!walk_buffers(seg->freebuf, FREE_LIST, &rep->buffers_free)) return 0;
    // The chains of queued blocks, queue by queue in queue order.
    for (int q = 0; q < NUM_QUEUES; ++q)
      for (addr32 link = seg->mdb[q]; link != 0;) {
        const int m = mdb_index(link);
        if (m < 0) {  // the walk above checked every link; kept for a segment that changed meanwhile
          std::snprintf(rep->detail, sizeof rep->detail, "queue %d: the link %lx is not a block of the pool", q,
                        static_cast<unsigned long>(link));
          return broken(segment_rule::outside_pool);
        }
        if (!walk_buffers(seg->mdblist[m].bufptr, static_cast<std::int16_t>(FIRST_OWNER + m),
                          &rep->buffers_chained))
          return 0;
        link = seg->mdblist[m].fptr;
      }
    rep->buffers_held = NUM_BUFFERS - rep->buffers_free - rep->buffers_chained;

    if (seg->free_m_cnt != rep->blocks_free) {
      std::snprintf(rep->detail, sizeof rep->detail, "free_m_cnt is %d but the free block list holds %d blocks",
                    static_cast<int>(seg->free_m_cnt), rep->blocks_free);
      return broken(segment_rule::free_count);
    }
    if (seg->free_b_cnt != rep->buffers_free) {
      std::snprintf(rep->detail, sizeof rep->detail, "free_b_cnt is %d but the free buffer list holds %d buffers",
                    static_cast<int>(seg->free_b_cnt), rep->buffers_free);
      return broken(segment_rule::free_count);
    }
    return 1;
  }
};

// Takes one lock within wait_ms (forever when negative). 0, or -1 with errno.
int take_lock(int num, int wait_ms) {
  if (wait_ms < 0) return lock_wait(semid, num);
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(num);
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO;
  timespec limit{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1000000L};
  int r;
  do {
    r = ::semtimedop(semid, &op, 1, &limit);  // a signal starts the wait anew
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace

const char* segment_rule_text(segment_rule rule) {
  switch (rule) {
    case segment_rule::none:
      return "sound";
    case segment_rule::outside_pool:
      return "a link outside its pool";
    case segment_rule::in_two_places:
      return "a block or buffer in two places";
    case segment_rule::loop:
      return "a list that loops";
    case segment_rule::free_count:
      return "a free count that disagrees with its list";
  }
  return "unknown rule";
}

int check_segment(const shared_mem_structure* seg, segment_report* report) {
  if (seg == nullptr || report == nullptr) return -1;
  *report = segment_report{};
  report->rule = segment_rule::none;
  walker w{seg, report, {}, {}};
  return w.run();
}

int check_live_segment(segment_report* report, int wait_ms) {
  if (shm == nullptr || report == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The host's order: the queue lock first, then the block pool, then the
  // buffer pool. Every process that holds two takes them in this order.
  constexpr int ORDER[] = {SEM_QUEUES, SEM_MDBS, SEM_BUFS};
  int taken = 0;
  for (; taken < 3; ++taken)
    if (take_lock(ORDER[taken], wait_ms) != 0) break;
  int result = -1;
  const int err = taken < 3 ? errno : 0;
  if (taken == 3) result = check_segment(shm, report);
  while (taken > 0) lock_rel(semid, ORDER[--taken]);
  if (result == -1) errno = err;
  return result;
}

}  // namespace zv
