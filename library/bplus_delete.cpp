// bplus deletion: replacing an entry in place, repairing a block that fell
// below 506 bytes by a merge or a rotation through the parent, and the public
// delete_key. Contracts of the inner steps in bplus_internal.h; format and
// cursor in bplus.h.
#include <cstring>

#include <zivevuva/bplus.h>
#include "bplus_internal.h"

namespace zv {

namespace btree {

void replace_entry(index_entry* e) {
  int32_t lv = pci->level;
  retrieve_block(lv, pci->path[lv].blkpos);
  int32_t ep = pci->path[lv].entpos;
  e->childptr = child_at(block_ptr, ep);
  own_current();
  del_block(block_ptr, ep);
  prev_entry(ep);
  insert_ix(e, pci);
  update_block();
}

// The separator between the block and its neighbour is the parent's entry
// between them: for a right neighbour the entry after the one that led down
// to the block, for a left neighbour the entry that led down itself.
int combineblk(int32_t pos, int32_t used) {
  int32_t lv = pci->level;  // the block's level, below the root
  int32_t up = lv - 1;
  pci->level = up;
  int32_t down_off = pci->path[up].entpos;  // parent entry that led down, -1 for leftptr
  retrieve_block(up, pci->path[up].blkpos);
  index_block* parent = block_ptr;
  int32_t right_off = next_entry(down_off);  // parent entry after it
  bool right = right_off < parent->used;
  int32_t sep_off;  // the separator's offset in the parent
  int32_t nbr;      // the neighbour's position
  if (right) {
    sep_off = right_off;
    nbr = child_at(parent, right_off);
  } else {
    if (down_off < 0) return 0;  // a parent without entries: nothing to merge with
    sep_off = down_off;
    int32_t p = prev_entry(down_off);
    nbr = p == -1 ? parent->leftptr : child_at(parent, p);
  }
  int32_t sep_bytes = entry_size(parent, sep_off);
  if (used + sep_bytes >= split_size) return 0;
  if (!child_ok(lv, nbr) || nbr == pos) return 0;

  index_entry sep;
  copy_entry(&sep, parent->entries + sep_off);
  retrieve_block(lv, nbr);
  index_block* nb = block_ptr;
  spare_block = nb;
  int nslot = cache_ptr;
  int32_t nlast = right ? 0 : last_entry_of(nb);  // a left neighbour's last entry
  retrieve_block(lv, pos);
  index_block* blk = block_ptr;
  int bslot = cache_ptr;

  int32_t blk_bytes = blk->used;
  int32_t nbr_bytes = nb->used;
  int32_t merged_bytes = blk_bytes + sep_bytes + nbr_bytes;  // one block holding all three
  if (merged_bytes >= split_size && nbr_bytes <= blk_bytes + sep_bytes) return 0;
  own_slot(nslot);  // both blocks change from here on
  own_slot(bslot);
  nb = spare_block;
  blk = block_ptr;

  // The separator comes down into the block.
  if (right) {
    sep.childptr = nb->leftptr;
    ins_block(blk, &sep, blk->used);
    update_block();
  } else {
    slot_changed(nslot);
    pci->path[lv].entpos = 0;
    sep.childptr = blk->leftptr;
    ins_block(blk, &sep, 0);
  }

  if (merged_bytes < split_size) {
    if (right) {
      std::memcpy(blk->entries + blk->used, nb->entries, static_cast<size_t>(nb->used));
      blk->used += nb->used;
      write_free(nbr, nb);
      release_slot(nslot);
      pci->level = up;
      pci->path[up].entpos = right_off;
    } else {
      std::memcpy(nb->entries + nb->used, blk->entries, static_cast<size_t>(blk->used));
      nb->used += blk->used;
      write_free(pos, blk);
      release_slot(bslot);
      pci->level = up;
      pci->path[up].entpos = down_off;
    }
    return 1;
  }

  // Rotation: the neighbour's nearest entry goes up in the separator's place.
  index_entry up_entry;
  if (right) {
    copy_entry(&up_entry, nb->entries);
    int32_t first_bytes = entry_size(nb, 0);
    movedown(nb, 0, first_bytes);
    nb->used -= first_bytes;
    nb->leftptr = up_entry.childptr;
    slot_changed(nslot);
    pci->level = up;
    pci->path[up].entpos = right_off;
  } else {
    blk->leftptr = child_at(nb, nlast);
    copy_entry(&up_entry, nb->entries + nlast);
    nb->used = nlast;
    update_block();
    pci->level = up;
    pci->path[up].entpos = down_off;
  }
  replace_entry(&up_entry);
  return 0;
}

}  // namespace btree

using namespace btree;

// ------------------------------------------------------------------- public

int delete_key(index_entry* entry, index_desc* desc) {
  change_scope changing;
  pci = desc;
  if (caller_key_len(entry) < 0) return 0;
  if (find_exact(entry, desc) == 0) return 0;
  bool removable = true;
  int32_t ep = desc->path[desc->level].entpos;
  int32_t child = child_at(block_ptr, ep);
  if (child != -1 && child_ok(desc->level + 1, child)) {
    // An interior key: its successor, the first key of the leftmost leaf
    // under it, takes its place; the successor's own entry goes instead.
    int32_t keep = desc->level;
    while (child != -1 && child_ok(desc->level + 1, child)) {
      retrieve_block(desc->level + 1, child);
      desc->level += 1;
      desc->path[desc->level].entpos = -1;
      child = block_ptr->leftptr;
    }
    int32_t leaf_level = desc->level;
    int32_t leaf_pos = block_ptr->blkpos;
    if (block_ptr->used == 0) {
      removable = false;  // a damaged, empty leaf: nothing to move up
    } else {
      desc->path[leaf_level].entpos = 0;
      index_entry succ;
      copy_entry(&succ, block_ptr->entries);
      desc->level = keep;
      replace_entry(&succ);
      // Back onto the successor's own entry, offset 0 of the same leaf.
      // Without a split the path below `keep` is as it was. After a split
      // the cursor is where insertion left it for the successor's key: on
      // that very entry when equal keys are refused; among duplicates just
      // before the first equal key, so step forward to it.
      bool on_leaf;
      if (!last_insert_split) {
        desc->level = leaf_level;
        desc->path[leaf_level].entpos = 0;
        on_leaf = true;
      } else {
        auto at_leaf = [&] {
          return desc->path[desc->level].blkpos == leaf_pos && desc->path[desc->level].entpos == 0;
        };
        // Bounded by the entries the file can hold, in case of a damaged tree.
        long steps = (filelength(desc->fd) / INDEX_BLOCK_SIZE + 1) * (INDEX_ENTRIES_SIZE / INDEX_ENTRY_FIXED);
        while (!at_leaf() && --steps >= 0 && advance(desc) == 1) {
        }
        on_leaf = at_leaf();
      }
      removable = on_leaf;
    }
  }
  bool removed = false;
  while (removable) {
    int32_t lv = desc->level;
    retrieve_block(lv, desc->path[lv].blkpos);
    int32_t at = desc->path[lv].entpos;
    if (at < 0 || at >= block_ptr->used) break;  // only on a damaged tree
    own_current();
    del_block(block_ptr, at);
    update_block();
    removed = true;
    if (lv == 0) {
      index_block* root = &desc->header.root;
      if (root->used == 0 && root->leftptr != -1 && child_ok(1, root->leftptr)) {
        retrieve_block(1, root->leftptr);
        std::memcpy(root, block_ptr, sizeof *root);
        root_changed();
        desc->header.levels = bump(desc->header.levels, -1);
        own_current();
        write_free(block_ptr->blkpos, block_ptr);
        release_slot(cache_ptr);
      }
      break;
    }
    if (block_ptr->used < comb_size) {
      if (combineblk(block_ptr->blkpos, block_ptr->used) == 1) continue;
    }
    break;
  }
  find_ix(entry, desc, 0);
  return removed ? 1 : 0;  // 0 only where a damaged tree left nothing to remove
}

}  // namespace zv
