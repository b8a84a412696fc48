// A copy of the sample game (the server and its title screen, as the build
// lays them out) in a fresh temporary directory, with the loader's INI file
// naming it.
#pragma once

#include <string>

#include "temp_dir.h"

namespace zvtest {

// The game directory lives under /tmp so that its path stays short: the
// loader's command for the server holds it twice in 100 bytes. `dir` holds
// tavrine.ini (PATH=dir/tavrine/) and tavrine/ with the server and
// screen00.ans. Throws when the copy fails (GoogleTest fails the test).
struct GameDir {
  explicit GameDir(const char* tag = "zvgame");
  TempDir tmp;
  std::string dir;
  // A file beside tavrine.ini.
  std::string path(const std::string& name) const { return tmp.file(name); }
};

}  // namespace zvtest
