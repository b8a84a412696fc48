/*
 * Builds a repeatable benchmark library from one seeded generator. It first makes random labels
 * and texts, then writes three index and data file pairs that hold the same entries. Each index
 * key is a label, and its entry records where that label's text sits in the matching data file,
 * where all texts are stored back to back. Finally, lookup labels are drawn from the same
 * generator and upper-cased.
 */
#include "message_library.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <zivevuva/bplus.h>

namespace zvbench {

MessageLibrary make_message_library(const std::string& dir, int count, int lookups) {
  MessageLibrary lib;
  std::mt19937_64 rng(20240612);
  for (int i = 0; i < count; ++i) {
    // The index suffix keeps labels distinct even when two random numbers repeat.
    lib.labels.push_back("Prompt_" + std::to_string(rng() % 1000000) + "_" + std::to_string(i));
    // Text length ranges from 20 to 400 characters.
    std::string t(20 + rng() % 381, ' ');
    for (auto& c : t) c = static_cast<char>('a' + rng() % 26);
    lib.texts.push_back(t);
  }
  static const char* const idx[3] = {"msgtext.dbf", "msgansi.dbf", "msgrip.dbf"};
  static const char* const dat[3] = {"msgtext.dat", "msgansi.dat", "msgrip.dat"};
  for (int f = 0; f < 3; ++f) {
    zv::index_desc desc;
    const std::string index_path = dir + "/" + idx[f];
    if (zv::make_index(index_path.c_str(), &desc, 0) != 1) {
      std::fprintf(stderr, "cannot make %s\n", index_path.c_str());
      std::exit(1);
    }
    std::string bytes;
    for (size_t i = 0; i < lib.labels.size(); ++i) {
      zv::index_entry e{};
      std::memcpy(e.key, lib.labels[i].c_str(), lib.labels[i].size() + 1);
      // The text's offset in the data file: if the first text is 25 bytes long, the second starts
      // at 25.
      e.recptr = static_cast<int32_t>(bytes.size());
      e.reclen = static_cast<int32_t>(lib.texts[i].size());
      zv::add_key(&e, &desc);
      bytes += lib.texts[i];
    }
    zv::close_index(&desc);
    const std::string path = dir + "/" + dat[f];
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    const bool written = fp != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    const bool closed = fp != nullptr && std::fclose(fp) == 0;
    if (!written || !closed) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  for (int i = 0; i < lookups; ++i) {
    // With lookups above zero, count must be positive, or this modulo divides by zero.
    std::string l = lib.labels[rng() % static_cast<size_t>(count)];
    for (auto& c : l) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    lib.lookups.push_back(l);
  }
  return lib;
}

}  // namespace zvbench
