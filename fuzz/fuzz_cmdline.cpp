// libFuzzer target: the splitting of a door's command line into the
// program's arguments. The input, up to its first NUL, is the command line
// (in a buffer of its exact size, so a read past its NUL is caught). The
// words must be those of the rules, taken here from a plain string model:
// blanks separate words, a word that begins with a quote runs to the same
// quote (or the end), a quote inside a word is an ordinary character. Lines
// over the length limit or with too many words must be refused, and every
// argument must lie inside the copy.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include <zivevuva/semutils.h>

namespace {

std::vector<std::string> model_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return words;
    const char c = line[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = line.find(c, i + 1);
      if (close == std::string::npos) {
        words.push_back(line.substr(i + 1));
        i = line.size();
      } else {
        words.push_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
      }
    } else {
      const std::size_t blank = line.find(' ', i);
      const std::size_t stop = blank == std::string::npos ? line.size() : blank;
      words.push_back(line.substr(i, stop - i));
      i = stop;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zvfuzz::Text line = zvfuzz::exact_text(data, size);
  char copy[zv::CMDLINE_BUF];
  char* argv[zv::CMDLINE_WORDS + 1];
  std::memset(argv, 0x5a, sizeof argv);
  const int n = zv::split_command_line(line.get(), copy, argv);

  const std::vector<std::string> want = model_words(std::string(line.get(), line.length));
  const bool refuse = line.length > static_cast<std::size_t>(zv::CMDLINE_MAX) ||
                      want.size() > static_cast<std::size_t>(zv::CMDLINE_WORDS);
  if (refuse) {
    if (n != -1 || argv[0] != nullptr)
      zvfuzz::broken("a line of %zu characters and %zu words gave %d words", line.length, want.size(), n);
    return 0;
  }
  if (n != static_cast<int>(want.size())) zvfuzz::broken("%d words, the rules give %zu", n, want.size());
  if (argv[n] != nullptr) zvfuzz::broken("the argument list does not end in a null");
  for (int i = 0; i < n; ++i) {
    if (argv[i] < copy || argv[i] >= copy + sizeof copy) zvfuzz::broken("argument %d lies outside the copy", i);
    const std::size_t room = static_cast<std::size_t>(copy + sizeof copy - argv[i]);
    const std::size_t len = ::strnlen(argv[i], room);
    if (len == room) zvfuzz::broken("argument %d has no NUL inside the copy", i);
    if (std::string(argv[i], len) != want[static_cast<std::size_t>(i)])
      zvfuzz::broken("argument %d is \"%s\", the rules give \"%s\"", i, zvfuzz::printable(argv[i], len).c_str(),
                     zvfuzz::printable(want[static_cast<std::size_t>(i)].data(), want[static_cast<std::size_t>(i)].size()).c_str());
  }
  return 0;
}
