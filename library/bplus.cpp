// bplus: the disk B+tree index (file format, cache and cursor in bplus.h).
// This file holds the shared state, the file calls, the block validity rules,
// the four-slot write-back cache with flushing and closing, the key order and
// the error texts. The other steps live beside it (see bplus_internal.h).
#include "bplus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bplus_internal.h"

namespace zv {

namespace btree {

index_desc* pci = nullptr;
index_block* block_ptr = nullptr;
index_block* spare_block = nullptr;
cache_slot bt_buffer[cache_slots];
cache_slot* const mci = bt_buffer;
int cache_ptr = 0;
int cache_init = 0;
bool last_insert_split = false;

// ---------------------------------------------------------------- file calls

long filelength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

long read_if(long pos, void* buf, long len) {
  if (pos < 0 || pci->fd < 0) return -1;
  long got = 0;
  while (got < len) {
    ssize_t n = pread(pci->fd, static_cast<char*>(buf) + got, static_cast<size_t>(len - got), pos + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got > 0 ? got : n;
    got += n;
  }
  return got;
}

void write_if(int fd, long pos, const void* buf, long len) {
  if (pos < 0 || fd < 0) return;
  long put = 0;
  while (put < len) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + put, static_cast<size_t>(len - put), pos + put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    put += n;
  }
}

int creat_if(const char* name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0) return -1;
  close(fd);
  return open(name, O_RDWR);
}

int open_if(const char* name) { return open(name, O_RDWR); }

void close_if(int fd) {
  if (fd >= 0) close(fd);
}

// ------------------------------------------------------------ block validity

index_rule block_layout(const index_block* b) {
  if (b->used < 0 || b->used > index_entries_size) return index_rule::used_range;
  int32_t off = 0;
  while (off < b->used) {
    if (off + index_entry_fixed > b->used) return index_rule::entry_overrun;
    int32_t room = b->used - off - entry_key_offset;
    bool long_key = room > index_key_max + 1;
    if (long_key) room = index_key_max + 1;
    const char* key = b->entries + off + entry_key_offset;
    const void* z = std::memchr(key, 0, static_cast<size_t>(room));
    if (!z) return long_key ? index_rule::key_no_nul : index_rule::entry_overrun;
    off += index_entry_fixed + static_cast<int32_t>(static_cast<const char*>(z) - key);
  }
  return index_rule::none;
}

void make_empty_leaf(index_block* b) {
  b->used = 0;
  b->leftptr = -1;
}

bool child_ok(int32_t level, int32_t pos) {
  if (pos < index_header_size || level >= index_path_steps) return false;
  for (int32_t i = 1; i < level; ++i)
    if (pci->path[i].blkpos == pos) return false;
  return true;
}

void clamp_entpos(int32_t level) {
  int32_t& ep = pci->path[level].entpos;
  if (ep < -1) ep = -1;
  if (ep >= 0 && ep + index_entry_fixed > block_ptr->used) ep = block_ptr->used;
}

int32_t clamp_level(int32_t level) {
  if (level < 0) return 0;
  if (level >= index_path_steps) return index_path_steps - 1;
  return level;
}

// ------------------------------------------------------------------- cache

void init_cache() {
  for (auto& s : bt_buffer) {
    s.dirty = 0;
    s.block.blkpos = -1;
  }
}

int find_cache(int32_t pos) {
  for (int i = 0; i < cache_slots; ++i) {
    if (mci[i].block.blkpos == pos && mci[i].fd == pci->fd) {
      cache_ptr = i;
      return 1;
    }
  }
  return -1;
}

int new_cache() {
  int s = (cache_ptr + 1) % cache_slots;
  cache_slot& slot = mci[s];
  if (slot.dirty) write_if(slot.fd, slot.block.blkpos, &slot.block, index_block_size);
  slot.fd = pci->fd;
  slot.dirty = 0;
  return s;
}

void load_cache(int32_t pos) {
  int s = new_cache();
  cache_ptr = s;
  index_block* b = &mci[s].block;
  long got = read_if(pos, b, index_block_size);
  b->blkpos = pos;
  if (got != index_block_size || !block_sane(b)) make_empty_leaf(b);
}

void get_cache(int32_t pos) {
  if (find_cache(pos) == -1) load_cache(pos);
  block_ptr = &mci[cache_ptr].block;
}

void retrieve_block(int32_t level, int32_t pos) {
  if (level == 0)
    block_ptr = &pci->header.root;
  else
    get_cache(pos);
  pci->path[level].blkpos = block_ptr->blkpos;
}

void update_block() {
  if (block_ptr == &pci->header.root)
    pci->dirty = 1;
  else
    mci[cache_ptr].dirty = 1;
}

void release_slot(int s) {
  mci[s].dirty = 0;
  mci[s].fd = no_file;
  mci[s].block.blkpos = -1;
}

}  // namespace btree

using namespace btree;

namespace {

const char* const msg[3] = {
    "ERROR - CANNOT OPEN/CLOSE FILE",
    "ERROR WHILE READING FILE",
    "ERROR WHILE WRITING FILE",
};

}  // namespace

// ------------------------------------------------------------------- public

int key_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(lower(static_cast<unsigned char>(*a)));
    unsigned char cb = static_cast<unsigned char>(lower(static_cast<unsigned char>(*b)));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

void error(int msgno, long recno) {
  if (msgno < 0 || msgno > 2) return;
  std::printf("\n  %s - Record Number %ld\n", msg[msgno], recno);
}

void buffer_flush(index_desc* desc) {
  if (desc->dirty) {
    write_if(desc->fd, 0, &desc->header, index_header_size);
    desc->dirty = 0;
  }
  for (auto& s : bt_buffer) {
    if (s.fd == desc->fd && s.dirty) {
      write_if(desc->fd, s.block.blkpos, &s.block, index_block_size);
      s.dirty = 0;
    }
  }
}

void reset_buffers(index_desc* desc) {
  for (auto& s : bt_buffer)
    if (s.fd == desc->fd) s.block.blkpos = -1;
}

int close_index(index_desc* desc) {
  buffer_flush(desc);
  reset_buffers(desc);
  close_if(desc->fd);
  desc->fd = -1;
  return 1;
}

}  // namespace zv
