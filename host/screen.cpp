// screen: see screen.h.
#include "screen.h"

#include <vterm.h>

#include <algorithm>
#include <cstdio>

#include "cp437.h"

namespace zv::host {
namespace {

// The VGA text-mode colours of a PC, as bulletin-board terminals show them.
constexpr std::uint32_t VGA[16] = {
    0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
    0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF,
};
// Text with no colour set is light grey on black; bold text in that default colour is shown white,
// taken from the brighter half of the VGA table.
constexpr std::uint32_t DEFAULT_FG = VGA[7];
constexpr std::uint32_t DEFAULT_BOLD_FG = VGA[15];
constexpr std::uint32_t DEFAULT_BG = VGA[0];

// Encodes c in one to four bytes chosen by its size, e.g. U+00E9 gives 0xC0|(0xE9>>6) = C3 and
// 0x80|(0xE9&0x3F) = A9; it does not test c, so xml_text filters first while cell() passes
// libvterm's code points as they come.
void put_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A character an XML document may hold; others are shown as U+FFFD.
bool xml_char(std::uint32_t c) {
  // Below the space, only tab, LF and CR are allowed.
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  if (c >= 0x7F && c <= 0x9F) return false;  // DEL and C1 controls: allowed by XML, shown by no terminal
  // UTF-16 surrogate halves are never characters on their own.
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  return c <= 0x10FFFF;
}

// Default colours keep the marker DEFAULT_COLOUR with the VGA grey or black, palette colours keep
// their index, and anything else is packed as 0xRRGGBB under DIRECT_COLOUR, e.g. red 0x12, green
// 0x34, blue 0x56 give 0x123456.
Colour colour_of(const VTermColor& c, bool foreground) {
  Colour out;
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    out.index = DEFAULT_COLOUR;
    out.rgb = foreground ? DEFAULT_FG : DEFAULT_BG;
  } else if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.index = c.indexed.idx;
    out.rgb = palette_rgb(c.indexed.idx);
  } else {
    out.index = DIRECT_COLOUR;
    out.rgb = (std::uint32_t{c.rgb.red} << 16) | (std::uint32_t{c.rgb.green} << 8) | c.rgb.blue;
  }
  return out;
}

// Escapes what matters in element text and in double-quoted attributes; every attribute html()
// writes is double-quoted, so the apostrophe is left as it is.
void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
}

// `text` as well-formed UTF-8 holding only characters XML allows; anything
// else becomes U+FFFD.
std::string xml_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      std::uint32_t v = b & (b < 0xE0 ? 0x1F : b < 0xF0 ? 0x0F : 0x07);
      // A sequence cut short by the end of the text fails here.
      bool ok = i + n <= text.size();
      for (size_t k = 1; ok && k < n; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        ok = (t & 0xC0) == 0x80;
        v = (v << 6) | (t & 0x3F);
      }
      // Rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so n falls back to 1 and the
      // lead byte and each continuation byte become one U+FFFD apiece. F4 90 80 80 decodes to
      // 0x110000 and passes here; xml_char then turns all four bytes into a single U+FFFD.
      const std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      if (ok && v >= least) c = v;
      else n = 1;
    }
    if (!xml_char(c)) c = 0xFFFD;
    put_utf8(out, c);
    i += n;
  }
  return out;
}

// The low 24 bits as lower-case CSS hex, e.g. 0xAA5500 gives "#aa5500"; the buffer holds '#', six
// digits and the terminating NUL.
std::string hex(std::uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(rgb & 0xFFFFFF));
  return buf;
}

}  // namespace

// Indexes 0..15 are the VGA colours, 16..231 a 6x6x6 cube, 232..255 a grey ramp. Index 196: i =
// 180, so levels 180/36 = 5, 30%6 = 0 and 0 give 0xFF0000. Index 255: 8 + 10*23 = 238 gives
// 0xEEEEEE. Out of range gives the default foreground.
std::uint32_t palette_rgb(int index) noexcept {
  if (index < 0 || index > 255) return DEFAULT_FG;
  if (index < 16) return VGA[index];
  if (index < 232) {
    static constexpr std::uint32_t level[6] = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
    const int i = index - 16;
    return (level[i / 36] << 16) | (level[(i / 6) % 6] << 8) | level[i % 6];
  }
  const std::uint32_t g = 8 + 10 * static_cast<std::uint32_t>(index - 232);
  return (g << 16) | (g << 8) | g;
}

// Both libvterm callbacks find the Impl through its own address, passed as the user pointer, so an
// Impl must never move: Screen holds it through a unique_ptr, copying is deleted, and moving a
// Screen moves only the pointer.
struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermScreenCallbacks callbacks{};
  bool cursor_visible = true;
  std::string replies;

  // Only cursor visibility is tracked; other properties are ignored.
  static int on_termprop(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Impl*>(user)->cursor_visible = val->boolean != 0;
    return 1;
  }
  // Gathers the bytes the emulated terminal sends back, until take_replies collects them.
  static void on_output(const char* s, size_t len, void* user) { static_cast<Impl*>(user)->replies.append(s, len); }

  Impl(int rows, int cols) {
    vt = vterm_new(rows, cols);
    if (vt == nullptr) std::abort();
    // Input is decoded as UTF-8, which is why feed first turns CP437 into UTF-8.
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &Impl::on_output, this);
    screen = vterm_obtain_screen(vt);
    callbacks.settermprop = &Impl::on_termprop;
    vterm_screen_set_callbacks(screen, &callbacks, this);
    vterm_screen_reset(screen, 1);
  }
  ~Impl() { vterm_free(vt); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

// A zero or negative size still gives a 1x1 screen; every bounds check below uses the clamped
// rows_ and cols_.
Screen::Screen(int rows, int cols, Charset charset)
    : rows_(std::clamp(rows, 1, MAX_SCREEN_SIZE)), cols_(std::clamp(cols, 1, MAX_SCREEN_SIZE)), charset_(charset) {
  impl_ = std::make_unique<Impl>(rows_, cols_);
}

Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string translated;
  if (charset_ == Charset::cp437) {
    translated = cp437_to_utf8(bytes);
    bytes = translated;
  }
  // vterm_input_write may take fewer bytes than offered, so the rest is offered again; a return of
  // 0 ends the loop so that it cannot spin.
  while (!bytes.empty()) {
    const size_t n = vterm_input_write(impl_->vt, bytes.data(), bytes.size());
    if (n == 0) break;
    bytes.remove_prefix(n);
  }
}

Cell Screen::cell(int row, int col) const {
  Cell out;
  out.fg_shown = DEFAULT_FG;
  out.bg_shown = DEFAULT_BG;
  out.fg.rgb = DEFAULT_FG;
  out.bg.rgb = DEFAULT_BG;
  // A cell off the screen, or one libvterm cannot give, has default colours and no attributes.
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return out;
  VTermScreenCell c{};
  if (vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &c) == 0) return out;
  // libvterm marks the right half of a wide character with -1; it gets width 0 and no text, so
  // text_at and html skip it.
  if (c.chars[0] == static_cast<std::uint32_t>(-1)) {
    out.text.clear();
    out.width = 0;
  } else if (c.chars[0] == 0) {
    out.width = 1;
  } else {
    out.text.clear();
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k) put_utf8(out.text, c.chars[k]);
    out.width = c.width < 1 ? 1 : c.width;
  }
  out.fg = colour_of(c.fg, true);
  out.bg = colour_of(c.bg, false);
  out.bold = c.attrs.bold != 0;
  out.underline = c.attrs.underline != 0;
  out.italic = c.attrs.italic != 0;
  out.blink = c.attrs.blink != 0;
  out.reverse = c.attrs.reverse != 0;
  out.strike = c.attrs.strike != 0;
  std::uint32_t fg = out.fg.rgb;
  // Bold brightens only the default colour and palette colours 0..7, e.g. index 1 (0xAA0000) is
  // shown as 0xFF5555; direct colours and indexes of 8 or more stay as they are.
  if (out.bold) {
    if (out.fg.index == DEFAULT_COLOUR) fg = DEFAULT_BOLD_FG;
    else if (out.fg.index >= 0 && out.fg.index < 8) fg = VGA[out.fg.index + 8];
  }
  // Reverse swaps the colours after brightening, so bold reverse red shows as black on bright red.
  out.fg_shown = out.reverse ? out.bg.rgb : fg;
  out.bg_shown = out.reverse ? fg : out.bg.rgb;
  return out;
}

std::string Screen::text_at(int row, int col, int count) const {
  std::string out;
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return out;
  // A negative count gives an empty string; the run is clipped at the right edge.
  const int end = count < 0 ? col : std::min(cols_, col + count);
  for (int c = col; c < end; ++c) out += cell(row, c).text;
  return out;
}

std::string Screen::row(int row) const {
  std::string out = text_at(row, 0, cols_);
  // Trailing spaces go; a row of only spaces gives "".
  const size_t keep = out.find_last_not_of(' ');
  out.resize(keep == std::string::npos ? 0 : keep + 1);
  return out;
}

Cursor Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  Cursor out;
  out.row = std::clamp(pos.row, 0, rows_ - 1);
  out.col = std::clamp(pos.col, 0, cols_ - 1);
  out.visible = impl_->cursor_visible;
  return out;
}

// Every row, the last one included, ends in '\n'.
std::string Screen::text() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    out += row(r);
    out.push_back('\n');
  }
  return out;
}

// Swapping leaves the buffer empty, so each reply is returned once.
std::string Screen::take_replies() {
  std::string out;
  out.swap(impl_->replies);
  return out;
}

std::string Screen::html(std::string_view title) const {
  std::string out;
  // A rough size estimate, so that the output is seldom reallocated.
  out.reserve(static_cast<size_t>(rows_) * static_cast<size_t>(cols_) * 2 + 2048);
  out +=
      "<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\"/>\n"
      "<title>";
  // The title is made valid XML text first, then escaped.
  append_escaped(out, xml_text(title));
  out +=
      "</title>\n"
      "<style>\n"
      "body { margin: 0; padding: 0; background: #303030; }\n"
      "pre.screen { display: inline-block; margin: 0; padding: 8px; background: " +
      hex(DEFAULT_BG) + "; color: " + hex(DEFAULT_FG) +
      ";\n"
      "  font-family: \"DejaVu Sans Mono\", \"Liberation Mono\", \"Courier New\", monospace;\n"
      "  font-size: 16px; line-height: 19px; font-variant-ligatures: none; }\n"
      "pre.screen span { white-space: pre; }\n"
      ".b { font-weight: bold; }\n"
      ".i { font-style: italic; }\n"
      ".u { text-decoration: underline; }\n"
      ".s { text-decoration: line-through; }\n"
      ".u.s { text-decoration: underline line-through; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<pre class=\"screen\">";

  const Cursor cur = cursor();
  // One span per run of cells that look alike; the cursor's cell is a run
  // of its own, drawn in reverse video.
  struct Look {
    std::uint32_t fg = DEFAULT_FG, bg = DEFAULT_BG;
    bool bold = false, italic = false, underline = false, strike = false;
    bool operator==(const Look&) const = default;
  };
  // Runs that look like this are written bare, with no span. Blink is not drawn; reverse is
  // already part of fg_shown and bg_shown.
  const Look plain;
  for (int r = 0; r < rows_; ++r) {
    if (r > 0) out.push_back('\n');
    std::string run;
    Look look;
    // The span's classes come from the attributes; its text colour is always written, its
    // background only when it differs from the default.
    auto flush = [&]() {
      if (run.empty()) return;
      if (look == plain) {
        out += run;
      } else {
        std::string cls;
        auto add = [&](const char* c) { cls += cls.empty() ? c : std::string(" ") + c; };
        if (look.bold) add("b");
        if (look.italic) add("i");
        if (look.underline) add("u");
        if (look.strike) add("s");
        out += "<span";
        if (!cls.empty()) out += " class=\"" + cls + "\"";
        out += " style=\"color: " + hex(look.fg);
        if (look.bg != DEFAULT_BG) out += "; background-color: " + hex(look.bg);
        out += "\">" + run + "</span>";
      }
      run.clear();
    };
    for (int c = 0; c < cols_; ++c) {
      const Cell cell = this->cell(r, c);
      if (cell.width == 0) continue;  // the right half of a wide character
      Look now{cell.fg_shown, cell.bg_shown, cell.bold, cell.italic, cell.underline, cell.strike};
      std::string text;
      // Each cell is cleaned and escaped by itself, so markup never splits a character.
      append_escaped(text, xml_text(cell.text));
      if (cur.visible && r == cur.row && c == cur.col) {
        flush();
        look = now;
        std::swap(look.fg, look.bg);
        if (look.fg == look.bg) look = Look{DEFAULT_BG, DEFAULT_FG};  // never an invisible cursor
        out += "<span class=\"cursor\" style=\"color: " + hex(look.fg) + "; background-color: " + hex(look.bg) +
               "\">" + text + "</span>";
        // After the cursor's own span the next cell starts a new run.
        look = Look{};
        continue;
      }
      if (!(now == look)) {
        flush();
        look = now;
      }
      run += text;
    }
    flush();
  }
  // Every tag opened above is closed here.
  out += "</pre>\n</body>\n</html>\n";
  return out;
}

}  // namespace zv::host
