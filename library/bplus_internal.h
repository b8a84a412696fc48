// bplus internals: the state and the inner steps that the index's source
// files share. Not installed and not for callers: everything public is in
// bplus.h, which also describes the file format, the cache and the cursor.
//
// Source files of the index, each using only those listed before it:
//   bplus_files.cpp   the state below, block validity, file calls, the table
//                     of open index files with their sticky errors, the cache
//                     of unchanged blocks
//   bplus.cpp         the four-slot cache, flush and close, the cursor's
//                     guards, key order, error texts
//   bplus_nav.cpp     block-level steps, creating and opening, the cursor
//                     (first/last/next/prev) and the lookups
//   bplus_insert.cpp  the free list, split, level insertion, add_key, insert_ix
//   bplus_delete.cpp  replace_entry, combineblk, delete_key
//   bplus_check.cpp   the structural checker
//
// Every public operation runs to its end before the next one starts; the
// state below is process-wide and not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zivevuva/bplus.h>

namespace zv::btree {

// ------------------------------------------------------------------- state

// One slot of the block cache. The block's own `blkpos` doubles as the tag;
// an empty slot has blkpos -1, which no lookup asks for.
struct cache_slot {
  int32_t dirty;  // 1 when `block` holds changes its file lacks
  int32_t fd;     // file of the index the block belongs to; no_file if none
  index_block block;
};
static_assert(sizeof(cache_slot) == 1032);

inline constexpr int cache_slots = 4;
static_assert((cache_slots & (cache_slots - 1)) == 0, "slots are counted round with a mask");
// Mark for a slot that belongs to no file. -1 rather than 0, so that an index
// that happens to be open on descriptor 0 can never hit a released slot.
inline constexpr int32_t no_file = -1;

// The index being worked on. Every public operation that moves a cursor or
// touches keys sets it from its argument first; the inner steps below read
// and change the cursor (`level`, `path`), the header image and `fd` of this
// descriptor only. buffer_flush, reset_buffers and close_index work on their
// argument and leave it alone.
extern index_desc* pci;

// The current block: the block that the block-level steps (next_entry,
// scan_blk, find_block, ...) work on. It is either `pci`'s root image in the
// descriptor or the `block` of cache slot `cache_ptr`; retrieve_block sets it
// and records its position in `pci->path[level].blkpos`. It stays valid only
// until the next fetch: a fetch may reuse another slot, never this one.
extern index_block* block_ptr;

// A second block held across a fetch by split (the new right-hand block,
// which ins_level then reuses for a new root) and by combineblk (the
// neighbour). It points into a slot that the next fetch cannot take, because
// the victim of a fetch is always the slot after the current one.
extern index_block* spare_block;

extern cache_slot bt_buffer[cache_slots];
extern cache_slot* const mci;  // the first slot
extern int cache_ptr;          // slot of the block fetched last (0..3)
extern int cache_init;         // 1 once init_cache has run

// Whether the last insert_ix split a block (delete_key must then find the
// successor's entry again after replacing an interior key).
extern bool last_insert_split;

// Offsets of the entries of a block, in order, made when the block passed
// the layout rules; `sorted` when its keys are in order too, so that it may
// be searched by halving. At most 77 entries fit a block (13 bytes each).
// Keys in order all begin with the first `skip` letters that the first and
// the last key share (case aside); `pre` holds the next four letters of each
// key, folded to lower case, first letter highest (0 past the key's end), so
// that a search compares numbers and reads a key only where four letters tie.
// In a block whose keys are in order the numbers never go down.
// The table also copies what a search reads from the block's first line
// (`used`, `leftptr`, the first letters every key shares) and, in a block
// with children and at most 46 entries, each entry's child: a search in an
// interior block then reads the table alone, and one in a leaf reads the
// block only where it compares or copies a key.
// Layout of `cells`, packed so that a search reads as few lines as it can:
// `count` numbers of four bytes (pre), `count` offsets of two bytes, then,
// with `children`, `count` child positions of four bytes.
struct block_table {
  uint8_t valid;     // describes the block as it is now
  uint8_t sorted;    // keys in ascending order (equal keys allowed); skip and pre are set
  uint8_t count;     // entries
  uint8_t skip;      // letters shared by every key
  uint8_t children;  // cells hold the entries' children
  uint8_t unused[3];
  int32_t used;      // the block's own fields
  int32_t leftptr;
  unsigned char lead[8];  // the first min(skip, 8) shared letters, folded
  unsigned char cells[(INDEX_ENTRIES_SIZE / INDEX_ENTRY_FIXED) * 6];
};
inline constexpr int32_t table_children_max = static_cast<int32_t>(sizeof(block_table::cells) / 10);
inline uint32_t table_pre(const block_table* t, int32_t i) {
  uint32_t v;
  std::memcpy(&v, t->cells + 4 * i, 4);
  return v;
}
inline int32_t table_off(const block_table* t, int32_t i) {
  uint16_t v;
  std::memcpy(&v, t->cells + 4 * t->count + 2 * i, 2);
  return v;
}
inline int32_t table_child(const block_table* t, int32_t i) {
  int32_t v;
  std::memcpy(&v, t->cells + 6 * t->count + 4 * i, 4);
  return v;
}

// Four letters of a key from `from` on, folded, first highest; 0 for the
// letters past its NUL. Never reads past the NUL.
inline uint32_t key_prefix(const char* key, int32_t from);

// One block of the cache of unchanged blocks: the bytes as they are in the
// file, and its table, made when a search first needs it.
struct clean_block {
  block_table table;
  index_block block;
};

// The table of each cache slot's own bytes, valid from the moment the block
// came from the file (or the cache of unchanged blocks) until the slot is
// marked changed or taken for another block (slot_changed).
extern block_table slot_tables[cache_slots];

// A slot whose block came unchanged from the cache of unchanged blocks
// borrows that cached block instead of holding a copy: slot_views[s] points
// at it (nullptr while the slot holds its own bytes), and the cached block
// stays in place, unchanged, until the slot lets it go. The slot keeps its
// tag (`blkpos`) in its own memory. Before a borrowed block may be changed,
// written or reused, own_slot copies it into the slot: every step that
// changes a block runs on an owned one (slot_changed, own_current, new_cache).
extern index_block* slot_views[cache_slots];
// The entry of the cache of unchanged blocks that slot_views[s] borrows.
extern int32_t slot_entry[cache_slots];
inline index_block* slot_block(int s) { return slot_views[s] != nullptr ? slot_views[s] : &bt_buffer[s].block; }
// Copies a borrowed block into its slot, keeping the slot's tag, and points
// `block_ptr` and `spare_block` at the copy where they pointed at the view.
void own_slot(int s);
// The offset table to search block `b` by halving with (a borrowed block's,
// a slot's own, or for `pci`'s root image one made on first use), or
// nullptr when `b` must be walked.
const block_table* table_of(const index_block* b);
// The root image of `pci` changed: its table is made again when needed.
void root_changed();

// Which blocks that are read or written may enter the cache of unchanged
// blocks (a block already there is always brought up to date by a write):
//   all       every block: lookups, which come back to the same blocks;
//   interior  blocks with children only: while keys are added or deleted,
//             when nearly every leaf that is read is changed and written
//             back soon, so caching it would cost more than the read it saves,
//             while the few interior blocks are read again and again;
//   none      no block: walks (first_key, last_key, next_key, prev_key), which
//             read each leaf once, and flushing and closing; they still take
//             blocks that are there.
enum class fill_policy : uint8_t { all, interior, none };
extern fill_policy fill_mode;

// Sets fill_mode for the life of an operation; an operation inside another
// keeps the stricter of the two.
struct fill_scope {
  fill_policy was = fill_mode;
  explicit fill_scope(fill_policy p) {
    if (static_cast<uint8_t>(p) > static_cast<uint8_t>(fill_mode)) fill_mode = p;
  }
  ~fill_scope() { fill_mode = was; }
  fill_scope(const fill_scope&) = delete;
  fill_scope& operator=(const fill_scope&) = delete;
};
struct walk_scope : fill_scope {
  walk_scope() : fill_scope(fill_policy::none) {}
};
struct change_scope : fill_scope {
  change_scope() : fill_scope(fill_policy::interior) {}
};

// ---------------------------------------------------------- entry helpers

// Offset of the key within an entry: childptr, recptr, reclen come first.
inline constexpr int32_t entry_key_offset = 12;

inline int32_t get32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Every byte with A-Z folded to a-z, for comparing keys a byte at a time.
struct fold_table {
  unsigned char to[256];
  constexpr fold_table() : to{} {
    for (int c = 0; c < 256; ++c) to[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
};
inline constexpr fold_table fold{};

inline uint32_t key_prefix(const char* key, int32_t from) {
  const auto* k = reinterpret_cast<const unsigned char*>(key) + from;
  uint32_t v = 0;
  bool ended = false;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = ended ? 0 : k[i];
    ended = c == 0;
    v = v << 8 | fold.to[c];
  }
  return v;
}

// Eight bytes at a time. Bytes are numbered from the lowest (the first in
// memory on the little-endian machines this runs on).
inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline constexpr uint64_t bytes_high = 0x8080808080808080u;
inline constexpr uint64_t bytes_one = 0x0101010101010101u;
// A-Z turned into a-z in each of the eight bytes, every other byte unchanged.
inline uint64_t fold64(uint64_t v) {
  uint64_t low7 = v & ~bytes_high;
  uint64_t from_a = low7 + bytes_one * (0x80 - 'A');     // high bit: at or above 'A'
  uint64_t past_z = low7 + bytes_one * (0x80 - 'Z' - 1); // high bit: above 'Z'
  uint64_t upper = from_a & ~past_z & ~v & bytes_high;
  return v | (upper >> 2);
}
// The high bit of the lowest zero byte is the lowest bit set (bits above it
// may be set wrongly); 0 when no byte is zero.
inline uint64_t zero_bytes(uint64_t v) { return (v - bytes_one) & ~v & bytes_high; }

// key_prefix of a stored key that may be read eight bytes at a time up to
// `end` (the end of its block's memory).
inline uint32_t stored_prefix(const char* key, int32_t from, const char* end) {
  const auto* k = reinterpret_cast<const unsigned char*>(key) + from;
  if (reinterpret_cast<const char*>(k) + 8 > end) return key_prefix(key, from);
  uint64_t v = fold64(load64(k));
  if (uint64_t z = zero_bytes(v)) v &= ((z & (~z + 1)) >> 7) - 1;  // nothing from the NUL on
  return __builtin_bswap32(static_cast<uint32_t>(v));
}

// A wanted key made ready once per search: its letters folded, followed by
// at least eight zero bytes, so that every block on the way down compares
// with it four or eight letters at a time.
struct wanted_key {
  const char* key;  // the caller's key, with its NUL within 100 bytes
  int32_t len;
  alignas(8) unsigned char folded[INDEX_KEY_MAX + 1 + 8 + 3];
};
inline void want_key(wanted_key* w, const char* key, int32_t len) {
  w->key = key;
  w->len = len;
  int32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v = fold64(load64(reinterpret_cast<const unsigned char*>(key) + i));
    std::memcpy(w->folded + i, &v, 8);
  }
  for (; i < len; ++i) w->folded[i] = fold.to[static_cast<unsigned char>(key[i])];
  std::memset(w->folded + len, 0, 8);  // nothing reads further
}
// The wanted key's four letters from `from` on, as key_prefix gives them.
inline uint32_t wanted_prefix(const wanted_key* w, int32_t from) {
  uint32_t v;
  std::memcpy(&v, w->folded + from, 4);
  return __builtin_bswap32(v);
}
// compare_keys(wanted from `from`, stored key from `from`), eight letters at
// a time while the stored key's bytes lie before `end`.
inline int compare_wanted(const wanted_key* w, int32_t from, const char* stored, const char* end) {
  const unsigned char* f = w->folded + from;
  const auto* s = reinterpret_cast<const unsigned char*>(stored) + from;
  while (reinterpret_cast<const char*>(s) + 8 <= end) {
    uint64_t a = load64(f), b = fold64(load64(s));
    uint64_t z = zero_bytes(a);
    uint64_t x = a ^ b;
    if (x == 0) {
      if (z != 0) return 0;
      f += 8;
      s += 8;
      continue;
    }
    int d = __builtin_ctzll(x) & ~7;
    if (z != 0 && __builtin_ctzll(z) < d) return 0;  // both ended before they differ
    return ((a >> d) & 0xFF) < ((b >> d) & 0xFF) ? -1 : 1;
  }
  for (;; ++f, ++s) {
    unsigned char ca = *f, cb = fold.to[*s];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// Key order: -1, 0 or 1 as strcasecmp in the POSIX locale gives the sign.
inline int compare_keys(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    unsigned char ca = fold.to[*x], cb = fold.to[*y];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// The level count from the file is never consulted; wherever a foreign file
// left it, it steps by one without overflowing.
inline int32_t bump(int32_t v, int32_t by) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(by));
}

// Length of the key of the entry at `off`, never reading past `used`.
inline int32_t key_len(const index_block* b, int32_t off) {
  int32_t start = off + entry_key_offset;
  int32_t lim = b->used - start;
  if (lim <= 0) return 0;
  const void* z = std::memchr(b->entries + start, 0, static_cast<size_t>(lim));
  return z ? static_cast<int32_t>(static_cast<const char*>(z) - (b->entries + start)) : lim;
}
// Bytes taken by the entry at `off`: 13 + its key length.
inline int32_t entry_size(const index_block* b, int32_t off) { return INDEX_ENTRY_FIXED + key_len(b, off); }
inline int32_t child_at(const index_block* b, int32_t off) { return get32(b->entries + off); }
inline const char* key_at(const index_block* b, int32_t off) { return b->entries + off + entry_key_offset; }

// Length of a caller's key, or -1 when it has no NUL in its 100 bytes.
inline int32_t caller_key_len(const index_entry* e) {
  const void* z = std::memchr(e->key, 0, sizeof e->key);
  return z ? static_cast<int32_t>(static_cast<const char*>(z) - e->key) : -1;
}
// Bytes a caller's entry takes in a block: 13 + its key length.
inline int32_t caller_size(const index_entry* e) {
  return INDEX_ENTRY_FIXED + static_cast<int32_t>(std::strlen(e->key));
}

// ------------------------------------- file calls and open files (bplus_files.cpp)

// Length of the file in bytes, -1 when it cannot be learnt.
long filelength(int fd);
// Reads `len` bytes at `pos` of `pci`'s file. Returns the bytes read (short
// at the end of the file), -1 on failure or for a negative position.
long read_if(long pos, void* buf, long len);
// Writes `len` bytes at `pos` of file `fd`; nothing for a negative position.
void write_if(int fd, long pos, const void* buf, long len);
// Creates (empties) the file with 0664 less the umask; an O_RDWR descriptor or -1.
int creat_if(const char* name);
int open_if(const char* name);
void close_if(int fd);

// Reads the block at `pos` of `pci`'s file into cache slot `slot` for
// load_cache: from the cache of unchanged blocks when it is there, else
// from the file (filling the cache when fill_mode allows). Sets the slot's
// offset table. Returns the bytes read (1024 when whole); `sane` says
// whether the bytes pass the layout rules. Judged once per block entering
// the cache, not on every visit.
long read_block(int slot, long pos, bool* sane);
// load_cache's quick way: when the block at `pos` of `pci`'s file is in the
// cache of unchanged blocks and passed the layout rules, lends it to slot
// `slot` (slot_views) and returns true; else changes nothing and returns
// false. Does not block.
bool lend_block(int slot, int32_t pos);

// The table of open index files, which keys the cache of unchanged blocks
// and keeps each index's first failed transfer. make_index and open_index
// call files_opened once `d->fd` is set (with the errno of a failed create
// or open, else 0); reset_buffers calls files_forget; close_index calls
// files_closed with the number the file had. The error stays readable
// (file_error) after the close until the descriptor is opened again.
void files_opened(const index_desc* d, int err);
void files_forget(const index_desc* d);
void files_closed(const index_desc* d, int fd);
int file_error(const index_desc* d);

// ---------------------------------------------------------- block validity

// The first layout rule the block breaks, index_rule::none when it keeps
// them all: `used` within 0..1012 (used_range), every entry within `used`
// (entry_overrun), every key with its NUL within 100 bytes (key_no_nul).
// The reader and the checker both judge blocks by it. Given a table, it
// also records the entries' offsets and whether their keys are in order,
// in the same pass (the table is valid only when the result is none).
index_rule block_layout(const index_block* b, block_table* table = nullptr);
inline bool block_sane(const index_block* b) { return block_layout(b) == index_rule::none; }
void make_empty_leaf(index_block* b);

// Is `pos` a child the cursor may enter at `level`? It must lie past the
// header, the cursor must have room, and the block must not be one already
// passed on the way down (which would be a cycle).
inline bool child_ok(int32_t level, int32_t pos) {
  if (pos < INDEX_HEADER_SIZE || level >= INDEX_PATH_STEPS) return false;
  for (int32_t i = 1; i < level; ++i)
    if (pci->path[i].blkpos == pos) return false;
  return true;
}
// Keeps a cursor step inside its block: -1, an entry that ends within
// `used`, or `used`. Only a cursor that went stale elsewhere needs it.
inline void clamp_entpos(int32_t level) {
  int32_t& ep = pci->path[level].entpos;
  if (ep < -1) ep = -1;
  if (ep >= 0 && ep + INDEX_ENTRY_FIXED > block_ptr->used) ep = block_ptr->used;
}
inline int32_t clamp_level(int32_t level) {
  if (level < 0) return 0;
  if (level >= INDEX_PATH_STEPS) return INDEX_PATH_STEPS - 1;
  return level;
}

// -------------------------------------------------------------------- cache

void init_cache();
// The slot holding `pos` of `pci`'s file becomes current: 1; else -1.
inline int find_cache(int32_t pos) {
  const int32_t fd = pci->fd;
  for (int i = 0; i < cache_slots; ++i) {
    if (mci[i].block.blkpos == pos && mci[i].fd == fd) {
      cache_ptr = i;
      return 1;
    }
  }
  return -1;
}
// Takes the slot after the current one for `pci`'s file, writing its block
// back first when it is dirty; clean, owned and not made current. Returns
// its number.
int new_cache();
// new_cache, make it current, read the block at `pos` into it. A block that
// cannot be read whole or breaks the layout rules becomes an empty leaf; the
// slot is tagged with `pos` whatever the block's own field says.
void load_cache(int32_t pos);
// find_cache, else load_cache; `block_ptr` = the current slot's block.
inline void get_cache(int32_t pos) {
  if (find_cache(pos) == -1) load_cache(pos);
  block_ptr = slot_block(cache_ptr);
}
// The block at `level` becomes current: the root image for level 0, else
// through get_cache. Records its position in `pci->path[level].blkpos`.
// The table to search the current block of slot cache_ptr by halving with,
// or nullptr when it must be walked. A borrowed block's table is made the
// first time a search needs it.
inline const block_table* slot_table() {
  int s = cache_ptr;
  if (index_block* v = slot_views[s]) {
    auto* c = reinterpret_cast<clean_block*>(reinterpret_cast<uintptr_t>(v) - offsetof(clean_block, block));
    if (!c->table.valid) block_layout(v, &c->table);
    return c->table.valid && c->table.sorted ? &c->table : nullptr;
  }
  const block_table* t = &slot_tables[s];
  return t->valid && t->sorted ? t : nullptr;
}

inline void retrieve_block(int32_t level, int32_t pos) {
  if (level == 0) {
    block_ptr = &pci->header.root;
    pci->path[0].blkpos = block_ptr->blkpos;
  } else {
    get_cache(pos);
    pci->path[level].blkpos = mci[cache_ptr].block.blkpos;  // the slot's tag: where the block lies
  }
}
// Marks the current block changed (the descriptor's `dirty` for the root,
// else slot `cache_ptr`'s). Run before any other block is fetched.
void update_block();
// Empties slot `s` after its block was written out as free.
void release_slot(int s);
// Marks slot `s` changed: owned, dirty, and its offset table no longer valid.
void slot_changed(int s);
// Makes the current block one that may be changed: owns its slot. For the
// steps that change a block before marking it (del_block, write_free).
void own_current();
// Takes the slot after the current one as new_cache does, but leaves a
// borrowed block borrowed (read_block lets it go): for load_cache only.
int take_slot();
// The slot whose block `b` is, or -1 (the root image, a caller's buffer).
inline int slot_of(const index_block* b) {
  auto at = reinterpret_cast<uintptr_t>(b), first = reinterpret_cast<uintptr_t>(&bt_buffer[0].block);
  if (at < first || at > reinterpret_cast<uintptr_t>(&bt_buffer[cache_slots - 1].block)) return -1;
  return static_cast<int>((at - first) / sizeof(cache_slot));
}

// ------------------------------------------------------ block-level steps

inline int32_t& cur_entpos() { return pci->path[pci->level].entpos; }
int32_t next_entry(int32_t off);
int32_t scan_blk(int32_t b);
int32_t prev_entry(int32_t off);
int32_t last_entry();
int32_t last_entry_of(const index_block* b);
void copy_entry(void* dst, const char* src);
void moveup(index_block* b, int32_t off, int32_t count);
void movedown(index_block* b, int32_t off, int32_t count);
void ins_block(index_block* b, const index_entry* e, int32_t off);
void del_block(index_block* b, int32_t off);

// Steps the cursor forward as next_key does, without copying anything out.
int advance(index_desc* d);

// ---------------------------------------------------- free list, insertion

// Position for a new block: the head of the free list (which then moves on
// and marks the header changed), else the end of the file on the block grid.
int32_t get_free();
// Turns block `b` (a slot's memory) into a free block: -2 in its leftptr
// place, the old free-list head in its first word; writes it at `pos` at
// once and makes it the head (header marked changed). The caller releases
// the slot afterwards.
void write_free(int32_t pos, index_block* b);

// split: the current block (`block_ptr`, at `level`, already marked changed)
// cannot take entry `e` at the insertion offset `pci->path[level].entpos`.
// After: the entries from the split offset on moved to a new right-hand block
// in the slot after the current one, which `spare_block` points at, with a
// position from get_free, written to the file at once and clean; `e` is in
// whichever half it belongs to, or is itself the separator; `sep` holds the
// separator (all 112 bytes when it is `e`) with `childptr` = the new block.
// The current slot and `cache_ptr` are unchanged; the cursor's `entpos` at
// `level` is left at the split offset (insert_ix sets the cursor afresh).
void split(int32_t level, const index_entry* e, index_entry* sep);

// ins_level, level >= 0: inserts `e` into the current block at
// `pci->path[level].entpos`; the caller checked that it fits and marked the
// block changed. Nothing else moves.
// ins_level, level -1: right after split has split the root. Before: the
// root image holds the left half, `spare_block` the slot of the right half
// (already written). After: that slot holds a copy of the left half under a
// new position, written at once and clean; the root holds `e` alone over it;
// cursor at level 0 on entry 0; `levels` up by one; header marked changed.
void ins_level(int32_t level, const index_entry* e);

// ----------------------------------------------------------------- deletion

// replace_entry: puts `e` in place of the entry at the cursor (`pci->level`,
// its `entpos`), keeping that entry's `childptr`. Before: the cursor is on
// an entry. It fetches the cursor's block again, removes the old entry and
// runs insert_ix, so a longer key may split the block and blocks above it.
// After, when nothing split: the block that received `e` is current and
// marked changed, the cursor on `e`. After a split (`last_insert_split`):
// the cursor is where find_ix in insert mode leaves it for `e`'s key, and
// the leaf it ends in is marked changed too (one more write-back).
void replace_entry(index_entry* e);

// combineblk: repairs the block at `pos` holding `used` bytes, below 506,
// with the cursor on it (`pci->level` >= 1, `path` leading down to it).
// It fetches the parent, then the neighbour (held as `spare_block`), then
// the block again, so both stay in the cache while it works.
// Returns 1 after a merge: one of the two blocks was written out as free
// and its slot released, the survivor is marked changed; the cursor is at
// the parent's level on the separator, which the caller removes next.
// Returns 0 after a rotation (the separator came down, the neighbour's
// nearest entry went up through replace_entry; both blocks changed) or when
// nothing could be done (nothing changed); the cursor is then at the
// parent's level and no longer significant for the caller.
int combineblk(int32_t pos, int32_t used);

}  // namespace zv::btree
