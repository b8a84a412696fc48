// A message-text library for the benchmarks: the six files doors fetch
// prompts from, with random labels and texts, and labels to look up.
#pragma once

#include <string>
#include <vector>

namespace zvbench {

struct MessageLibrary {
  std::vector<std::string> labels;   // in the order they were added
  std::vector<std::string> texts;    // texts[i] is the text of labels[i], in every flavour
  std::vector<std::string> lookups;  // labels drawn at random, in upper case
};

// Writes msgtext, msgansi and msgrip (.dbf and .dat) with `count` labels
// into `dir`, the same texts in every flavour, and draws `lookups` labels to
// look up. The same arguments always give the same library. Exits with a
// message when a file cannot be written.
MessageLibrary make_message_library(const std::string& dir, int count, int lookups);

}  // namespace zvbench
