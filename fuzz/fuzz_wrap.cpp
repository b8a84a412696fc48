// libFuzzer target: the word wrapper. The input is four bytes of settings
// and the text:
//   byte 0  width: below 224 gives 30 + byte (30..253), otherwise
//           byte - 229 (-5..26, below the usual range)
//   byte 1  max_bytes: below 252 gives byte + 1 (1..252), otherwise
//           byte - 254 (-2..1)
//   byte 2  bit 0 keep_ansi, bit 1 set: ESC is an ordinary character
//           (parse_ansi 0), bit 2 after_cr on
//   byte 3  the after_cr character when on (0 gives a line feed)
//   rest    the text, up to its first NUL
// The whole text is cut piece by piece, as line output cuts it, by wrap,
// by its portable variant and by the byte-at-a-time definition, into
// destinations of exactly the promised size. All three must agree on every
// piece, every piece must be NUL-terminated and hold no other NUL, every
// call must consume at least one byte and stay inside the text, and when
// escape sequences take no room in the piece (dropped, or not parsed) a
// piece holds no more characters than the width.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include <zivevuva/wrap.h>
#include "wrap_reference.h"

namespace {

struct Settings {
  int width, max_bytes, keep_ansi, parse_ansi, after_cr;
};

Settings read_settings(const uint8_t* d) {
  Settings s;
  s.width = d[0] < 224 ? 30 + d[0] : d[0] - 229;
  s.max_bytes = d[1] < 252 ? d[1] + 1 : d[1] - 254;
  s.keep_ansi = d[2] & 1;
  s.parse_ansi = (d[2] & 2) ? 0 : 1;
  s.after_cr = (d[2] & 4) ? (d[3] != 0 ? d[3] : 10) : 0;
  return s;
}

// Characters of a piece before its line end (a carriage return, then the
// after_cr character when there is one).
int content_length(const char* piece, int n, int after_cr) {
  if (after_cr != 0) return n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == static_cast<char>(after_cr) ? n - 2 : n;
  return n >= 1 && piece[n - 1] == '\r' ? n - 1 : n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const Settings s = read_settings(data);
  const zvfuzz::Text text = zvfuzz::exact_text(data + 4, size - 4);
  const char* const end = text.get() + text.length;

  using WrapFn = int (*)(const char*, char*, int, const char**, int, int, int, int);
  static constexpr WrapFn fns[] = {zv::wrap, zv::wrap_portable, zvtest::reference_wrap};
  static constexpr const char* names[] = {"wrap", "wrap_portable", "the byte-at-a-time definition"};
  const std::size_t room = static_cast<std::size_t>(s.max_bytes < 1 ? 1 : s.max_bytes) + zv::WRAP_DST_EXTRA;
  std::unique_ptr<char[]> dst[3];
  for (auto& d : dst) d = std::make_unique<char[]>(room);

  const char* p = text.get();
  for (std::size_t piece = 0; *p != '\0'; ++piece) {
    if (piece > text.length) zvfuzz::broken("more pieces than bytes");
    int n[3];
    const char* rest[3];
    for (int i = 0; i < 3; ++i) {
      rest[i] = nullptr;
      n[i] = fns[i](p, dst[i].get(), s.width, &rest[i], s.keep_ansi, s.after_cr, s.max_bytes, s.parse_ansi);
      if (n[i] < 0 || static_cast<std::size_t>(n[i]) >= room) zvfuzz::broken("%s returned %d", names[i], n[i]);
      if (dst[i][n[i]] != '\0' || std::memchr(dst[i].get(), 0, static_cast<std::size_t>(n[i])) != nullptr)
        zvfuzz::broken("%s: the piece is not one text of %d bytes", names[i], n[i]);
      if (rest[i] <= p || rest[i] > end)
        zvfuzz::broken("%s: rest at offset %td of a text of %zu bytes, the piece began at %td", names[i],
                       rest[i] - text.get(), text.length, p - text.get());
    }
    for (int i = 0; i < 2; ++i)
      if (n[i] != n[2] || rest[i] != rest[2] || std::memcmp(dst[i].get(), dst[2].get(), static_cast<std::size_t>(n[2])) != 0)
        zvfuzz::broken("%s cuts piece %zu at offset %td as \"%s\" (rest %td), the definition as \"%s\" (rest %td)",
                       names[i], piece, p - text.get(), zvfuzz::printable(dst[i].get(), static_cast<std::size_t>(n[i])).c_str(),
                       rest[i] - text.get(), zvfuzz::printable(dst[2].get(), static_cast<std::size_t>(n[2])).c_str(),
                       rest[2] - text.get());
    if (s.keep_ansi == 0 || s.parse_ansi == 0) {
      const int columns = content_length(dst[0].get(), n[0], s.after_cr);
      if (columns > (s.width < 1 ? 1 : s.width))
        zvfuzz::broken("piece %zu takes %d columns of a width of %d", piece, columns, s.width);
    }
    p = rest[0];
  }
  return 0;
}
