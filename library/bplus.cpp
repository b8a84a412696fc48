// bplus: the disk B+tree index (file format, cache and cursor in bplus.h).
// This file holds the four-slot write-back cache with flushing and closing,
// the cursor's guards, the key order and the error texts. The other steps
// live beside it (see bplus_internal.h).
#include <zivevuva/bplus.h>

#include <cstdio>
#include <cstring>

#include "bplus_internal.h"

namespace zv {

namespace btree {

// ------------------------------------------------------------ block helpers

void make_empty_leaf(index_block* b) {
  b->used = 0;
  b->leftptr = -1;
}

// ------------------------------------------------------------------- cache

void init_cache() {
  for (auto& s : bt_buffer) {
    s.dirty = 0;
    s.block.blkpos = -1;
  }
}

int take_slot() {
  int s = (cache_ptr + 1) & (cache_slots - 1);  // the slot after the current one
  cache_slot& slot = mci[s];
  if (slot.dirty) write_if(slot.fd, slot.block.blkpos, &slot.block, INDEX_BLOCK_SIZE);
  slot.fd = pci->fd;
  slot.dirty = 0;
  slot_tables[s].valid = 0;
  return s;
}

int new_cache() {
  int s = take_slot();
  // A split keeps the bytes of the slot's last block past what it fills in,
  // as they lie in memory: a borrowed block is copied in first.
  own_slot(s);
  slot_tables[s].valid = 0;
  return s;
}

void load_cache(int32_t pos) {
  int s = take_slot();
  cache_ptr = s;
  if (lend_block(s, pos)) {
    mci[s].block.blkpos = pos;  // the slot's tag
    return;
  }
  bool sane = false;
  long got = read_block(s, pos, &sane);
  index_block* b = &mci[s].block;
  b->blkpos = pos;  // the slot's tag: where the block was read
  if (got != INDEX_BLOCK_SIZE || !sane) {
    make_empty_leaf(b);
    slot_tables[s].valid = 0;
  }
}

void update_block() {
  if (block_ptr == &pci->header.root)
    pci->dirty = 1;
  else
    slot_changed(cache_ptr);
}

void slot_changed(int s) {
  own_slot(s);
  mci[s].dirty = 1;
  slot_tables[s].valid = 0;
}

void own_current() {
  if (int s = cache_ptr; block_ptr == slot_views[s]) own_slot(s);
}

void release_slot(int s) {
  own_slot(s);
  mci[s].dirty = 0;
  mci[s].fd = no_file;
  mci[s].block.blkpos = -1;
  slot_tables[s].valid = 0;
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

int key_compare(const char* a, const char* b) { return compare_keys(a, b); }

void error(int msgno, long recno) {
  if (msgno < 0 || msgno > 2) return;
  std::printf("\n  %s - Record Number %ld\n", msg[msgno], recno);
}

void buffer_flush(index_desc* desc) {
  walk_scope flushing;  // blocks already cached are brought up to date, no others enter
  if (desc->dirty) {
    write_if(desc->fd, 0, &desc->header, INDEX_HEADER_SIZE);
    desc->dirty = 0;
  }
  for (auto& s : bt_buffer) {
    if (s.fd == desc->fd && s.dirty) {
      write_if(desc->fd, s.block.blkpos, &s.block, INDEX_BLOCK_SIZE);
      s.dirty = 0;
    }
  }
}

void reset_buffers(index_desc* desc) {
  for (auto& s : bt_buffer)
    if (s.fd == desc->fd) s.block.blkpos = -1;
  files_forget(desc);
}

int close_index(index_desc* desc) {
  buffer_flush(desc);
  reset_buffers(desc);
  int fd = desc->fd;
  close_if(fd);
  files_closed(desc, fd);
  desc->fd = -1;
  return 1;
}

}  // namespace zv
