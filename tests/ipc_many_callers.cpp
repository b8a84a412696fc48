// Many callers at once on the host engine: 63 callers on 64 lines are shown
// a title screen of about 3 KB together, answer the loader's question
// together and enter the game together, so that the game server, serving
// all of them from one process, tells every caller about every other one.
// Together that is many times what the 512 blocks and 512 buffers hold:
// every caller must still see the whole title screen, the question, the
// welcome and the thanks, and the pools must be whole when everyone has
// left.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zivevuva/abuf.h>
#include "engine.h"
#include "ipc_namespace.h"
#include <zivevuva/records.h>
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/zivevuva.h>

namespace {

using zv::host::Config;
using zv::host::Engine;

constexpr int kLines = 64;
constexpr int kCallers = 63;   // line 63 has no caller
constexpr int kWait = 60000;   // ms; only reached when something is broken
const std::string kQuestion = "Do you want to play Tavrine (y/n)?";
const std::string kWelcome = "Welcome to the Tavern of Tavrine, ";
const std::string kThanks = "Thank you for playing Tavrine!";

// The build directory: the parent of bin/.
std::string build_dir() {
  const std::string bin = zvtest::bin_dir();
  return bin.substr(0, bin.rfind('/'));
}

// A title screen of 40 coloured lines of 70 columns, each line different,
// ending in the loader's question (the screen file asks it).
std::string title_screen() {
  std::string s;
  for (int row = 0; row < 40; ++row) {
    s += "\x1b[1;3" + std::to_string(row % 8) + "m";
    for (int col = 0; col < 70; ++col) s += static_cast<char>('A' + (row * 7 + col) % 26);
    s += "\x1b[0m\n";
  }
  return s + "\n\x1b[1;37m" + kQuestion + " \x1b[0m";
}

// How the screen reaches the caller: each line ended by a carriage return.
std::string shown(std::string screen) {
  for (char& c : screen)
    if (c == '\n') c = '\r';
  return screen;
}

bool all_lines(const Engine& host, const std::string& text) {
  for (int line = 0; line < kCallers; ++line)
    if (host.transcript(line).find(text) == std::string::npos) return false;
  return true;
}

// The fewest free blocks and buffers seen between two steps of the host.
struct Lowest {
  int blocks = zv::NUM_MDBS;
  int buffers = zv::NUM_BUFFERS;
  void look(const zv::shared_mem_structure& s) {
    if (s.free_m_cnt < blocks) blocks = s.free_m_cnt;
    if (s.free_b_cnt < buffers) buffers = s.free_b_cnt;
  }
};

// The pools as a reset leaves them, by the segment checker: every link
// sound, every block and buffer free, none queued, none held.
std::string pools_whole(const zv::shared_mem_structure& s) {
  zv::segment_report r{};
  if (zv::check_segment(&s, &r) != 1) return r.detail;
  if (r.blocks_free != zv::NUM_MDBS || r.buffers_free != zv::NUM_BUFFERS)
    return std::to_string(r.blocks_free) + " blocks and " + std::to_string(r.buffers_free) + " buffers free, " +
           std::to_string(r.blocks_queued) + " blocks queued, " + std::to_string(r.blocks_held) + " blocks and " +
           std::to_string(r.buffers_held) + " buffers held";
  return "";
}

TEST(ManyCallers, SixtyThreeCallersAnswerAtOnceAndNothingIsLost) {
  ZV_PRIVATE_IPC();
  const std::string build = build_dir();
  // The game: the built server beside a large title screen.
  zvtest::TempDir data("zvmany", "/tmp");
  const std::string game = data.dir() + "game/";
  ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
  ASSERT_EQ(::symlink((build + "/game/tavrine/tavrine][").c_str(), (game + "tavrine][").c_str()), 0);
  const std::string screen = title_screen();
  ASSERT_TRUE(zvtest::write_text(game + "screen00.ans", screen));
  ASSERT_TRUE(zvtest::write_text(data.dir() + "tavrine.ini", "PATH=" + game + "\n"));

  Engine host;
  Config c;
  c.lines = kLines;
  c.private_ipc = false;
  c.line.resize(kLines);
  c.line[kLines - 1].caller = false;
  ASSERT_EQ(host.start(c), "");

  std::vector<pid_t> loaders;
  for (int line = 0; line < kCallers; ++line) {
    const pid_t pid = host.start_door(line, {build + "/bin/loadtavr", data.dir()});
    ASSERT_GT(pid, 0);
    loaders.push_back(pid);
  }
  Lowest lowest;
  const bool asked = host.run_until(
      [&] {
        lowest.look(host.segment());
        return all_lines(host, kQuestion);
      },
      kWait);
  for (int line = 0; line < kCallers; ++line) {
    const std::string& t = host.transcript(line);
    EXPECT_EQ(t.find(shown(screen)), 0u) << "line " << line << " did not see the whole title screen and question";
  }
  ASSERT_TRUE(asked);
  // 63 title screens are about six times what the buffers hold.
  EXPECT_LT(lowest.buffers, 64) << "the pools never ran low: the test proves nothing";

  for (int line = 0; line < kCallers; ++line) ASSERT_TRUE(host.post_input(line, "y"));
  const bool welcomed = host.run_until([&] { return all_lines(host, kWelcome); }, kWait);
  for (int line = 0; line < kCallers; ++line)
    EXPECT_NE(host.transcript(line).find(kWelcome + "Caller " + std::to_string(line) + "!"), std::string::npos)
        << "line " << line << " was not welcomed";
  ASSERT_TRUE(welcomed);

  for (int line = 0; line < kCallers; ++line) ASSERT_TRUE(host.post_input(line, "quit"));
  const bool thanked = host.run_until([&] { return all_lines(host, kThanks); }, kWait);
  for (int line = 0; line < kCallers; ++line)
    EXPECT_NE(host.transcript(line).find(kThanks), std::string::npos) << "line " << line << " was not thanked";
  ASSERT_TRUE(thanked);
  for (const pid_t pid : loaders) EXPECT_EQ(host.wait_door(pid, kWait), 0);

  // The game server ends once the last caller has left; then nothing holds
  // a block or a buffer any more.
  EXPECT_TRUE(host.run_until([&] { return pools_whole(host.segment()).empty(); }, kWait))
      << pools_whole(host.segment());
}

}  // namespace
