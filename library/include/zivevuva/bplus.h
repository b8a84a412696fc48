// bplus: the disk B+tree index.
//
// One index is one file. String keys of up to 99 bytes, compared without
// regard to the case of the letters A-Z, each carry two 32-bit numbers that
// belong to the caller. Every entry, in interior blocks as in leaves, is a
// key of the index. All integers are 32-bit two's complement, little-endian.
// A block is addressed by its position (byte offset in the file); -1 means
// "no block".
//
// File layout
//   offset  size  content
//   0       1024  root block (laid out as every block)
//   1024    4     free-list head: position of the first free block, -1 if none
//   1028    4     number of levels (1 while the root is the only block)
//   1032    1024  blocks, back to back: 1032, 2056, 3080, ... (1032 + n*1024)
// The first 1032 bytes (the header) are always read and written in one
// transfer at offset 0.
//
// Block (index_block, 1024 bytes)
//   0     4     blkpos   the block's own position (the root: 0 when made,
//                        later whatever its last absorbed child had)
//   4     4     used     bytes of `entries` in use, 0..1012
//   8     4     leftptr  child holding the keys before entry 0; -1 in a leaf
//   12    1012  entries  entries packed back to back from byte 0
//
// Entry (inside `entries`, 13 + n bytes for a key of n bytes)
//   0     4     childptr child holding the keys between this entry and the
//                        next (after it, for the last); -1 in a leaf
//   4     4     recptr   caller's number, stored and handed back unchanged
//   8     4     reclen   caller's number, stored and handed back unchanged
//   12    n+1   key      the key bytes and one NUL
//
// Free block: word 0 = position of the next free block (-1 ends the chain),
// word 8 (the leftptr place) = -2; the other bytes keep what the block held.
//
// Order: as strcasecmp in the POSIX locale (A-Z folded to a-z, bytes compared
// unsigned, a prefix sorts first). Keys equal under it exist only in an index
// that allows duplicates; the one added last comes first. A block splits when
// an insertion would take it over 1012 bytes; a block other than the root
// that drops below 506 bytes after a deletion is merged with a neighbour or
// takes one entry over from it through the parent.
//
// Cache: four 1024-byte slots shared by every index open in the process;
// the root lives in the descriptor and never enters the cache. The victim
// for a new block is always the slot after the current one (0,1,2,3,0,...).
// A changed block reaches the file when its slot is taken, or when its index
// is flushed or closed. Blocks made by a split or a new root are written at
// once. Nothing here allocates from the heap.
//
// Cursor depth: `path` has INDEX_PATH_STEPS (21) steps. Every block other
// than the root holds at least one entry, and an interior root holds at least
// one, so level d of a tree has at least 2^d blocks and a tree of L levels at
// least 2^L - 2 blocks below the root. Positions are 32-bit, so a file holds
// at most 2,097,151 blocks below the root: no tree can have more than 21
// levels, and the cursor never runs out of room. A damaged file that leads
// deeper is cut off at that depth (the block there is treated as a leaf).
//
// Damaged or foreign files never make the library read or write outside its
// buffers, loop or crash: a block that comes back short from the file, has
// `used` outside 0..1012, or holds an entry that overruns `used` or whose key
// has no NUL within 100 bytes is treated as an empty leaf; a block's own
// position field is taken from where it was read; a child position below
// 1032, or one already on the way down, is treated as "no child". The costs
// are a range check and one bounded memchr per entry when a block comes in
// from the file, and a few comparisons per step down. check_index() reports
// all of these, and every other broken rule, by block and rule.
//
// Cache of unchanged blocks. Beneath the four slots, block reads are served
// from a second, bounded cache that holds only blocks exactly as they are in
// the file: a block enters it after a whole 1024-byte read or a successful
// whole-block write, and any write that touches a cached block replaces or
// drops it. It is keyed by the file's device and inode and the block's
// position, never by the file number (which is reused), and shared by every
// descriptor open on the same file in the process. It changes no write: the
// four slots, their replacement order and every write (position, bytes,
// moment) are as described above. A lookup that finds a block there lends
// it to the slot instead of copying it (a slot copies it before anything
// changes it) and makes no system call. A cached block is judged by the
// layout rules once, the first time it is used after it entered (a block
// that breaks them is treated as above, as an empty leaf), and the first
// search in a block whose keys are in order makes a table of its entry
// offsets, four folded letters of each key and, in an interior block of at
// most 46 entries, each entry's child: from then on the block is searched by
// halving over those numbers without reading the block itself, which is read
// only where four letters tie (keys are then compared eight letters at a
// time) and where an entry is handed back. Any other block is walked entry
// by entry; both give the same answers.
// Lookups (find_ix, find_key, locate_key, find_exact) fill it with every
// block they read. Adding and deleting keys fill it with interior blocks
// only, since nearly every leaf they read is changed and written back soon,
// and caching it would cost more than the read it saves; a write brings a
// block already cached up to date. Walks (next_key, prev_key, first_key,
// last_key), flushing and closing take cached blocks but add none, so a long
// walk does not push out what lookups use. When it is full, the blocks
// looked up least recently go first (a clock).
//
// What this changes for a reader whose file another process rewrites: the
// four slots never noticed such changes either, but blocks outside them were
// read afresh each time. Now a block that this process has cached may be
// served, unchanged, until the index is closed: make_index, open_index,
// reset_buffers and close_index forget the file's cached blocks, so nothing
// stale outlives one open descriptor (opening the same file again in the
// process renews the blocks of every descriptor on it). A file replaced by
// rename, as zv-msg build does, is another inode: open descriptors go on
// reading the old file as they always did, and the next open sees the new one.
//
// Sizing: every process has its own cache. The built-in one holds
// INDEX_CACHE_DEFAULT_BLOCKS (256) blocks, about 385 KiB, enough for the
// whole index of a message library of some 5,000 labels; most of it is only
// touched when used. A process that searches larger indexes gives the cache
// memory of its own with index_cache_memory (index_cache_bytes(n) bytes hold
// n blocks; an index of k keys of about m bytes takes about
// k * (m + 13) / 700 blocks); index_cache_memory(nullptr, 0) turns it off and
// index_cache_stats shows how well it serves.
//
// Errors: the documented results do not change, but every index remembers
// the first transfer that failed since it was made or opened (a failed
// create or open, a read or write refused by the system, or a block read
// that ends at the end of the file) and index_error returns that errno, also
// after close_index, so that a caller can tell a file that was written
// whole from one that was not. Once a write has failed (a full disk, a
// file-size limit), nothing more is written to that file until it is opened
// again: no header or block that points at blocks which never reached the
// file overwrites what it held, so a change that fails leaves the file as
// it last was whole, apart from the part of a block that was written.
//
// Not thread-safe: all indexes of a process share the caches and the current
// block. No file locks are taken.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "Zivevuva's headers need C++20: compile with -std=c++20 (or later)"
#endif

#include <cstddef>
#include <cstdint>

namespace zv {

inline constexpr int32_t INDEX_KEY_MAX = 99;        // longest key, bytes
inline constexpr int32_t INDEX_BLOCK_SIZE = 1024;   // one block on file
inline constexpr int32_t INDEX_HEADER_SIZE = 1032;  // root + free head + levels
inline constexpr int32_t INDEX_ENTRIES_SIZE = 1012; // entry bytes per block
inline constexpr int32_t split_size = 1012;         // most bytes a block holds
inline constexpr int32_t comb_size = 506;           // below this, repair
inline constexpr int32_t INDEX_ENTRY_FIXED = 13;    // entry bytes besides key
inline constexpr int32_t INDEX_FREE_MARK = -2;      // leftptr of a free block

// The deepest tree whose blocks fit below 32-bit positions (see above).
inline constexpr int32_t INDEX_PATH_STEPS = 21;

namespace detail {
constexpr int64_t blocks_below_root_max() {
  return (int64_t{INT32_MAX} - INDEX_HEADER_SIZE) / INDEX_BLOCK_SIZE + 1;
}
constexpr int32_t deepest_tree() {
  int32_t levels = 1;
  while ((int64_t{1} << (levels + 1)) - 2 <= blocks_below_root_max()) ++levels;
  return levels;
}
}  // namespace detail
static_assert(detail::deepest_tree() == INDEX_PATH_STEPS);

// The caller's buffer for one entry. Its first 13 + n bytes have the layout
// of an entry in a block; operations that hand an entry back copy only those.
struct index_entry {
  int32_t childptr;
  int32_t recptr;
  int32_t reclen;
  char key[100];
};
static_assert(sizeof(index_entry) == 112);
static_assert(offsetof(index_entry, childptr) == 0);
static_assert(offsetof(index_entry, recptr) == 4);
static_assert(offsetof(index_entry, reclen) == 8);
static_assert(offsetof(index_entry, key) == 12);

struct index_block {
  int32_t blkpos;
  int32_t used;
  int32_t leftptr;
  char entries[1012];
};
static_assert(sizeof(index_block) == 1024);
static_assert(offsetof(index_block, blkpos) == 0);
static_assert(offsetof(index_block, used) == 4);
static_assert(offsetof(index_block, leftptr) == 8);
static_assert(offsetof(index_block, entries) == 12);

struct index_header {
  index_block root;
  int32_t freelist;
  int32_t levels;
};
static_assert(sizeof(index_header) == 1032);
static_assert(offsetof(index_header, root) == 0);
static_assert(offsetof(index_header, freelist) == 1024);
static_assert(offsetof(index_header, levels) == 1028);

// One step of the cursor: the block passed at a level and an entry offset
// in its `entries` (-1 before the first entry, `used` after the last).
struct index_step {
  int32_t blkpos;
  int32_t entpos;
};
static_assert(sizeof(index_step) == 8);

// The control block of one open index; owned by the caller, kept in place
// from open to close.
struct index_desc {
  int32_t fd;     // open file, -1 when opening or creating failed / closed
  int32_t dirty;  // 1 when `header` has changes the file lacks
  int32_t level;  // cursor level: 0 is the root
  int32_t dups;   // 1 when equal keys may be added
  index_step path[INDEX_PATH_STEPS];
  index_header header;  // image of the file's first 1032 bytes
};
static_assert(offsetof(index_desc, fd) == 0);
static_assert(offsetof(index_desc, dirty) == 4);
static_assert(offsetof(index_desc, level) == 8);
static_assert(offsetof(index_desc, dups) == 12);
static_assert(offsetof(index_desc, path) == 16);
static_assert(offsetof(index_desc, header) == 16 + 8 * INDEX_PATH_STEPS);
static_assert(sizeof(index_desc) == 16 + 8 * INDEX_PATH_STEPS + 1032);

// ---- Creating, opening, flushing, closing. None of these block. ----

// Creates (or empties) the file, permissions 0664 less the umask, and writes
// an empty index into it; the cursor is before the first key. Returns 1, or
// 0 when the file cannot be created (then `fd` is -1 and nothing is written;
// errno and index_error say why). A header write that fails still returns 1:
// index_error tells.
int make_index(const char* file_name, index_desc* desc, int dups);

// Opens an existing index file for reading and writing and reads its header;
// the cursor is before the first key. Returns 1, or 0 with `fd` -1 when the
// file cannot be opened (nothing is created). A header that comes back short
// opens as an empty index; a damaged root is treated as an empty leaf.
int open_index(const char* file_name, index_desc* desc, int dups);

// Writes the header when it changed and every changed cached block of this
// index; the index stays open. A write that fails is kept for index_error.
void buffer_flush(index_desc* desc);

// Makes every cached block of this index unfindable (blocks stay as they
// are) and forgets its blocks in the cache of unchanged blocks.
void reset_buffers(index_desc* desc);

// buffer_flush, reset_buffers, close the file; `fd` becomes -1. Returns 1,
// also when a write failed: ask index_error afterwards.
int close_index(index_desc* desc);

// The errno of the first transfer of this index that failed since it was
// made or opened, 0 when none did; ENODATA for a read that ended at the end
// of the file. Still answers after close_index, until the descriptor is
// made or opened again. More than 64 indexes open at once share one answer
// beyond the 64th (never 0 when any of them failed). Does not block.
int index_error(const index_desc* desc);

// ---- Cache of unchanged blocks (see the top of this file) ----

inline constexpr int32_t INDEX_CACHE_DEFAULT_BLOCKS = 256;

// The constants' former lower-case names, kept so that doors written
// against them still build.
inline constexpr int32_t index_key_max = INDEX_KEY_MAX;
inline constexpr int32_t index_block_size = INDEX_BLOCK_SIZE;
inline constexpr int32_t index_header_size = INDEX_HEADER_SIZE;
inline constexpr int32_t index_entries_size = INDEX_ENTRIES_SIZE;
inline constexpr int32_t index_entry_fixed = INDEX_ENTRY_FIXED;
inline constexpr int32_t index_free_mark = INDEX_FREE_MARK;
inline constexpr int32_t index_path_steps = INDEX_PATH_STEPS;
inline constexpr int32_t index_cache_default_blocks = INDEX_CACHE_DEFAULT_BLOCKS;

struct index_cache_info {
  int32_t capacity;  // blocks it can hold; 0 when off
  int32_t blocks;    // blocks it holds now
  long hits;         // block reads served from it
  long misses;       // block reads that went to the file
  long fills;        // blocks put in (after a read or a write)
  long evictions;    // blocks pushed out to make room
};

// Bytes of memory that hold a cache of `blocks` blocks.
size_t index_cache_bytes(int32_t blocks);
// Gives the cache `bytes` bytes at `mem`, which stay the cache's until the
// next call has returned (static memory, or memory the caller keeps that
// long); nullptr or too few bytes turn the cache off. Drops every cached
// block (it may be called with indexes open, between operations). Returns
// the blocks it can hold. Does not block.
int32_t index_cache_memory(void* mem, size_t bytes);
// Back to the built-in cache of INDEX_CACHE_DEFAULT_BLOCKS blocks, empty.
int32_t index_cache_default();
// Counts since the cache was last given its memory.
void index_cache_stats(index_cache_info* info);

// ---- Cursor and lookups. Only `key` (and for find_exact `recptr`) is read
// from the caller's entry. A key without a NUL in its 100 bytes is never
// found and never read past its buffer. ----

// Cursor before the first key. Returns 1.
int first_key(index_desc* desc);
// Cursor after the last key. Returns 1.
int last_key(index_desc* desc);
// 1 with the next key's entry copied out; -2 at the end (entry untouched,
// cursor after the last key).
int next_key(index_entry* entry, index_desc* desc);
// 1 with the previous key's entry copied out; -2 at the start (entry
// untouched, cursor before the first key).
int prev_key(index_entry* entry, index_desc* desc);
// Descends for the entry's key; find != 0 is find mode, 0 insert mode.
// Returns 1 when an equal key was met, else 0.
int find_ix(index_entry* entry, index_desc* desc, int find);
// 1 with the stored entry copied out (the newest among equal keys), else 0.
int find_key(index_entry* entry, index_desc* desc);
// 1: equal key, stored entry copied out; 0: none equal, the smallest greater
// key copied out; -2: none equal or greater, entry untouched.
int locate_key(index_entry* entry, index_desc* desc);
// 1 when found by key and, where duplicates are allowed, by `recptr` too
// (the stored entry is then copied out in the duplicates case); else 0.
int find_exact(index_entry* entry, index_desc* desc);

// ---- Changes ----

// Adds the entry (its `childptr` is set to -1 first). Returns 1 when added,
// 0 when refused: an equal key is present and duplicates are not allowed, or
// the key has no NUL within its 100 bytes. Nothing changes on 0.
int add_key(index_entry* entry, index_desc* desc);
// Inserts the entry right after the cursor's entry at the cursor's level,
// splitting as needed; `childptr` is stored as given. Returns 1, or 0 (and
// does nothing) when the key has no NUL within its 100 bytes.
int insert_ix(index_entry* entry, index_desc* desc);
// Removes the entry matching by key (and by `recptr` where duplicates are
// allowed). Returns 1 when removed, 0 when none matched (nothing changes)
// or when a damaged block left nothing that could be removed.
int delete_key(index_entry* entry, index_desc* desc);

// Prints "\n  <text> - Record Number <recno>\n" to standard output, the text
// chosen by msgno 0..2 (open/close, read, write); other numbers print nothing.
// Offered to callers; no index operation calls it.
void error(int msgno, long recno);

// Key order of the index: -1, 0 or 1.
int key_compare(const char* a, const char* b);

// ---- Structural checker ----

enum class index_rule : int32_t {
  none = 0,
  io_error,          // the file could not be read
  header_short,      // file shorter than the 1032-byte header
  file_length,       // length is not 1032 + n*1024
  used_range,        // used outside 0..1012
  entry_overrun,     // an entry runs past `used`
  key_no_nul,        // a key has no NUL within 100 bytes / the block
  empty_block,       // a block other than the root holds no entry
  child_in_leaf,     // leftptr -1 but an entry has a child
  missing_child,     // interior block with an entry whose childptr is -1
  child_position,    // child outside the file or not on a block boundary
  blkpos_mismatch,   // a block's own position field is wrong
  block_twice,       // a block is reached twice (tree or free list)
  key_order,         // keys out of order across the tree
  equal_keys,        // equal keys where duplicates are not allowed
  leaf_depth,        // leaves at different depths
  levels_mismatch,   // `levels` differs from the tree's depth
  too_deep,          // the tree goes deeper than the cursor can follow
  free_marker,       // a free block lacks -2 in its leftptr place
  free_position,     // a free-list position outside the file
  block_lost,        // a block neither in the tree nor on the free list
};

// Text naming a rule, e.g. "used outside 0..1012".
const char* index_rule_text(index_rule rule);

struct index_check_report {
  index_rule rule;   // first broken rule, none when sound
  int32_t block;     // position of the block concerned, -1 for the file
  int32_t keys;      // keys met in the tree
  int32_t levels;    // depth of the tree (levels)
  int32_t blocks;    // blocks below the header in the file
  int32_t free_blocks;
  char detail[160];  // one line naming the block and the rule
};

// Checks the file on an open descriptor (positioned reads only; the file
// offset and the cache are not touched). dups 0 also refuses equal keys.
// Returns 1 when sound, 0 when a rule is broken, -1 when unreadable; the
// report says which rule and where. Uses static buffers: not reentrant.
int check_index_fd(int fd, int dups, index_check_report* report);
// The same on a file by name (opened read-only).
int check_index(const char* file_name, int dups, index_check_report* report);
// Checks only what an index must have to be one, for a tool about to change
// or read a file it was given: the header (length at least 1032 bytes and on
// the block grid, levels 1 for a leaf root and 2..21 otherwise, a free-list
// head of -1 or a block of the file) and the root (the layout rules, keys in
// order, no children in a leaf root, every child of an interior root a block
// of the file). Positioned reads of 1032 bytes only; does not block on
// anything but the file. Returns 1 when they hold, 0 when a rule is broken
// (the report names it), -1 when the file cannot be read.
int check_index_top(int fd, index_check_report* report);

}  // namespace zv
