// bplus checker: walks an index file by positioned reads, outside the cache
// and the cursor, and reports the first rule of the format that it breaks
// (rules in bplus.h, index_rule). Blocks are judged by the same layout rules
// as the reader uses (block_layout).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zivevuva/bplus.h>
#include "bplus_internal.h"

namespace zv {

using btree::block_layout;
using btree::child_at;
using btree::entry_size;
using btree::filelength;
using btree::key_at;

namespace {

// One bit per block below the header: set once a block was met in the tree
// or on the free list. Static, so the checker allocates nothing.
constexpr int64_t ck_max_blocks = detail::blocks_below_root_max();
// One bit per block number, byte n/8, bit n%8. Block 10, for example, is bit mask 4 of byte 1. The
// array is static, so its bits outlast a call, and each full check clears the bytes it will use
// before its walk.
uint8_t ck_seen[(ck_max_blocks + 7) / 8];
// One block buffer per depth of the walk, with the root at depth 0. A child is read into the slot
// one deeper, so the parent's entries stay intact while the loop in ck_node goes on past the
// child.
index_block ck_blocks[INDEX_PATH_STEPS];
// The last key met, in walk order. Each new key is compared with it.
char ck_prev_key[INDEX_KEY_MAX + 1];

// Shared by one check. leaf_depth stays -1 until the first leaf sets it. nblocks counts the whole
// blocks below the header, capped at ck_max_blocks. dups, when nonzero, lets neighbouring keys be
// equal.
struct check_state {
  int fd;
  int dups;
  long length;
  int32_t nblocks;
  int32_t leaf_depth;
  bool have_prev;
  index_check_report* rep;
};

bool ck_fail(check_state& st, index_rule rule, int32_t block, const char* extra = nullptr) {
  // Only the first broken rule is kept, so later failures met while unwinding the walk leave the
  // report alone.
  if (st.rep->rule != index_rule::none) return false;
  st.rep->rule = rule;
  st.rep->block = block;
  // A negative block means the rule concerns the file as a whole. Otherwise the value is a byte
  // position, not a block number.
  if (block < 0)
    std::snprintf(st.rep->detail, sizeof st.rep->detail, "file: %s%s%s", index_rule_text(rule),
                  extra ? ": " : "", extra ? extra : "");
  else
    std::snprintf(st.rep->detail, sizeof st.rep->detail, "block %d: %s%s%s", static_cast<int>(block),
                  index_rule_text(rule), extra ? ": " : "", extra ? extra : "");
  // Always false, so a caller can write return ck_fail(...) to fail and report in one step.
  return false;
}

// Is `pos` a block position of this file? Then its number, else -1.
int32_t ck_block_no(const check_state& st, int32_t pos) {
  // Position 0 is the header, which holds the root, so the root never gets a block number or a
  // bit.
  if (pos < INDEX_HEADER_SIZE) return -1;
  if ((pos - INDEX_HEADER_SIZE) % INDEX_BLOCK_SIZE != 0) return -1;
  int32_t n = (pos - INDEX_HEADER_SIZE) / INDEX_BLOCK_SIZE;
  // With nblocks 5, INDEX_HEADER_SIZE + 3 * INDEX_BLOCK_SIZE gives 3, while the same position with
  // 5 in place of 3 gives -1.
  return n < st.nblocks ? n : -1;
}

// True the first time block n is met, false on any later meeting. n must already lie in
// 0..nblocks-1.
bool ck_mark(int32_t n) {
  uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
  if (ck_seen[n / 8] & bit) return false;
  ck_seen[n / 8] |= bit;
  return true;
}

bool ck_read(const check_state& st, int32_t pos, void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    // pread leaves the file offset alone, so these reads do not disturb other users of fd.
    ssize_t n = pread(st.fd, static_cast<char*>(buf) + got, len - got, pos + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end of the file (0) before len bytes counts as a failed read, just as an error
    // does.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Checks the entries of a block in memory: their layout within `used`.
// Checks the entries of a block in memory: their layout within `used`.
bool ck_entries(check_state& st, const index_block* b, int32_t pos) {
  // The layout rules run before any key or child of the block is read here.
  index_rule broken = block_layout(b);
  return broken == index_rule::none ? true : ck_fail(st, broken, pos);
}

bool ck_key(check_state& st, const char* key, int32_t pos) {
  if (st.have_prev) {
    int c = key_compare(ck_prev_key, key);
    // key is the detail text, so the report shows the first key that came too early.
    if (c > 0) return ck_fail(st, index_rule::key_order, pos, key);
    if (c == 0 && !st.dups) return ck_fail(st, index_rule::equal_keys, pos, key);
  }
  // The key is copied whole, NUL included, because the block slot may be reused before the next
  // comparison.
  std::memcpy(ck_prev_key, key, std::strlen(key) + 1);
  st.have_prev = true;
  st.rep->keys += 1;
  return true;
}

bool ck_node(check_state& st, int32_t depth, int32_t pos);

bool ck_child(check_state& st, int32_t depth, int32_t child, int32_t parent) {
  // A bad child is blamed on the parent, whose entry holds it.
  if (ck_block_no(st, child) < 0) {
    char where[24];
    std::snprintf(where, sizeof where, "child %d", static_cast<int>(child));
    return ck_fail(st, index_rule::child_position, parent, where);
  }
  // This bound also keeps depth + 1 inside ck_blocks.
  if (depth + 1 >= INDEX_PATH_STEPS) return ck_fail(st, index_rule::too_deep, child);
  return ck_node(st, depth + 1, child);
}

bool ck_node(check_state& st, int32_t depth, int32_t pos) {
  index_block* b = &ck_blocks[depth];
  if (depth > 0) {
    int32_t n = ck_block_no(st, pos);
    // The block is marked before it is read. A block linked twice, or a cycle, therefore stops
    // here instead of recursing without end.
    if (!ck_mark(n)) return ck_fail(st, index_rule::block_twice, pos);
    if (!ck_read(st, pos, b, sizeof *b)) return ck_fail(st, index_rule::io_error, pos);
    if (b->blkpos != pos) return ck_fail(st, index_rule::blkpos_mismatch, pos);
  }
  if (!ck_entries(st, b, pos)) return false;
  // Only the root may be empty, as in a fresh index.
  if (depth > 0 && b->used == 0) return ck_fail(st, index_rule::empty_block, pos);
  bool leaf = b->leftptr == -1;
  if (leaf) {
    // The first leaf reached fixes the depth, and every later leaf must match it.
    if (st.leaf_depth < 0) st.leaf_depth = depth;
    if (st.leaf_depth != depth) return ck_fail(st, index_rule::leaf_depth, pos);
  } else if (!ck_child(st, depth, b->leftptr, pos)) {
    return false;
  }
  // The leftptr subtree has been walked already. Each entry's key is checked before its child's
  // subtree, so keys are compared in sorted order across the whole tree.
  for (int32_t off = 0; off < b->used; off += entry_size(b, off)) {
    if (!ck_key(st, key_at(b, off), pos)) return false;
    int32_t child = child_at(b, off);
    if (leaf && child != -1) return ck_fail(st, index_rule::child_in_leaf, pos);
    if (!leaf) {
      if (child == -1) return ck_fail(st, index_rule::missing_child, pos);
      if (!ck_child(st, depth, child, pos)) return false;
    }
  }
  return true;
}

}  // namespace

// Values outside the enum fall through to "unknown rule".
const char* index_rule_text(index_rule rule) {
  switch (rule) {
    case index_rule::none: return "sound";
    case index_rule::io_error: return "cannot be read";
    case index_rule::header_short: return "shorter than the 1032-byte header";
    case index_rule::file_length: return "length is not 1032 + n x 1024";
    case index_rule::used_range: return "used outside 0..1012";
    case index_rule::entry_overrun: return "an entry runs past used";
    case index_rule::key_no_nul: return "a key has no NUL within 100 bytes";
    case index_rule::empty_block: return "a block below the root holds no entry";
    case index_rule::child_in_leaf: return "a leaf entry has a child";
    case index_rule::missing_child: return "an interior entry has no child";
    case index_rule::child_position: return "child position outside the file or off a block boundary";
    case index_rule::blkpos_mismatch: return "the block's own position field is wrong";
    case index_rule::block_twice: return "block reached twice";
    case index_rule::key_order: return "keys out of order";
    case index_rule::equal_keys: return "equal keys in an index without duplicates";
    case index_rule::leaf_depth: return "leaves at different depths";
    case index_rule::levels_mismatch: return "levels differs from the depth of the tree";
    case index_rule::too_deep: return "tree deeper than the cursor can follow";
    case index_rule::free_marker: return "free block without -2 in its leftptr place";
    case index_rule::free_position: return "free-list position outside the file or off a block boundary";
    case index_rule::block_lost: return "block neither in the tree nor on the free list";
  }
  return "unknown rule";
}

// Returns 1 when sound, 0 when a rule is broken, and -1 when the file cannot be measured or its
// header cannot be read.
int check_index_fd(int fd, int dups, index_check_report* report) {
  std::memset(report, 0, sizeof *report);
  report->rule = index_rule::none;
  report->block = -1;
  check_state st{fd, dups, filelength(fd), 0, -1, false, report};
  if (st.length < 0) {
    ck_fail(st, index_rule::io_error, -1);
    return -1;
  }
  if (st.length < INDEX_HEADER_SIZE) {
    ck_fail(st, index_rule::header_short, -1);
    return 0;
  }
  long over = st.length - INDEX_HEADER_SIZE;
  int64_t nblocks = over / INDEX_BLOCK_SIZE;
  // Blocks past the cap get no bit, so links to them fail as positions outside the file.
  if (nblocks > ck_max_blocks) nblocks = ck_max_blocks;
  st.nblocks = static_cast<int32_t>(nblocks);
  report->blocks = st.nblocks;
  std::memset(ck_seen, 0, static_cast<size_t>((st.nblocks + 7) / 8));

  index_header h;
  if (!ck_read(st, 0, &h, sizeof h)) {
    ck_fail(st, index_rule::io_error, 0);
    return -1;
  }
  // The root lives in the header, so it is copied into the depth-0 slot rather than read as a
  // block.
  std::memcpy(&ck_blocks[0], &h.root, sizeof h.root);
  bool tree_ok = ck_node(st, 0, 0);
  // If the walk stopped before any leaf, leaf_depth is still -1 and this gives 0.
  report->levels = st.leaf_depth + 1;
  if (tree_ok && h.levels != report->levels) {
    char got[32];
    std::snprintf(got, sizeof got, "levels %d, depth %d", static_cast<int>(h.levels),
                  static_cast<int>(report->levels));
    ck_fail(st, index_rule::levels_mismatch, 0, got);
  }

  // The free list: each position a block of the file, marked free, met once.
  int32_t pos = h.freelist;
  // The block that links to pos is the one blamed for a bad link. It stays -1 at the head, so a
  // bad head is reported as a file rule.
  int32_t from = -1;
  // The walk is skipped once the tree walk has failed. Each step marks a new bit or stops, so the
  // loop ends even when the list has a cycle.
  while (pos != -1 && report->rule == index_rule::none) {
    int32_t n = ck_block_no(st, pos);
    if (n < 0) {
      char where[32];
      std::snprintf(where, sizeof where, "free position %d", static_cast<int>(pos));
      ck_fail(st, index_rule::free_position, from, where);
      break;
    }
    int32_t w[3];
    if (!ck_read(st, pos, w, sizeof w)) {
      ck_fail(st, index_rule::io_error, pos);
      break;
    }
    // The first word is the link to the next free block and the third is the marker. An unmarked
    // block already seen in the tree is reported as reached twice rather than as a bad marker.
    if (w[2] != INDEX_FREE_MARK) {
      if (!ck_mark(n)) ck_fail(st, index_rule::block_twice, pos, "on the free list and in the tree");
      else ck_fail(st, index_rule::free_marker, pos);
      break;
    }
    if (!ck_mark(n)) {
      ck_fail(st, index_rule::block_twice, pos, "on the free list twice");
      break;
    }
    report->free_blocks += 1;
    from = pos;
    pos = w[0];
  }
  // A trailing partial block is reported only when the tree and the free list are sound, so a
  // structural rule is shown first.
  if (report->rule == index_rule::none && over % INDEX_BLOCK_SIZE != 0) ck_fail(st, index_rule::file_length, -1);
  if (report->rule == index_rule::none) {
    for (int32_t n = 0; n < st.nblocks; ++n) {
      // At this point every block must have been met in the tree or on the free list.
      if (!(ck_seen[n / 8] & (1u << (n % 8)))) {
        ck_fail(st, index_rule::block_lost, INDEX_HEADER_SIZE + n * INDEX_BLOCK_SIZE);
        break;
      }
    }
  }
  return report->rule == index_rule::none ? 1 : 0;
}

// Checks only the header and the root, reading no blocks below it and setting no bits. It is a
// cheap check for a file in use, with the same return values as check_index_fd.
int check_index_top(int fd, index_check_report* report) {
  std::memset(report, 0, sizeof *report);
  report->rule = index_rule::none;
  report->block = -1;
  // dups is 1 here, so equal keys within the root are never reported.
  check_state st{fd, 1, filelength(fd), 0, -1, false, report};
  if (st.length < 0) {
    ck_fail(st, index_rule::io_error, -1, std::strerror(errno));
    return -1;
  }
  if (st.length < INDEX_HEADER_SIZE) {
    ck_fail(st, index_rule::header_short, -1);
    return 0;
  }
  long over = st.length - INDEX_HEADER_SIZE;
  int64_t nblocks = over / INDEX_BLOCK_SIZE;
  st.nblocks = static_cast<int32_t>(nblocks > ck_max_blocks ? ck_max_blocks : nblocks);
  report->blocks = st.nblocks;
  index_header h;
  if (!ck_read(st, 0, &h, sizeof h)) {
    ck_fail(st, index_rule::io_error, 0, std::strerror(errno));
    return -1;
  }
  // Unlike the full check, the length rule comes first here, since nothing else is walked.
  if (over % INDEX_BLOCK_SIZE != 0) {
    ck_fail(st, index_rule::file_length, -1);
    return 0;
  }
  if (!ck_entries(st, &h.root, 0)) return 0;
  bool leaf = h.root.leftptr == -1;
  if (!leaf && ck_block_no(st, h.root.leftptr) < 0) {
    char where[24];
    std::snprintf(where, sizeof where, "child %d", static_cast<int>(h.root.leftptr));
    ck_fail(st, index_rule::child_position, 0, where);
    return 0;
  }
  for (int32_t off = 0; off < h.root.used; off += entry_size(&h.root, off)) {
    if (!ck_key(st, key_at(&h.root, off), 0)) return 0;
    int32_t child = child_at(&h.root, off);
    if (leaf && child != -1) {
      ck_fail(st, index_rule::child_in_leaf, 0);
      return 0;
    }
    if (!leaf && child == -1) {
      ck_fail(st, index_rule::missing_child, 0);
      return 0;
    }
    if (!leaf && ck_block_no(st, child) < 0) {
      char where[24];
      std::snprintf(where, sizeof where, "child %d", static_cast<int>(child));
      ck_fail(st, index_rule::child_position, 0, where);
      return 0;
    }
  }
  // A leaf root means one level. Otherwise the header must claim a depth the cursor can follow.
  if (leaf ? h.levels != 1 : (h.levels < 2 || h.levels > INDEX_PATH_STEPS)) {
    char got[32];
    std::snprintf(got, sizeof got, "levels %d", static_cast<int>(h.levels));
    ck_fail(st, index_rule::levels_mismatch, 0, got);
    return 0;
  }
  // Only the head of the free list is checked against the file.
  if (h.freelist != -1 && ck_block_no(st, h.freelist) < 0) {
    char where[32];
    std::snprintf(where, sizeof where, "free position %d", static_cast<int>(h.freelist));
    ck_fail(st, index_rule::free_position, -1, where);
    return 0;
  }
  return 1;
}

int check_index(const char* file_name, int dups, index_check_report* report) {
  int fd = open(file_name, O_RDONLY);
  if (fd < 0) {
    // check_index_fd never ran, so the report is filled here.
    std::memset(report, 0, sizeof *report);
    report->rule = index_rule::io_error;
    report->block = -1;
    std::snprintf(report->detail, sizeof report->detail, "file: cannot be opened: %s", std::strerror(errno));
    return -1;
  }
  int r = check_index_fd(fd, dups, report);
  close(fd);
  return r;
}

}  // namespace zv
