// Writes a few sound index files into a directory: the index fuzz target's
// seeds.
#include <cstdio>
#include <cstring>
#include <string>

#include <zivevuva/bplus.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seeds_bplus DIR\n");
    return 2;
  }
  // Each key count is written twice, with duplicates off and then on, giving seed0.idx to
  // seed9.idx; the program exits with 1 as soon as an index cannot be made.
  const int sizes[] = {0, 1, 9, 40, 200};
  int n = 0;
  for (int keys : sizes) {
    for (int dups = 0; dups < 2; ++dups) {
      std::string name = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".idx";
      zv::index_desc d;
      if (zv::make_index(name.c_str(), &d, dups) != 1) return 1;
      for (int i = 0; i < keys; ++i) {
        zv::index_entry e;
        std::memset(&e, 0, sizeof e);
        // Example: i = 3 gives "Key03743---", as 3 * 7919 = 23757 and 23757 % 10007 = 3743; the
        // dashes grow with i up to 59, so the keys differ in length as well as in text.
        std::snprintf(e.key, sizeof e.key, "%s%05d%.*s", i % 2 ? "Key" : "key", (i * 7919) % 10007, i % 60,
                      "----------------------------------------------------------------");
        e.recptr = i;
        e.reclen = i;
        zv::add_key(&e, &d);
      }
      for (int i = 0; i < keys / 3; ++i) {  // some merges, so the free list has blocks
        zv::index_entry e;
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.key, sizeof e.key, "%s%05d%.*s", i % 2 ? "Key" : "key", (i * 7919) % 10007, i % 60,
                      "----------------------------------------------------------------");
        e.recptr = i;
        // The same key and recptr as entry i, so each delete names an entry added above.
        zv::delete_key(&e, &d);
      }
      zv::close_index(&d);
    }
  }
  return 0;
}
