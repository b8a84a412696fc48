// bplus files: the bottom of the index module. The state that its files
// share (bplus_internal.h), the block validity rules, the file calls beneath
// every transfer, the table of open index files with their sticky errors,
// and the cache of unchanged blocks that serves block reads from memory (what
// a reader sees of it is described in bplus.h, "Cache of unchanged blocks").
// It uses no other file of the module; they all build on it.
//
// Memory of the cache of unchanged blocks, in the area it is given (the
// built-in static one or the caller's), from its first 64-byte boundary:
//   clean_block[capacity]   the blocks, each with its table (bplus_internal.h)
//   clean_tag[capacity]     their keys (file, position), chains and marks
//   int32_t[buckets]        hash heads (first block of each chain, -1 none)
// buckets is the power of two at or above 2 x capacity. Nothing is taken
// from the heap; a lookup hashes (file, position), walks one short chain and
// lends the cached block to the four-slot cache (nothing is copied unless
// the block is to be changed), asking the processor at once for the lines
// of its table, which the search reads next.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <zivevuva/bplus.h>
#include "bplus_internal.h"

namespace zv {

namespace btree {

// ------------------------------------------------------------ shared state

index_desc* pci = nullptr;
index_block* block_ptr = nullptr;
index_block* spare_block = nullptr;
cache_slot bt_buffer[cache_slots];
cache_slot* const mci = bt_buffer;
int cache_ptr = 0;
int cache_init = 0;
bool last_insert_split = false;

// ------------------------------------------------------------ block validity

index_rule block_layout(const index_block* b, block_table* table) {
  if (table != nullptr) table->valid = 0;
  const int32_t used = b->used;
  if (used < 0 || used > INDEX_ENTRIES_SIZE) return index_rule::used_range;
  uint16_t offs[INDEX_ENTRIES_SIZE / INDEX_ENTRY_FIXED];
  int32_t count = 0;
  int32_t off = 0;
  while (off < used) {
    if (off + INDEX_ENTRY_FIXED > used) return index_rule::entry_overrun;
    int32_t room = used - off - entry_key_offset;
    bool long_key = room > INDEX_KEY_MAX + 1;
    if (long_key) room = INDEX_KEY_MAX + 1;
    const char* key = b->entries + off + entry_key_offset;
    const void* z = std::memchr(key, 0, static_cast<size_t>(room));
    if (!z) return long_key ? index_rule::key_no_nul : index_rule::entry_overrun;
    offs[count++] = static_cast<uint16_t>(off);
    off += INDEX_ENTRY_FIXED + static_cast<int32_t>(static_cast<const char*>(z) - key);
  }
  if (table == nullptr) return index_rule::none;
  table->count = static_cast<uint8_t>(count);
  table->used = used;
  table->leftptr = b->leftptr;
  std::memcpy(table->cells + 4 * count, offs, 2 * static_cast<size_t>(count));
  table->children = b->leftptr != -1 && count <= table_children_max ? 1 : 0;
  if (table->children)
    for (int32_t i = 0; i < count; ++i) std::memcpy(table->cells + 6 * count + 4 * i, b->entries + offs[i], 4);
  table->sorted = 0;
  table->skip = 0;
  table->valid = 1;
  if (count == 0) {
    table->sorted = 1;
    return index_rule::none;
  }
  // The letters every key shares: those of the first and the last key, if
  // every key between has them too (as keys in order must).
  const auto* first = reinterpret_cast<const unsigned char*>(key_at(b, offs[0]));
  const auto* last = reinterpret_cast<const unsigned char*>(key_at(b, offs[count - 1]));
  int32_t skip = 0;
  while (first[skip] != 0 && fold.to[first[skip]] == fold.to[last[skip]]) ++skip;
  for (int32_t i = 1; i + 1 < count; ++i) {
    const auto* k = reinterpret_cast<const unsigned char*>(key_at(b, offs[i]));
    for (int32_t j = 0; j < skip; ++j)
      if (fold.to[k[j]] != fold.to[first[j]]) return index_rule::none;  // out of order (or ends early)
  }
  // Keys in order: their next four letters never go down, and where four
  // letters tie and neither key has ended, the rest decides.
  uint32_t before = 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* k = key_at(b, offs[i]);
    uint32_t p = stored_prefix(k, skip, b->entries + INDEX_ENTRIES_SIZE);
    if (i > 0 && (p < before || (p == before && (p & 0xFFu) != 0 &&
                                 compare_keys(key_at(b, offs[i - 1]) + skip + 4, k + skip + 4) > 0)))
      return index_rule::none;
    std::memcpy(table->cells + 4 * i, &p, 4);
    before = p;
  }
  table->skip = static_cast<uint8_t>(skip);
  for (int32_t j = 0; j < 8; ++j) table->lead[j] = j < skip ? fold.to[first[j]] : 0;
  table->sorted = 1;
  return index_rule::none;
}

namespace {

// ------------------------------------------------------- open index files

// One open index file (or, after close, the last outcome of one). Blocks in
// the cache are keyed by `id`, which is shared by every open descriptor of
// the same file (device and inode) and replaced whenever the file is made,
// opened or reset, so blocks read before that can never be found again.
struct open_file {
  const index_desc* desc = nullptr;  // the descriptor that opened it; nullptr: entry unused
  int fd = -1;                       // -1 once closed, or when opening failed
  uint32_t id = 0;                   // key of its blocks; 0: its blocks are not cached
  dev_t dev = 0;
  ino_t ino = 0;
  int err = 0;                       // first errno of a failed transfer, 0 while none
  bool write_failed = false;         // a write failed: nothing more is written
  uint32_t stamp = 0;                // when it was last opened or closed
  block_table root_table{};          // of the root image of `root_owner`, when valid
  const index_desc* root_owner = nullptr;
};

constexpr int open_files_max = 64;
open_file files[open_files_max];
// Stands for every index beyond the table: no cached blocks, one shared error.
open_file overflow{};
open_file* last_file = &overflow;  // the file of the last lookup
uint32_t next_id = 1;
uint32_t next_stamp = 1;

uint32_t new_id() {
  if (next_id == 0) next_id = 1;  // 0 means "not cached"
  return next_id++;
}

open_file* file_of_fd(int fd) {
  if (last_file->fd == fd && fd >= 0) return last_file;
  for (auto& f : files)
    if (f.desc != nullptr && f.fd == fd && fd >= 0) return last_file = &f;
  return &overflow;
}

void note(open_file* f, int err) {
  if (f->err == 0) f->err = err != 0 ? err : EIO;
}

// ------------------------------------------------- cache of unchanged blocks

// The tag of one cached block, kept apart from the blocks so that a lookup
// walks a few compact tags and touches only the block it finds.
struct clean_tag {
  uint32_t file;        // open_file id; 0 when the entry is empty
  int32_t pos;
  int32_t next;         // next entry in its hash chain, -1 at the end
  uint8_t ref : 1;      // looked up since the clock hand last passed
  uint8_t checked : 1;  // judged by the layout rules (sane and lendable are set)
  uint8_t sane;         // passed the layout rules (block_layout)
  int8_t borrower;      // the cache slot that borrows it, -1 none; kept in place meanwhile
  uint8_t lendable;     // sane, and its own position field is where it lies: a slot may borrow it
};
static_assert(sizeof(clean_tag) == 16);

constexpr size_t area_align = 64;

constexpr uint32_t buckets_for(int32_t blocks) {
  uint32_t b = 1;
  while (b < 2u * static_cast<uint32_t>(blocks)) b <<= 1;
  return b;
}

constexpr size_t area_bytes(int32_t blocks) {
  return area_align + static_cast<size_t>(blocks) * (sizeof(clean_block) + sizeof(clean_tag)) +
         buckets_for(blocks) * sizeof(int32_t);
}

alignas(area_align) unsigned char default_area[area_bytes(INDEX_CACHE_DEFAULT_BLOCKS)];

clean_block* blocks = nullptr;
clean_tag* tags = nullptr;
int32_t* heads = nullptr;
int32_t capacity = 0;
uint32_t bucket_mask = 0;
int32_t hand = 0;  // the clock hand: next victim candidate
bool configured = false;
index_cache_info stats{};

uint32_t bucket_of(uint32_t file, int32_t pos) {
  uint32_t h = static_cast<uint32_t>(pos) * 0x9E3779B1u ^ file * 0x85EBCA77u;
  h ^= h >> 15;
  return h & bucket_mask;
}

bool in_area(const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p);
  return capacity > 0 && at >= reinterpret_cast<uintptr_t>(blocks) &&
         at < reinterpret_cast<uintptr_t>(blocks + capacity);
}

// A cached block about to change or go: its borrower takes a copy first.
void release_borrower(int32_t i) {
  if (tags[i].borrower >= 0) own_slot(tags[i].borrower);
}

void unlink_block(int32_t i) {
  release_borrower(i);
  clean_tag& t = tags[i];
  int32_t* link = &heads[bucket_of(t.file, t.pos)];
  while (*link != -1 && *link != i) link = &tags[*link].next;
  if (*link == i) *link = t.next;
  t.file = 0;
  t.ref = 0;
  stats.blocks -= 1;
}

void prefetch_table(int32_t i) {
  const char* t = reinterpret_cast<const char*>(&blocks[i].table);
  __builtin_prefetch(t);
  __builtin_prefetch(t + 64);
  __builtin_prefetch(t + 128);
}

int32_t find_block_at(uint32_t file, int32_t pos) {
  for (int32_t i = heads[bucket_of(file, pos)]; i != -1; i = tags[i].next)
    if (tags[i].pos == pos && tags[i].file == file) return i;
  return -1;
}

void set_area(void* mem, size_t bytes) {
  for (int s = 0; s < cache_slots; ++s) own_slot(s);
  blocks = nullptr;
  tags = nullptr;
  heads = nullptr;
  capacity = 0;
  bucket_mask = 0;
  hand = 0;
  stats = index_cache_info{};
  configured = true;
  if (mem == nullptr || bytes < area_bytes(1)) return;
  auto n = static_cast<int32_t>((bytes - area_align) / (sizeof(clean_block) + sizeof(clean_tag)));
  while (n > 0 && area_bytes(n) > bytes) --n;
  auto base = reinterpret_cast<uintptr_t>(mem);
  base = (base + area_align - 1) & ~static_cast<uintptr_t>(area_align - 1);
  uint32_t nb = buckets_for(n);
  blocks = reinterpret_cast<clean_block*>(base);
  tags = reinterpret_cast<clean_tag*>(base + static_cast<size_t>(n) * sizeof(clean_block));
  heads = reinterpret_cast<int32_t*>(reinterpret_cast<uintptr_t>(tags + n));
  for (int32_t i = 0; i < n; ++i) tags[i] = clean_tag{0, 0, -1, 0, 0, 0, -1, 0};
  for (uint32_t i = 0; i < nb; ++i) heads[i] = -1;
  capacity = n;
  bucket_mask = nb - 1;
  stats.capacity = n;
}

void ensure_area() {
  if (!configured) set_area(default_area, sizeof default_area);
}

// Drops every cached block of `file`.
void purge(uint32_t file) {
  if (file == 0) return;
  for (int32_t i = 0; i < capacity; ++i)
    if (tags[i].file == file) unlink_block(i);
}

// Takes an entry for a new block: an empty one or the first the clock hand
// finds unused since it last passed, never a borrowed one. -1 when every
// entry is borrowed (a cache of four blocks or fewer).
int32_t take_entry() {
  for (int32_t steps = 0; steps < 2 * capacity + 1; ++steps) {
    clean_tag& t = tags[hand];
    int32_t i = hand;
    hand = hand + 1 == capacity ? 0 : hand + 1;
    if (t.borrower >= 0) continue;
    if (t.file == 0) return i;
    if (t.ref) {
      t.ref = 0;
      continue;
    }
    unlink_block(i);
    stats.evictions += 1;
    return i;
  }
  return -1;
}

// Puts the file's bytes of the block at `pos` into the cache (replacing what
// it held for that place), judging them by the layout rules and recording
// their offsets in the same pass. Returns the entry, or -1 when there is no
// room.
int32_t fill(uint32_t file, int32_t pos, const void* bytes) {
  int32_t i = find_block_at(file, pos);
  if (i != -1) {
    release_borrower(i);
  } else {
    i = take_entry();
    if (i == -1) return -1;
    clean_tag& t = tags[i];
    t.file = file;
    t.pos = pos;
    uint32_t h = bucket_of(file, pos);
    t.next = heads[h];
    heads[h] = i;
    stats.blocks += 1;
  }
  clean_block& c = blocks[i];
  tags[i].ref = 0;
  std::memcpy(&c.block, bytes, INDEX_BLOCK_SIZE);
  c.table.valid = 0;
  tags[i].checked = 0;
  tags[i].sane = 0;
  tags[i].lendable = 0;
  stats.fills += 1;
  return i;
}

// Judges cached block `i` by the layout rules the first time it is used
// (a block a walk only passes through needs no offset table). With
// `table` (a search is to follow) it also makes its offset table.
void check(int32_t i, bool table) {
  clean_tag& t = tags[i];
  clean_block& c = blocks[i];
  if (t.checked && (!table || c.table.valid || !t.sane)) return;
  t.sane = block_layout(&c.block, table ? &c.table : nullptr) == index_rule::none ? 1 : 0;
  t.lendable = t.sane && c.block.blkpos == t.pos ? 1 : 0;
  t.checked = 1;
}

static_assert((INDEX_BLOCK_SIZE & (INDEX_BLOCK_SIZE - 1)) == 0);
bool on_grid(long pos) { return pos >= INDEX_HEADER_SIZE && ((pos - INDEX_HEADER_SIZE) & (INDEX_BLOCK_SIZE - 1)) == 0; }

// Whether fill_mode lets block `b` enter the cache.
bool may_fill(const index_block* b) {
  if (fill_mode == fill_policy::all) return true;
  return fill_mode == fill_policy::interior && b->leftptr != -1 && b->leftptr != INDEX_FREE_MARK;
}

// Drops the cached blocks that bytes [pos, pos + len) of the file overlap.
void forget_range(uint32_t file, long pos, long len) {
  long end = pos + len;
  if (file == 0 || capacity == 0 || end <= INDEX_HEADER_SIZE) return;
  long first = pos < INDEX_HEADER_SIZE ? 0 : (pos - INDEX_HEADER_SIZE) / INDEX_BLOCK_SIZE;
  long last = (end - 1 - INDEX_HEADER_SIZE) / INDEX_BLOCK_SIZE;
  for (long n = first; n <= last; ++n) {
    int32_t i = find_block_at(file, static_cast<int32_t>(INDEX_HEADER_SIZE + n * INDEX_BLOCK_SIZE));
    if (i != -1) unlink_block(i);
  }
}

}  // namespace

fill_policy fill_mode = fill_policy::all;
block_table slot_tables[cache_slots];
index_block* slot_views[cache_slots] = {};
int32_t slot_entry[cache_slots] = {};

void own_slot(int s) {
  index_block* view = slot_views[s];
  if (view == nullptr) return;
  index_block* own = &mci[s].block;
  int32_t tag = own->blkpos;
  std::memcpy(own, view, sizeof *own);
  own->blkpos = tag;
  tags[slot_entry[s]].borrower = -1;
  slot_views[s] = nullptr;
  if (block_ptr == view) block_ptr = own;
  if (spare_block == view) spare_block = own;
}

const block_table* table_of(const index_block* b) {
  const block_table* t;
  if (in_area(b)) {
    // A borrowed block (which passed the layout rules): its table sits just
    // before it, made when a search first needs it.
    auto* c = reinterpret_cast<clean_block*>(reinterpret_cast<uintptr_t>(b) - offsetof(clean_block, block));
    if (!c->table.valid) block_layout(&c->block, &c->table);
    t = &c->table;
  } else if (b == &pci->header.root) {
    // The root's table lives with its open file and is made when a search
    // first needs it after the root changed (root_changed).
    open_file* f = pci->fd >= 0 ? file_of_fd(pci->fd) : &overflow;
    if (f == &overflow) return nullptr;
    if (!f->root_table.valid || f->root_owner != pci) {
      if (block_layout(b, &f->root_table) != index_rule::none) return nullptr;
      f->root_owner = pci;
    }
    t = &f->root_table;
  } else {
    int s = slot_of(b);
    if (s < 0) return nullptr;
    t = &slot_tables[s];
  }
  return t->valid && t->sorted ? t : nullptr;
}

void root_changed() {
  if (pci->fd >= 0) file_of_fd(pci->fd)->root_table.valid = 0;
}

// ---------------------------------------------------------------- file calls

long filelength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

namespace {

// Reads `len` bytes at `pos` of file `fd` from the file itself; a failure,
// or a read that ends at the end of the file, is noted against `f`.
long read_file(open_file* f, int fd, long pos, void* buf, long len) {
  long got = 0;
  while (got < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + got, static_cast<size_t>(len - got), pos + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) note(f, errno);
    if (n == 0) note(f, ENODATA);  // past the end of the file
    if (n <= 0) return got > 0 ? got : n;
    got += n;
  }
  return got;
}

void copy_table(block_table* to, const block_table& from) {
  size_t cells = static_cast<size_t>(from.count) * (from.children ? 10 : 6);
  std::memcpy(to, &from, offsetof(block_table, cells) + cells);
}

}  // namespace

long read_if(long pos, void* buf, long len) {
  if (pci->fd < 0) return -1;
  open_file* f = file_of_fd(pci->fd);
  if (pos < 0) {
    note(f, EINVAL);
    return -1;
  }
  if (f->id != 0 && capacity > 0 && len <= INDEX_BLOCK_SIZE && on_grid(pos)) {
    int32_t i = find_block_at(f->id, static_cast<int32_t>(pos));
    if (i != -1) {
      tags[i].ref = 1;
      std::memcpy(buf, &blocks[i].block, static_cast<size_t>(len));
      return len;
    }
  }
  return read_file(f, pci->fd, pos, buf, len);
}

bool lend_block(int slot, int32_t pos) {
  open_file* f = last_file;
  if (f->fd != pci->fd || f->fd < 0) f = file_of_fd(pci->fd);
  if (f->id == 0 || capacity == 0 || !on_grid(pos)) return false;
  int32_t i = heads[bucket_of(f->id, pos)];
  if (i == -1) return false;
  // The search reads the table's letters, offsets and children next. Most
  // chains hold one block: ask for its table at once, while its tag is
  // still being checked.
  const int32_t first = i;
  prefetch_table(first);
  while (i != -1 && !(tags[i].pos == pos && tags[i].file == f->id)) i = tags[i].next;
  if (i == -1) return false;
  if (i != first) prefetch_table(i);
  clean_tag& c = tags[i];
  if (!c.checked) check(i, fill_mode == fill_policy::all);
  if (!c.lendable || (c.borrower >= 0 && c.borrower != slot)) return false;
  clean_block* cb = &blocks[i];
  c.ref = 1;
  stats.hits += 1;
  index_block* old_view = slot_views[slot];
  if (old_view != nullptr && old_view != &cb->block) tags[slot_entry[slot]].borrower = -1;
  c.borrower = static_cast<int8_t>(slot);
  slot_views[slot] = &cb->block;
  slot_entry[slot] = i;
  slot_tables[slot].valid = 0;
  return true;
}

long read_block(int slot, long pos, bool* sane) {
  block_table* t = &slot_tables[slot];
  t->valid = 0;
  // The block the slot borrowed until now stays in place until the slot
  // holds its new block: a read that comes back short leaves the rest of
  // the slot as it was, and that is what it was.
  index_block* old_view = slot_views[slot];
  open_file* f = pci->fd >= 0 ? file_of_fd(pci->fd) : &overflow;
  bool cached = pci->fd >= 0 && f->id != 0 && capacity > 0 && on_grid(pos);
  int32_t i = cached ? find_block_at(f->id, static_cast<int32_t>(pos)) : -1;
  long got;
  if (i != -1) {
    clean_tag& c = tags[i];
    c.ref = 1;
    stats.hits += 1;
    clean_block* cb = &blocks[i];
    // Not lent (lend_block declined): the slot gets a copy.
    check(i, false);
    slot_views[slot] = nullptr;
    index_block* b = &mci[slot].block;
    std::memcpy(b, &cb->block, sizeof *b);
    got = INDEX_BLOCK_SIZE;
    *sane = c.sane != 0;
    if (c.sane) {
      check(i, true);
      copy_table(t, cb->table);
    }
  } else {
    slot_views[slot] = nullptr;
    index_block* b = &mci[slot].block;
    if (cached) stats.misses += 1;
    got = pci->fd >= 0 && pos >= 0 ? read_file(f, pci->fd, pos, b, INDEX_BLOCK_SIZE) : read_if(pos, b, INDEX_BLOCK_SIZE);
    if (got < INDEX_BLOCK_SIZE && old_view != nullptr) {
      long from = got > 0 ? got : 0;
      std::memcpy(reinterpret_cast<char*>(b) + from, reinterpret_cast<const char*>(old_view) + from,
                  static_cast<size_t>(INDEX_BLOCK_SIZE - from));
    }
    int32_t j = -1;
    if (got == INDEX_BLOCK_SIZE && cached && may_fill(b)) j = fill(f->id, static_cast<int32_t>(pos), b);
    if (j != -1) {
      check(j, true);
      *sane = tags[j].sane != 0;
      if (tags[j].sane) copy_table(t, blocks[j].table);
    } else {
      *sane = got == INDEX_BLOCK_SIZE && block_sane(b);
    }
  }
  if (old_view != nullptr) tags[slot_entry[slot]].borrower = -1;
  return got;
}

void write_if(int fd, long pos, const void* buf, long len) {
  if (fd < 0) return;
  open_file* f = file_of_fd(fd);
  if (pos < 0) {
    note(f, EINVAL);
    return;
  }
  // After a write has failed, the file gets nothing more from this open:
  // a header or block written now could point at blocks that never reached
  // it, where the file as it was still holds its last whole state.
  if (f->write_failed) return;
  bool whole = len == INDEX_BLOCK_SIZE && on_grid(pos) && f->id != 0 && capacity > 0;
  bool was_cached = whole && find_block_at(f->id, static_cast<int32_t>(pos)) != -1;
  forget_range(f->id, pos, len);
  long put = 0;
  while (put < len) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + put, static_cast<size_t>(len - put), pos + put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      note(f, n < 0 ? errno : EIO);
      f->write_failed = f != &overflow;
      return;
    }
    put += n;
  }
  if (whole && (was_cached || may_fill(static_cast<const index_block*>(buf))))
    fill(f->id, static_cast<int32_t>(pos), buf);
}

int creat_if(const char* name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0) return -1;
  close(fd);
  return open(name, O_RDWR);
}

int open_if(const char* name) { return open(name, O_RDWR); }

void close_if(int fd) {
  if (fd < 0) return;
  if (close(fd) != 0) note(file_of_fd(fd), errno);
}

// ----------------------------------------------------------- open and close

void files_opened(const index_desc* d, int err) {
  ensure_area();
  // The descriptor's own entry, else an unused one, else the one closed
  // longest ago; with every entry open, the overflow entry stands for it.
  open_file* f = nullptr;
  for (auto& e : files)
    if (f == nullptr && e.desc == d) f = &e;
  for (auto& e : files)
    if (f == nullptr && e.desc == nullptr) f = &e;
  if (f == nullptr)
    for (auto& e : files)
      if (e.fd < 0 && (f == nullptr || e.stamp < f->stamp)) f = &e;
  if (f == nullptr) {
    if (err != 0 && overflow.err == 0) overflow.err = err;
    overflow.fd = -1;
    last_file = &overflow;
    return;
  }
  if (f->fd >= 0 && f->id != 0) purge(f->id);  // reopened without a close
  // Another entry still holding this file number, or this descriptor, is
  // left over from an index that was never closed.
  for (auto& e : files) {
    if (&e == f) continue;
    if (d->fd >= 0 && e.fd == d->fd) {
      purge(e.id);
      e.fd = -1;
      e.id = 0;
    }
    if (e.desc == d) e.desc = nullptr;
  }
  f->desc = d;
  f->fd = d->fd;
  f->err = err;
  f->write_failed = false;
  f->id = 0;
  f->stamp = next_stamp++;
  f->root_table.valid = 0;
  last_file = f;
  if (d->fd < 0) return;
  struct stat st;
  if (fstat(d->fd, &st) != 0) return;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  // Blocks read before this open are not to be trusted: the file may have
  // been changed meanwhile. Every open descriptor of it shares the new key.
  uint32_t id = new_id();
  for (auto& e : files)
    if (&e != f && e.desc != nullptr && e.fd >= 0 && e.id != 0 && e.dev == f->dev && e.ino == f->ino) {
      purge(e.id);
      e.id = id;
    }
  f->id = id;
}

void files_forget(const index_desc* d) {
  open_file* f = file_of_fd(d->fd);
  if (f == &overflow || f->id == 0) return;
  uint32_t old = f->id, id = new_id();
  purge(old);
  for (auto& e : files)
    if (e.desc != nullptr && e.fd >= 0 && e.id == old) e.id = id;
}

void files_closed(const index_desc* d, int fd) {
  open_file* f = file_of_fd(fd);
  if (f == &overflow) return;
  bool shared = false;
  for (auto& e : files)
    if (&e != f && e.desc != nullptr && e.fd >= 0 && e.id == f->id) shared = true;
  if (!shared) purge(f->id);
  f->desc = d;
  f->fd = -1;
  f->id = 0;
  f->stamp = next_stamp++;
}

int file_error(const index_desc* d) {
  if (d->fd >= 0) return file_of_fd(d->fd)->err;
  for (auto& e : files)
    if (e.desc == d && e.fd < 0) return e.err;
  return overflow.err;
}

}  // namespace btree

// ------------------------------------------------------------------- public

int index_error(const index_desc* desc) { return btree::file_error(desc); }

size_t index_cache_bytes(int32_t blocks) { return blocks > 0 ? btree::area_bytes(blocks) : 0; }

int32_t index_cache_memory(void* mem, size_t bytes) {
  btree::set_area(mem, bytes);
  return btree::capacity;
}

int32_t index_cache_default() {
  btree::set_area(btree::default_area, sizeof btree::default_area);
  return btree::capacity;
}

void index_cache_stats(index_cache_info* info) {
  btree::ensure_area();
  *info = btree::stats;
}

}  // namespace zv
