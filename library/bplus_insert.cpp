// bplus insertion: the free list, splitting a block, putting an entry into a
// level or a new root, and the public add_key and insert_ix. Contracts of the
// inner steps in bplus_internal.h; format and cursor in bplus.h.
#include <cstring>

#include <zivevuva/bplus.h>
#include "bplus_internal.h"

namespace zv {

namespace btree {

// --------------------------------------------------------------- free list

// A head that is not a free block (outside the file, below the header, or
// without the -2 mark, as after a loop in the chain) ends the list instead
// of handing out a block of the tree a second time.
int32_t get_free() {
  int32_t pos = pci->header.freelist;
  if (pos != -1) {
    char w[12];
    pci->dirty = 1;
    if (pos >= INDEX_HEADER_SIZE && read_if(pos, w, sizeof w) == static_cast<long>(sizeof w) &&
        get32(w + 8) == INDEX_FREE_MARK) {
      pci->header.freelist = get32(w);
      return pos;
    }
    pci->header.freelist = -1;
  }
  long len = filelength(pci->fd);
  if (len < INDEX_HEADER_SIZE) return INDEX_HEADER_SIZE;
  // Appends on a block boundary even when the file was cut short.
  long over = (len - INDEX_HEADER_SIZE) % INDEX_BLOCK_SIZE;
  return static_cast<int32_t>(over ? len + (INDEX_BLOCK_SIZE - over) : len);
}

void write_free(int32_t pos, index_block* b) {
  b->leftptr = INDEX_FREE_MARK;
  b->blkpos = pci->header.freelist;
  write_if(pci->fd, pos, b, INDEX_BLOCK_SIZE);
  pci->header.freelist = pos;
  pci->dirty = 1;
}

// ----------------------------------------------------------------- splitting

// The split offset is the last entry starting before half of `used` plus
// four bytes: the old block keeps at most half its bytes plus three.
void split(int32_t level, const index_entry* e, index_entry* sep) {
  index_block* b = block_ptr;
  int32_t ins_off = pci->path[level].entpos;        // where `e` belongs in b
  int32_t split_off = scan_blk(b->used / 2 + 4);    // first byte that moves right
  int32_t sep_bytes;                                // size of the separator
  if (ins_off == split_off) {
    std::memcpy(sep, e, sizeof *sep);
    sep_bytes = caller_size(e);
  } else {
    copy_entry(sep, b->entries + split_off);
    sep_bytes = entry_size(b, split_off);
    movedown(b, split_off, sep_bytes);
    b->used -= sep_bytes;
  }
  int slot = new_cache();
  spare_block = &mci[slot].block;
  int32_t moved_bytes = b->used - split_off;  // what the new block receives
  std::memcpy(spare_block->entries, b->entries + split_off, static_cast<size_t>(moved_bytes));
  spare_block->blkpos = get_free();
  spare_block->used = moved_bytes;
  spare_block->leftptr = sep->childptr;
  b->used = split_off;
  sep->childptr = spare_block->blkpos;
  if (ins_off < split_off)
    ins_block(b, e, ins_off);
  else if (ins_off > split_off)
    ins_block(spare_block, e, ins_off - split_off - sep_bytes);
  write_if(pci->fd, spare_block->blkpos, spare_block, INDEX_BLOCK_SIZE);
}

void ins_level(int32_t level, const index_entry* e) {
  if (level >= 0) {
    ins_block(block_ptr, e, pci->path[level].entpos);
    return;
  }
  index_block* root = &pci->header.root;
  std::memcpy(spare_block, root, sizeof *root);
  spare_block->blkpos = get_free();
  write_if(pci->fd, spare_block->blkpos, spare_block, INDEX_BLOCK_SIZE);
  root->leftptr = spare_block->blkpos;
  copy_entry(root->entries, reinterpret_cast<const char*>(e));
  root->used = caller_size(e);
  root_changed();
  pci->level = 0;
  pci->path[0].entpos = 0;
  pci->header.levels = bump(pci->header.levels, 1);
  pci->dirty = 1;
}

}  // namespace btree

using namespace btree;

// ------------------------------------------------------------------- public

int add_key(index_entry* entry, index_desc* desc) {
  change_scope changing;
  pci = desc;
  if (caller_key_len(entry) < 0) return 0;
  int r = find_ix(entry, desc, 0);
  if (r && !desc->dups) return 0;
  entry->childptr = -1;
  return insert_ix(entry, desc);
}

int insert_ix(index_entry* entry, index_desc* desc) {
  change_scope changing;
  pci = desc;
  if (caller_key_len(entry) < 0) return 0;
  index_entry work;
  std::memcpy(&work, entry, sizeof work);
  int32_t level = clamp_level(desc->level);
  desc->level = level;
  // The cursor's block is normally current already; fetching it again is
  // a cache hit then and keeps a caller's stale cursor from writing into
  // a block of another index.
  retrieve_block(level, desc->path[level].blkpos);
  clamp_entpos(level);
  bool split_done = false;
  for (;;) {
    int32_t& ep = desc->path[level].entpos;
    ep = ep == -1 ? 0 : ep + entry_size(block_ptr, ep);
    update_block();
    if (block_ptr->used + caller_size(&work) <= split_size) {
      ins_level(level, &work);
      break;
    }
    index_entry sep;
    split(level, &work, &sep);
    std::memcpy(&work, &sep, sizeof work);
    split_done = true;
    level -= 1;
    desc->level = level;
    if (level == -1) {
      ins_level(-1, &work);
      break;
    }
    retrieve_block(level, desc->path[level].blkpos);
  }
  last_insert_split = split_done;
  if (split_done) find_ix(entry, desc, 0);
  return 1;
}

}  // namespace zv
