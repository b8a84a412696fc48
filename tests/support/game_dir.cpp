/*
 * Builds the sample game in a fresh temporary directory: copies the server and title screen from
 * the build's game tree next to the test binaries, then writes tavrine.ini pointing at the copy.
 */
#include "game_dir.h"

#include <filesystem>
#include <stdexcept>

#include "run_tool.h"

namespace zvtest {

GameDir::GameDir(const char* tag) : tmp(tag, "/tmp"), dir(tmp.path()) {
  namespace fs = std::filesystem;
  fs::create_directory(dir + "/tavrine");
  const std::string game = bin_dir() + "/../game/tavrine/";
  fs::copy_file(game + "tavrine][", dir + "/tavrine/tavrine][");
  fs::copy_file(game + "screen00.ans", dir + "/tavrine/screen00.ans");
  if (!write_text(dir + "/tavrine.ini", "PATH=" + dir + "/tavrine/\n"))
    throw std::runtime_error("cannot write " + dir + "/tavrine.ini");
}

}  // namespace zvtest
