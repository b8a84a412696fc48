// Writes the message-text fuzz target's seeds into a directory: sound
// libraries of 0 to 150 labels (one index block to several levels), each
// asked for a label it holds, one it lacks and one too long, with and
// without a limit, in every flavour.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <zivevuva/bplus.h>
#include "getmsg_input.h"

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seeds_getmsg DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const std::string scratch = dir + "library.dbf";
  const int sizes[] = {0, 3, 40, 150};
  int made = 0;
  for (int labels : sizes) {
    zvfuzz::GetmsgInput in;
    zv::index_desc d;
    if (zv::make_index(scratch.c_str(), &d, 0) != 1) return 1;
    for (int i = 0; i < labels; ++i) {
      char text[80];
      if (i % 3 == 0)
        std::snprintf(text, sizeof text, "\x1b[1;3%dmPrompt %d?\x1b[0m ", i % 8, i);
      else
        std::snprintf(text, sizeof text, "Text number %d of the door.\r\n", i);
      zv::index_entry e{};
      std::snprintf(e.key, sizeof e.key, "%s_%04d", i % 2 ? "MENU" : "prompt", (i * 37) % 1000);
      e.recptr = static_cast<int32_t>(in.data.size());
      e.reclen = static_cast<int32_t>(std::string(text).size());
      in.data += text;
      zv::add_key(&e, &d);
    }
    zv::close_index(&d);
    if (!read_file(scratch, in.index)) return 1;
    const char* starts[] = {"", "MAX:80", "max:3", "MAX:-1", "MAX:0"};
    // The last label is one character too long for the index.
    const std::string asked[] = {"", "prompt_0000", "no such label", std::string(zv::INDEX_KEY_MAX + 1, 'L')};
    for (int s = 0; s < 5; ++s)
      for (int a = 0; a < 4; ++a) {
        in.flavour = (s + a + labels) % 4;
        in.label_from_index = a == 0;
        in.label_pick = (s * 7 + a) % (labels + 1);
        in.buf_start = starts[s];
        in.label = asked[a];
        std::ofstream out(dir + "seed" + std::to_string(made++), std::ios::binary);
        out << zvfuzz::write_getmsg_input(in);
        if (!out) return 1;
      }
  }
  ::unlink(scratch.c_str());
  return 0;
}
