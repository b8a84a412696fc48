// bplus navigation: the block-level steps over packed entries, creating and
// opening an index, the cursor (first, last, next, previous key) and the
// lookups (find_ix, find_key, locate_key, find_exact). Format and cursor in
// bplus.h; shared state in bplus_internal.h.
#include <cassert>
#include <cerrno>
#include <cstring>

#include <zivevuva/bplus.h>
#include "bplus_internal.h"

namespace zv {

namespace btree {

// ------------------------------------------------------- block-level steps

int32_t next_entry(int32_t off) {
  int32_t r;
  if (off < 0)
    r = 0;
  else if (off < block_ptr->used)
    r = off + entry_size(block_ptr, off);
  else
    r = off;
  cur_entpos() = r;
  return r;
}

// Last entry that starts before byte `b`, or -1.
int32_t scan_blk(int32_t b) {
  int32_t r = -1;
  if (b > 0) {
    int32_t off = 0;
    while (off < b && off < block_ptr->used) {
      r = off;
      off += entry_size(block_ptr, off);
    }
  }
  cur_entpos() = r;
  return r;
}

int32_t prev_entry(int32_t off) {
  if (off <= 0) {
    cur_entpos() = -1;
    return -1;
  }
  return scan_blk(off);
}

int32_t last_entry() { return scan_blk(block_ptr->used); }

// The same as last_entry, on any block, leaving the cursor alone.
int32_t last_entry_of(const index_block* b) {
  int32_t r = -1;
  for (int32_t off = 0; off < b->used; off += entry_size(b, off)) r = off;
  return r;
}

// Copies an entry: the three numbers, the key and its NUL. The key copied
// is at most 99 bytes, so a destination entry buffer is never overrun.
void copy_entry(void* dst, const char* src) {
  size_t n = strnlen(src + 12, INDEX_KEY_MAX);
  std::memmove(dst, src, 12 + n);
  static_cast<char*>(dst)[12 + n] = '\0';
}

namespace {

// Compares the wanted key with the key of the entry at `off` (the order of
// compare_keys(want, stored)) and measures the stored key in the same pass,
// never reading past `used`. `want` ends with a NUL.
inline int compare_at(const char* want, const index_block* b, int32_t off, int32_t* len) {
  const auto* w = reinterpret_cast<const unsigned char*>(want);
  const auto* k = reinterpret_cast<const unsigned char*>(key_at(b, off));
  int32_t room = b->used - off - entry_key_offset;  // bytes of the key and its NUL
  int32_t i = 0;
  for (; i < room; ++i) {
    unsigned char cw = fold.to[w[i]], ck = fold.to[k[i]];
    if (cw != ck) {
      const void* z = k[i] == 0 ? k + i : std::memchr(k + i, 0, static_cast<size_t>(room - i));
      *len = z ? static_cast<int32_t>(static_cast<const unsigned char*>(z) - k) : room;
      return cw < ck ? -1 : 1;
    }
    if (cw == 0) {
      *len = i;
      return 0;
    }
  }
  // A key without its NUL within `used`: only in a block that failed the
  // layout rules, which is never searched. It ends at `used`.
  *len = room > 0 ? room : 0;
  return w[i > 0 ? i : 0] == 0 ? 0 : 1;
}

}  // namespace

namespace {

// Searches the current block for the wanted key and stops at the first
// stored key that is not smaller: by halving over `t`, the block's table,
// when it is given (keys in order), else by a walk over the entries (a
// changed block, keys out of order, the cache off); both give the same
// answer on a block whose keys are in order. Returns the last comparison
// (0: an equal key at *position; negative: *position is the last smaller
// key; positive: every key is smaller), *previous the last smaller key (-1
// none), and *index the number of the entry at *position in the table (-1
// before the first; not known without a table).
inline int find_block(const wanted_key* w, const block_table* t, int32_t* position, int32_t* previous,
                        int32_t* index) {
  int32_t off = 0;
  int32_t prev = -1;
  int cmp = 1;
  if (t != nullptr) {
    const int32_t count = t->count;
    const int32_t skip = t->skip;
    int32_t lo = count;  // where the search ends: the first key not smaller
    // Against the letters every key shares: a key that differs there sorts
    // before all or after all of them. The first eight are in the table.
    int shared = 0;
    if (count > 0) {
      const auto* k = reinterpret_cast<const unsigned char*>(key_at(block_ptr, 0));  // the first entry
      for (int32_t i = 0; i < skip; ++i) {
        unsigned char cw = w->folded[i], ck = i < 8 ? t->lead[i] : fold.to[k[i]];
        if (cw != ck) {
          shared = cw < ck ? -1 : 1;
          break;
        }
      }
    }
    if (count > 0 && shared < 0) {
      lo = 0;
      cmp = -1;
    } else if (count > 0 && shared == 0) {
      // The first entry whose four letters are not below the wanted ones,
      // by halving without branches; then keys whose letters tie decide by
      // the rest (only there is a key read).
      const uint32_t want = wanted_prefix(w, skip);
      int32_t base = 0;
      int32_t len = count;
      while (len > 1) {
        int32_t half = len >> 1;
        base = table_pre(t, base + half) < want ? base + half : base;
        len -= half;
      }
      lo = base + (table_pre(t, base) < want ? 1 : 0);
      const char* end = block_ptr->entries + INDEX_ENTRIES_SIZE;
      while (lo < count) {
        if (table_pre(t, lo) != want) {
          cmp = -1;
          break;
        }
        int c = (want & 0xFFu) == 0 ? 0 : compare_wanted(w, skip + 4, key_at(block_ptr, table_off(t, lo)), end);
        if (c <= 0) {
          cmp = c;
          break;
        }
        ++lo;
      }
    }
    prev = lo > 0 ? table_off(t, lo - 1) : -1;
    off = lo < count ? table_off(t, lo) : t->used;
    *index = cmp == 0 ? lo : lo - 1;
  } else {
    while (off < block_ptr->used) {
      int32_t len;
      cmp = compare_at(w->key, block_ptr, off, &len);
      if (cmp <= 0) break;
      prev = off;
      off += INDEX_ENTRY_FIXED + len;
    }
    *index = -2;  // not known
  }
  *previous = prev;
  *position = cmp == 0 ? off : prev;
  return cmp;
}

}  // namespace

// The steps that change a block's bytes also void its slot's table. They
// never run on a borrowed block (see slot_views).
void moveup(index_block* b, int32_t off, int32_t count) {
  assert(slot_of(b) >= 0 || b == &pci->header.root);
  if (int s = slot_of(b); s >= 0) slot_tables[s].valid = 0;
  if (b == &pci->header.root) root_changed();
  std::memmove(b->entries + off + count, b->entries + off, static_cast<size_t>(b->used - off));
}

void movedown(index_block* b, int32_t off, int32_t count) {
  assert(slot_of(b) >= 0 || b == &pci->header.root);
  if (int s = slot_of(b); s >= 0) slot_tables[s].valid = 0;
  if (b == &pci->header.root) root_changed();
  std::memmove(b->entries + off, b->entries + off + count, static_cast<size_t>(b->used - off - count));
}

void ins_block(index_block* b, const index_entry* e, int32_t off) {
  int32_t size = caller_size(e);
  moveup(b, off, size);
  copy_entry(b->entries + off, reinterpret_cast<const char*>(e));
  b->used += size;
}

void del_block(index_block* b, int32_t off) {
  int32_t size = entry_size(b, off);
  movedown(b, off, size);
  b->used -= size;
}

int advance(index_desc* d) {
  index_entry scratch;
  return next_key(&scratch, d);
}

}  // namespace btree

using namespace btree;

// ------------------------------------------------------------------- public

int make_index(const char* file_name, index_desc* desc, int dups) {
  pci = desc;
  desc->fd = creat_if(file_name);
  int err = desc->fd < 0 ? errno : 0;
  files_opened(desc, err);
  std::memset(&desc->header, 0, sizeof desc->header);
  desc->dirty = 0;
  desc->dups = dups;
  desc->header.levels = 1;
  desc->header.freelist = -1;
  desc->level = 0;
  desc->path[0].blkpos = 0;
  desc->path[0].entpos = -1;
  desc->header.root.blkpos = 0;
  desc->header.root.used = 0;
  desc->header.root.leftptr = -1;
  write_if(desc->fd, 0, &desc->header, INDEX_HEADER_SIZE);
  if (cache_init == 0) {
    init_cache();
    cache_init = 1;
  }
  root_changed();
  first_key(desc);
  if (err != 0) errno = err;
  return desc->fd >= 0 ? 1 : 0;
}

int open_index(const char* file_name, index_desc* desc, int dups) {
  pci = desc;
  desc->fd = open_if(file_name);
  desc->dups = dups;
  desc->dirty = 0;
  if (desc->fd == -1) {
    int err = errno;
    files_opened(desc, err);
    errno = err;
    return 0;
  }
  files_opened(desc, 0);
  long got = read_if(0, &desc->header, INDEX_HEADER_SIZE);
  if (got != INDEX_HEADER_SIZE) {
    // Too short to be an index: open it as an empty one. Nothing is
    // written unless the caller changes it.
    std::memset(&desc->header, 0, sizeof desc->header);
    desc->header.root.leftptr = -1;
    desc->header.freelist = -1;
    desc->header.levels = 1;
  } else if (!block_sane(&desc->header.root)) {
    make_empty_leaf(&desc->header.root);
  }
  if (cache_init == 0) {
    init_cache();
    cache_init = 1;
  }
  root_changed();
  first_key(desc);
  return 1;
}

int first_key(index_desc* desc) {
  walk_scope walking;
  pci = desc;
  block_ptr = &desc->header.root;
  desc->level = 0;
  desc->path[0].blkpos = 0;
  desc->path[0].entpos = -1;
  while (block_ptr->leftptr != -1 && child_ok(desc->level + 1, block_ptr->leftptr)) {
    retrieve_block(desc->level + 1, block_ptr->leftptr);
    desc->level += 1;
    desc->path[desc->level].entpos = -1;
  }
  return 1;
}

int last_key(index_desc* desc) {
  walk_scope walking;
  pci = desc;
  block_ptr = &desc->header.root;
  desc->level = 0;
  desc->path[0].blkpos = 0;
  if (block_ptr->used > 0) {
    for (;;) {
      int32_t e = last_entry();
      int32_t child = e == -1 ? block_ptr->leftptr : child_at(block_ptr, e);
      if (child == -1 || !child_ok(desc->level + 1, child)) break;
      retrieve_block(desc->level + 1, child);
      desc->level += 1;
    }
  }
  desc->path[desc->level].entpos = block_ptr->used;
  return 1;
}

int next_key(index_entry* entry, index_desc* desc) {
  walk_scope walking;
  pci = desc;
  desc->level = clamp_level(desc->level);
  retrieve_block(desc->level, desc->path[desc->level].blkpos);
  clamp_entpos(desc->level);
  int32_t ep = desc->path[desc->level].entpos;
  int32_t child;
  if (ep == -1)
    child = block_ptr->leftptr;
  else if (ep >= block_ptr->used)
    child = -1;
  else
    child = child_at(block_ptr, ep);
  while (child != -1 && child_ok(desc->level + 1, child)) {
    retrieve_block(desc->level + 1, child);
    desc->level += 1;
    desc->path[desc->level].entpos = -1;
    child = block_ptr->leftptr;
  }
  next_entry(desc->path[desc->level].entpos);
  while (desc->path[desc->level].entpos >= block_ptr->used) {
    if (desc->level == 0) {
      last_key(desc);
      return -2;
    }
    desc->level -= 1;
    retrieve_block(desc->level, desc->path[desc->level].blkpos);
    clamp_entpos(desc->level);
    next_entry(desc->path[desc->level].entpos);
  }
  copy_entry(entry, block_ptr->entries + desc->path[desc->level].entpos);
  return 1;
}

int prev_key(index_entry* entry, index_desc* desc) {
  walk_scope walking;
  pci = desc;
  desc->level = clamp_level(desc->level);
  retrieve_block(desc->level, desc->path[desc->level].blkpos);
  clamp_entpos(desc->level);
  int32_t ep = prev_entry(desc->path[desc->level].entpos);
  int32_t child = ep == -1 ? block_ptr->leftptr : child_at(block_ptr, ep);
  while (child != -1 && child_ok(desc->level + 1, child)) {
    retrieve_block(desc->level + 1, child);
    desc->level += 1;
    int32_t e = last_entry();
    child = e == -1 ? block_ptr->leftptr : child_at(block_ptr, e);
  }
  if (desc->path[desc->level].entpos == -1) {
    for (;;) {
      if (desc->level == 0) {
        first_key(desc);
        return -2;
      }
      desc->level -= 1;
      if (desc->path[desc->level].entpos != -1) break;
    }
    retrieve_block(desc->level, desc->path[desc->level].blkpos);
    clamp_entpos(desc->level);
    if (desc->path[desc->level].entpos >= block_ptr->used) {  // only a stale cursor
      first_key(desc);
      return -2;
    }
  }
  copy_entry(entry, block_ptr->entries + desc->path[desc->level].entpos);
  return 1;
}

int find_ix(index_entry* entry, index_desc* desc, int find) {
  pci = desc;
  int32_t key_length = caller_key_len(entry);
  if (key_length < 0) return 0;
  wanted_key want;
  want_key(&want, entry->key, key_length);
  int found = 0;
  int32_t rec_blk = -1, rec_level = -1, rec_off = -1;
  bool last_equal = false;
  int32_t level = 0;
  int32_t pos = 0;
  for (;;) {
    desc->level = level;
    const block_table* t;
    if (level == 0) {
      block_ptr = &desc->header.root;
      desc->path[0].blkpos = block_ptr->blkpos;
      t = table_of(block_ptr);
    } else {
      get_cache(pos);
      desc->path[level].blkpos = pos;  // the slot's tag
      t = slot_table();
    }
    int32_t position, previous, index;
    int c = find_block(&want, t, &position, &previous, &index);
    desc->path[level].entpos = position;
    last_equal = c == 0;
    if (c == 0) {
      found = 1;
      if (!desc->dups) {
        if (find) return 1;
      } else {
        rec_blk = level == 0 ? block_ptr->blkpos : pos;
        rec_level = level;
        rec_off = position;
        position = previous;
        index -= 1;
      }
    }
    desc->path[level].entpos = position;
    // The child to follow, from the table where it has the children (never
    // the root's: its image changes in place).
    int32_t child;
    if (level > 0 && t != nullptr && position == -1)
      child = t->leftptr;
    else if (level > 0 && t != nullptr && t->children)
      child = table_child(t, index);
    else
      child = position == -1 ? block_ptr->leftptr : child_at(block_ptr, position);
    if (child == -1 || !child_ok(level + 1, child)) break;
    pos = child;
    ++level;
  }
  if (find && desc->dups && found) {
    if (!last_equal) {
      retrieve_block(rec_level, rec_blk);
      desc->level = rec_level;
    }
    desc->path[rec_level].entpos = rec_off;
  }
  return found;
}

int find_key(index_entry* entry, index_desc* desc) {
  int r = find_ix(entry, desc, 1);
  if (r == 1) copy_entry(entry, block_ptr->entries + desc->path[desc->level].entpos);
  return r;
}

int locate_key(index_entry* entry, index_desc* desc) {
  if (caller_key_len(entry) < 0) return -2;
  if (find_ix(entry, desc, 1) == 1) {
    copy_entry(entry, block_ptr->entries + desc->path[desc->level].entpos);
    return 1;
  }
  return next_key(entry, desc) == -2 ? -2 : 0;
}

int find_exact(index_entry* entry, index_desc* desc) {
  if (caller_key_len(entry) < 0) return 0;
  index_entry work;
  std::memcpy(&work, entry, sizeof work);
  if (find_key(&work, desc) == 0) return 0;
  if (!desc->dups) return 1;
  for (;;) {
    if (key_compare(work.key, entry->key) != 0) return 0;
    if (work.recptr == entry->recptr) {
      copy_entry(entry, reinterpret_cast<const char*>(&work));
      return 1;
    }
    if (next_key(&work, desc) != 1) return 0;
  }
}

}  // namespace zv
