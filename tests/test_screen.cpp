// What a caller's terminal shows: the emulator behind every line, read back
// cell by cell, as text, as an HTML page, and as a browser draws that page.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cp437.h"
#include "png.h"
#include "screen.h"
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/wrap.h>

namespace fs = std::filesystem;
using zv::host::Cell;
using zv::host::Charset;
using zv::host::Screen;

namespace {

using zvtest::read_text;
using zvtest::write_text;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The title screen as it reaches a caller on an 80-column terminal who asked
// for line feeds: the loader sends the file one line at a time with its line
// feed turned into a carriage return, and line output cuts each into screen
// lines with a line feed after every carriage return. CP437 bytes, as the
// door sent them.
std::string title_screen_as_sent() {
  const std::string file = read_text(std::string(ZV_SOURCE_DIR) + "/samples/tavrine/screen00.ans");
  std::string out;
  size_t at = 0;
  while (at < file.size()) {
    const size_t nl = file.find('\n', at);
    std::string piece = file.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    at = nl == std::string::npos ? file.size() : nl + 1;
    for (char& c : piece)
      if (c == '\n') c = '\r';
    const char* p = piece.c_str();
    while (*p != '\0') {
      char dst[250 + zv::WRAP_DST_EXTRA];
      const char* rest = nullptr;
      const int n = zv::wrap(p, dst, 80, &rest, 1, '\n', 250, 1);
      out.append(dst, static_cast<size_t>(n));
      p = rest;
    }
  }
  return out;
}

// What the title screen shows: a double-line box of 46 columns on rows 0-7,
// the prompt on row 9.
const std::vector<std::string> kTitleRows = {
    "\u2554" + repeat("\u2550", 44) + "\u2557",
    "\u2551" + std::string(44, ' ') + "\u2551",
    "\u2551" + std::string(15, ' ') + "T A V R I N E" + std::string(16, ' ') + "\u2551",
    "\u2551     the tavern at the end of the line      \u2551",
    "\u2551" + std::string(44, ' ') + "\u2551",
    "\u2551      Callers on every line meet here.      \u2551",
    "\u2551" + std::string(44, ' ') + "\u2551",
    "\u255a" + repeat("\u2550", 44) + "\u255d",
    "",
    "Do you want to play Tavrine (y/n)?",
};
constexpr int kBoxRight = 45;  // column of the box's right edge
constexpr int kTitleCol = 16;  // "T A V R I N E" on row 2, columns 16..28
constexpr int kPromptRow = 9;

// A caller on a UTF-8 terminal gets the CP437 bytes translated; a caller on
// a CP437 terminal gets them raw. Both must see the same screen.
struct Feed {
  const char* name;
  Charset charset;
  bool translate;
};
const Feed kFeeds[] = {{"utf8", Charset::utf8, true}, {"cp437", Charset::cp437, false}};

Screen title_screen(const Feed& f) {
  Screen s(24, 80, f.charset);
  const std::string sent = title_screen_as_sent();
  s.feed(f.translate ? zv::host::cp437_to_utf8(sent) : sent);
  return s;
}

TEST(Screen, TitleScreenDrawsItsBoxAndTitleWhereTheFileDoes) {
  struct Expect {
    int row, col;
    const char* text;
    int fg;  // palette index the file sets
    bool bold;
    std::uint32_t shown;  // the colour a caller sees
  };
  const Expect cells[] = {
      {0, 0, "\u2554", 4, true, 0x5555FF},           // corners and edges: bold blue, shown bright blue
      {0, kBoxRight, "\u2557", 4, true, 0x5555FF},
      {7, 0, "\u255a", 4, true, 0x5555FF},
      {7, kBoxRight, "\u255d", 4, true, 0x5555FF},
      {0, 20, "\u2550", 4, true, 0x5555FF},
      {3, 0, "\u2551", 4, true, 0x5555FF},
      {3, kBoxRight, "\u2551", 4, true, 0x5555FF},
      {2, kTitleCol, "T", 3, true, 0xFFFF55},        // the title: bold brown, shown yellow
      {2, kTitleCol + 12, "E", 3, true, 0xFFFF55},
      {3, 6, "t", 7, false, 0xAAAAAA},               // the tag line: light grey
      {5, 7, "C", 6, false, 0x00AAAA},               // cyan
      {kPromptRow, 0, "D", 7, true, 0xFFFFFF},       // the prompt: bold white
  };
  for (const Feed& f : kFeeds) {
    SCOPED_TRACE(f.name);
    const Screen s = title_screen(f);
    std::string want;
    for (int r = 0; r < s.rows(); ++r) {
      const std::string row = r < static_cast<int>(kTitleRows.size()) ? kTitleRows[r] : "";
      EXPECT_EQ(s.row(r), row) << "row " << r;
      want += row + "\n";
    }
    EXPECT_EQ(s.text(), want);
    EXPECT_EQ(s.text_at(2, kTitleCol, 13), "T A V R I N E");
    for (const Expect& e : cells) {
      const Cell c = s.cell(e.row, e.col);
      EXPECT_EQ(c.text, e.text) << e.row << "," << e.col;
      EXPECT_EQ(c.fg.index, e.fg) << e.row << "," << e.col;
      EXPECT_EQ(c.bold, e.bold) << e.row << "," << e.col;
      EXPECT_EQ(c.fg_shown, e.shown) << e.row << "," << e.col;
      EXPECT_EQ(c.bg.index, zv::host::DEFAULT_COLOUR) << e.row << "," << e.col;
      EXPECT_EQ(c.bg_shown, 0x000000u) << e.row << "," << e.col;
    }
    // The cursor waits after "(y/n)? ".
    EXPECT_EQ(s.cursor().row, kPromptRow);
    EXPECT_EQ(s.cursor().col, 35);
    EXPECT_TRUE(s.cursor().visible);
  }
}

TEST(Screen, BytesArrivingOneAtATimeDrawTheSameScreen) {
  // Output reaches a caller block by block: a UTF-8 character or an escape
  // sequence may be split between two writes.
  for (const Feed& f : kFeeds) {
    SCOPED_TRACE(f.name);
    const Screen whole = title_screen(f);
    Screen bytewise(24, 80, f.charset);
    const std::string sent = title_screen_as_sent();
    const std::string bytes = f.translate ? zv::host::cp437_to_utf8(sent) : sent;
    for (const char c : bytes) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.text(), whole.text());
    EXPECT_EQ(bytewise.html("t"), whole.html("t"));
  }
}

TEST(Screen, UntranslatedCp437OnAUtf8TerminalShowsReplacementCharacters) {
  // The screen shows what the caller's terminal would: nothing repairs a
  // host that forgot to translate.
  Screen s(24, 80, Charset::utf8);
  s.feed(title_screen_as_sent());
  EXPECT_EQ(s.cell(0, 0).text, "\ufffd");
  EXPECT_NE(s.row(0).find("\ufffd\ufffd\ufffd"), std::string::npos);
  EXPECT_EQ(s.row(kPromptRow), kTitleRows[kPromptRow]);
}

// What a door typically draws: it clears the screen, places text with
// cursor moves and paints it in colour.
TEST(Screen, DoorClearsMovesAndPaintsInColour) {
  Screen s(24, 80, Charset::cp437);
  s.feed("left over from before\r\nand more\r\n");
  s.feed("\x1b[2J\x1b[H" "Menu\r\n");
  s.feed("\x1b[5;10H\x1b[1;32mGreen\x1b[0m and \x1b[33;44mbrown on blue\x1b[0m");
  s.feed("\x1b[10;1H\x1b[7mReversed\x1b[0m \x1b[1;7;31mbold reversed\x1b[0m");
  s.feed("\x1b[3;1Hscratch\x1b[3;1H\x1b[K");                 // written, then erased
  s.feed("\x1b[12;78Habcd");                                // runs over the right margin
  s.feed("\x1b[20;5Hab\bX");                                // backspace, then overwrite
  s.feed("\x1b[21;1H\x1b[38;5;208mO\x1b[38;2;1;2;3mR\x1b[0m \xb0\xdb");
  s.feed("\x1b[23;1H\x1b[1mB\x1b[0m");                      // bold in the default colour
  s.feed("\x1b[22;1H<&>\"");

  EXPECT_EQ(s.row(0), "Menu");
  EXPECT_EQ(s.row(1), "") << "the clear took the old text away";
  EXPECT_EQ(s.row(2), "") << "erased to the end of the line";
  EXPECT_EQ(s.row(4), "         Green and brown on blue");
  EXPECT_EQ(s.text_at(4, 9, 5), "Green");
  EXPECT_EQ(s.text_at(4, 78, 5), "  ") << "cells past the right margin are not read";
  EXPECT_EQ(s.row(11), std::string(77, ' ') + "abc");
  EXPECT_EQ(s.row(12), "d");
  EXPECT_EQ(s.row(19), "    aX");
  EXPECT_EQ(s.row(20), "OR \u2591\u2588");
  EXPECT_EQ(s.row(21), "<&>\"");
  EXPECT_EQ(s.row(24), "") << "outside the screen";

  struct Expect {
    int row, col;
    const char* text;
    int fg, bg;
    bool bold, reverse;
    std::uint32_t fg_shown, bg_shown;
  };
  constexpr int D = zv::host::DEFAULT_COLOUR;
  const Expect cells[] = {
      {0, 0, "M", D, D, false, false, 0xAAAAAA, 0x000000},
      {4, 9, "G", 2, D, true, false, 0x55FF55, 0x000000},
      {4, 14, " ", D, D, false, false, 0xAAAAAA, 0x000000},
      {4, 19, "b", 3, 4, false, false, 0xAA5500, 0x0000AA},
      {9, 0, "R", D, D, false, true, 0x000000, 0xAAAAAA},
      {9, 9, "b", 1, D, true, true, 0x000000, 0xFF5555},
      {20, 0, "O", 208, D, false, false, 0xFF8700, 0x000000},
      {20, 1, "R", zv::host::DIRECT_COLOUR, D, false, false, 0x010203, 0x000000},
      {22, 0, "B", D, D, true, false, 0xFFFFFF, 0x000000},
      {23, 79, " ", D, D, false, false, 0xAAAAAA, 0x000000},
  };
  for (const Expect& e : cells) {
    const Cell c = s.cell(e.row, e.col);
    SCOPED_TRACE(testing::Message() << "cell " << e.row << "," << e.col);
    EXPECT_EQ(c.text, e.text);
    EXPECT_EQ(c.fg.index, e.fg);
    EXPECT_EQ(c.bg.index, e.bg);
    EXPECT_EQ(c.bold, e.bold);
    EXPECT_EQ(c.reverse, e.reverse);
    EXPECT_EQ(c.fg_shown, e.fg_shown);
    EXPECT_EQ(c.bg_shown, e.bg_shown);
  }
  EXPECT_EQ(s.cursor().row, 21);
  EXPECT_EQ(s.cursor().col, 4);
  EXPECT_TRUE(s.cursor().visible);
  s.feed("\x1b[?25l");
  EXPECT_FALSE(s.cursor().visible);
  EXPECT_EQ(s.html("x").find("class=\"cursor\""), std::string::npos) << "a hidden cursor is not drawn";
  s.feed("\x1b[?25h");
  EXPECT_NE(s.html("x").find("class=\"cursor\""), std::string::npos);
}

TEST(Screen, TerminalAnswersACursorPositionQuery) {
  Screen s(24, 80);
  s.feed("\x1b[5;12H\x1b[6n");
  EXPECT_EQ(s.take_replies(), "\x1b[5;12R");
  EXPECT_EQ(s.take_replies(), "") << "each answer is taken once";
}

// ---- The HTML page, to a strict XML parser and to a browser ----

// Runs argv (argv[0] looked up in PATH) in a process group of its own, with
// standard output and error to `out`, HOME and the XDG directories in
// `home`, for at most limit_s seconds; the whole group is killed afterwards
// (a browser leaves helpers behind). Returns the exit status, or -1 when it
// had to be killed or could not start.
int run_bounded(const std::vector<std::string>& argv, const std::string& out, const std::string& home, int limit_s) {
  zvtest::RunOptions options;
  options.limit_ms = limit_s * 1000;
  options.own_group = true;
  options.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home};
  const zvtest::Captured c = zvtest::run_program(argv, options);
  write_text(out, c.out + c.err);
  return c.status < 0 ? -1 : c.status;
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The screen's text as the page holds it: every row with its trailing
// blanks trimmed, each ended by a line feed.
std::string trimmed_lines(const std::string& text) {
  std::stringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

TEST(ScreenHtml, StrictXmlParserReadsBackTheScreenAndTheTitle) {
  ASSERT_TRUE(on_path("xmllint")) << "xmllint is missing: tools/install-deps.sh installs it (libxml2-utils)";
  zvtest::TempDir t{"zvscreen"};
  Screen door(24, 80, Charset::cp437);
  door.feed("\x1b[1;31m<b>&amp;</b>\x1b[0m \"quoted\" 'single' ]]> \xb0\x1b[5;5H\x1b[44m  \x1b[0m\x01\x7f");
  struct Page {
    const char* name;
    const Screen* screen;
    std::string title;
  };
  const Screen title = title_screen(kFeeds[0]);
  const Page pages[] = {
      {"title", &title, "line 0: Alice"},
      {"door", &door, "</title><script>alert(1)</script> & \x01 \xff"},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    const std::string file = t.file(std::string(p.name) + ".html");
    const std::string html = p.screen->html(p.title);
    write_text(file, html);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    ASSERT_EQ(run_bounded({"xmllint", "--noout", file}, t.file("lint.out"), t.path(), 30), 0)
        << read_text(t.file("lint.out"));
    // What the page shows is the screen's text, every character intact.
    auto xpath = [&](const std::string& expr) {
      EXPECT_EQ(run_bounded({"xmllint", "--xpath", expr, file}, t.file("xpath.out"), t.path(), 30), 0) << expr;
      std::string got = read_text(t.file("xpath.out"));
      if (!got.empty() && got.back() == '\n') got.pop_back();  // xmllint ends its answer with a line feed
      return got;
    };
    EXPECT_EQ(trimmed_lines(xpath("string(//*[local-name()='pre'])") + "\n"), p.screen->text());
    const std::string shown_title = xpath("string(//*[local-name()='title'])");
    if (std::string(p.name) == "title") EXPECT_EQ(shown_title, p.title);
    else EXPECT_EQ(shown_title, "</title><script>alert(1)</script> & \ufffd \ufffd");
  }
}

bool bluish(std::uint32_t p) {  // the box's bright blue, also where smoothed towards black
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return b >= 0x80 && b >= 2 * r && b >= 2 * g;
}
bool yellowish(std::uint32_t p) {  // the title's yellow
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r >= 0x80 && g >= 0x80 && r >= 2 * b && g >= 2 * b;
}
bool whitish(std::uint32_t p) {  // the prompt's bold white
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r >= 0xE0 && g >= 0xE0 && b >= 0xE0;
}

TEST(ScreenHtml, BrowserDrawsTheBoxWhereTheScreenPutsIt) {
  const char* browser = nullptr;
  for (const char* name : {"chromium", "chromium-browser"})
    if (on_path(name)) browser = name;
  if (browser == nullptr) GTEST_SKIP() << "chromium is not installed (tools/install-deps.sh installs it)";
  zvtest::TempDir t{"zvscreen"};
  const Screen s = title_screen(kFeeds[1]);
  write_text(t.file("title.html"), s.html("line 0"));
  fs::create_directory(t.file("profile"));
  const int status =
      run_bounded({browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--force-device-scale-factor=1", "--hide-scrollbars", "--user-data-dir=" + t.file("profile"),
                   "--screenshot=" + t.file("shot.png"), "--window-size=1000,560", "file://" + t.file("title.html")},
                  t.file("browser.out"), t.path(), 90);
  ASSERT_EQ(status, 0) << "the browser did not finish in time or failed:\n" << read_text(t.file("browser.out"));
  zvtest::Image img;
  ASSERT_EQ(zvtest::read_png(t.file("shot.png"), img), "");

  // The page: the screen in a black block with 8 pixels of padding, on a
  // grey page. Its cells' size follows from the block's size.
  constexpr int kPad = 8;
  constexpr std::uint32_t kPage = 0x303030;
  int right = 0, bottom = 0;
  while (right < img.width && img.at(right, 2) != kPage) ++right;
  while (bottom < img.height && img.at(2, bottom) != kPage) ++bottom;
  ASSERT_LT(right, img.width) << "the screen does not fit the window";
  ASSERT_LT(bottom, img.height) << "the screen does not fit the window";
  const double cw = (right - 2.0 * kPad) / s.cols();
  const double rh = (bottom - 2.0 * kPad) / s.rows();
  ASSERT_GT(cw, 5.0);
  ASSERT_LT(cw, 16.0);
  ASSERT_GT(rh, 10.0);
  ASSERT_LT(rh, 30.0);

  struct Area {
    int x0, y0, x1, y1;  // pixels, x1 and y1 excluded
  };
  auto cells = [&](int row0, int col0, int row1, int col1) {  // rows and columns included
    return Area{kPad + static_cast<int>(col0 * cw), kPad + static_cast<int>(row0 * rh),
                kPad + static_cast<int>((col1 + 1) * cw + 0.999), kPad + static_cast<int>((row1 + 1) * rh + 0.999)};
  };
  auto count = [&](const Area& a, bool (*is)(std::uint32_t)) {
    int n = 0;
    for (int y = a.y0; y < a.y1; ++y)
      for (int x = a.x0; x < a.x1; ++x) n += is(img.at(x, y)) ? 1 : 0;
    return n;
  };
  auto grow = [](Area a) { return Area{a.x0 - 2, a.y0 - 2, a.x1 + 2, a.y1 + 2}; };
  const Area everything{0, 0, img.width, img.height};

  // The box: blue at its corners and along its edges, and nowhere else.
  for (const auto& [row, col] : {std::pair{0, 0}, {0, kBoxRight}, {7, 0}, {7, kBoxRight}, {0, 22}, {7, 22}, {3, 0},
                                 {3, kBoxRight}})
    EXPECT_GT(count(cells(row, col, row, col), bluish), 0) << "no box at row " << row << ", column " << col;
  const int box = count(grow(cells(0, 0, 7, kBoxRight)), bluish);
  EXPECT_EQ(count(everything, bluish), box) << "blue outside the box";
  EXPECT_EQ(count(cells(1, 1, 6, kBoxRight - 1), bluish), 0) << "blue inside the box";

  // The title: yellow, on row 2 from column 16 to 28, nowhere else.
  EXPECT_GT(count(cells(2, kTitleCol, 2, kTitleCol), yellowish), 0);
  EXPECT_GT(count(cells(2, kTitleCol + 12, 2, kTitleCol + 12), yellowish), 0);
  EXPECT_EQ(count(everything, yellowish), count(grow(cells(2, kTitleCol, 2, kTitleCol + 12)), yellowish))
      << "yellow outside the title";

  // The prompt in white on its row; the cursor as a light grey block after it.
  EXPECT_GT(count(cells(kPromptRow, 0, kPromptRow, 0), whitish), 0);
  EXPECT_EQ(count(cells(kPromptRow - 1, 0, kPromptRow - 1, 79), whitish), 0);
  const Area cursor = cells(kPromptRow, 35, kPromptRow, 35);
  EXPECT_EQ(img.at((cursor.x0 + cursor.x1) / 2, (cursor.y0 + cursor.y1) / 2), 0xAAAAAAu);
  const Area after = cells(kPromptRow, 37, kPromptRow, 37);
  EXPECT_EQ(img.at((after.x0 + after.x1) / 2, (after.y0 + after.y1) / 2), 0x000000u);
}

}  // namespace
