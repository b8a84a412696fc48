// screen: what a caller's terminal shows.
//
// A Screen is a terminal emulator (libvterm) of a given size fed with the
// bytes a caller receives, exactly as they leave the host: after paging,
// line feeds and the character set. It answers what a caller would see:
// the text of a row, the character, colours and attributes of a cell, where
// the cursor stands; and it writes the whole screen as plain text or as a
// self-contained HTML page.
//
// Character sets. A caller's terminal either speaks UTF-8 (the host
// translated the doors' CP437 bytes) or CP437 itself (the bytes go out
// raw). A Screen made for a CP437 terminal turns every byte 0x80..0xFF into
// the character it stands for before the emulator sees it; bytes below 0x80
// (text, control characters, escape sequences) pass unchanged either way.
// A UTF-8 character or an escape sequence split across two feed() calls is
// put together as a terminal would.
//
// Colours. Cells report the colour a door asked for (a palette index, the
// terminal's default, or a direct RGB colour) and the colours the caller
// sees, as a PC terminal of a bulletin board shows them: the sixteen VGA
// colours, light grey on black by default, bold turning the eight normal
// colours (and the default) into their bright forms, reverse video swapping
// foreground and background.
//
// Rows and columns count from 0 here; the top-left cell is (0, 0).
//
// Usage:
//   zv::host::Screen s(24, 80, zv::host::Charset::cp437);
//   s.feed("\x1b[2J\x1b[3;5H\x1b[1;31mhello");
//   s.row(2)          // "    hello"
//   s.cell(2, 4)      // text "h", fg.index 1, bold, fg_shown 0xFF5555
//   s.cursor()        // row 2, col 9, visible
//   write_file("out.html", s.html("line 0"));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zv::host {

enum class Charset {
  utf8,   // the terminal decodes UTF-8
  cp437,  // the terminal shows bytes 0x80..0xFF as the IBM PC character set
};

// The largest number of rows or columns a Screen has.
inline constexpr int MAX_SCREEN_SIZE = 500;

// Colour::index values that are not palette entries.
inline constexpr int DEFAULT_COLOUR = -1;  // the terminal's default colour
inline constexpr int DIRECT_COLOUR = -2;   // a direct RGB colour (SGR 38;2 / 48;2)

struct Colour {
  int index = DEFAULT_COLOUR;  // 0..255 palette entry, DEFAULT_COLOUR or DIRECT_COLOUR
  std::uint32_t rgb = 0;       // 0xRRGGBB of that colour, before bold or reverse
  bool operator==(const Colour&) const = default;
};

struct Cell {
  std::string text = " ";  // UTF-8; " " for an empty cell; "" for the right half of a wide character
  int width = 1;           // columns the character takes: 1, 2 (wide), 0 (right half of a wide one)
  Colour fg;               // as the door set them
  Colour bg;
  bool bold = false;
  bool underline = false;
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  std::uint32_t fg_shown = 0;  // 0xRRGGBB the caller sees: bold brightening and reverse applied
  std::uint32_t bg_shown = 0;
};

struct Cursor {
  int row = 0;
  int col = 0;
  bool visible = true;
};

// The sixteen VGA colours of palette entries 0..15 (0xRRGGBB); 16..255 are
// the usual 6x6x6 colour cube and 24 greys.
std::uint32_t palette_rgb(int index) noexcept;

class Screen {
 public:
  // A blank screen of `rows` x `cols` cells, cursor at (0, 0). Sizes are
  // clamped to 1..MAX_SCREEN_SIZE. Never fails (allocation failure aborts, as for any
  // standard container).
  Screen(int rows, int cols, Charset charset = Charset::utf8);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  int rows() const noexcept { return rows_; }
  int cols() const noexcept { return cols_; }
  Charset charset() const noexcept { return charset_; }

  // Shows `bytes` as the caller's terminal would. Never blocks.
  void feed(std::string_view bytes);

  // The text of row `row` (UTF-8), trailing blanks removed; "" for a row
  // outside the screen.
  std::string row(int row) const;

  // The text of `count` cells of row `row` from column `col` (cells past
  // the right margin are not included; empty cells read as blanks; nothing
  // is trimmed). "" when the row or column is outside the screen.
  std::string text_at(int row, int col, int count) const;

  // The cell at (`row`, `col`); an empty default Cell outside the screen.
  Cell cell(int row, int col) const;

  Cursor cursor() const;

  // Every row as row() gives it, each ended by "\n".
  std::string text() const;

  // The screen as a self-contained HTML page (well-formed XML, UTF-8, no
  // scripts, no outside resources): each row one line of a monospaced
  // block, light grey on black by default, runs of cells in their shown
  // colours, bold, underlined, italic or struck out as the terminal shows
  // them, and the cursor, when visible, as a block in reverse video.
  // `title` becomes the page's title (escaped).
  std::string html(std::string_view title) const;

  // What the terminal itself answered since the last call (for instance
  // its cursor position after "ESC [ 6 n"); the host may pass it on as the
  // caller's input.
  std::string take_replies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int rows_ = 0;
  int cols_ = 0;
  Charset charset_ = Charset::utf8;
};

}  // namespace zv::host
