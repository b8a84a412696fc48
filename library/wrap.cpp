// wrap: Cutting text into screen lines.
//
// Three counts drive each call: the bytes written, the visible count
// (characters that take a screen column) and the word length (non-blank
// characters since the last blank, or 99 right after an escape sequence so
// that a word joined to one is always broken hard). The only look-back is
// at the margin: the start of the current word is remembered, so a word
// moving to the next line is cut off the end of the piece and the blanks in
// front of it trimmed.
//
// Most of a text is runs of plain characters (anything but NUL, line feed,
// carriage return and ESC) well inside the margin and the byte limit. Such
// a run is taken in bulk: its end (the next special byte, or the character
// that would meet the margin or the limit) is found several bytes at a
// time, the run is copied in one go, and the last blank in it is found from
// the same scan. A complete escape sequence is measured the same way and
// copied or skipped whole. Everything else (line feeds, carriage returns,
// the margin, the limit, sequences cut by the limit or running past what
// one look covers) takes the byte-at-a-time treatment.
//
// No byte past the text's NUL is ever read: how far the text goes is first
// bounded with strnlen, a look-ahead at a time. The scans take 16 bytes at
// a time with SSE2 on x86, and 8 at a time in a 64-bit word elsewhere.
#include <zivevuva/wrap.h>

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv {
namespace {

constexpr unsigned char NUL = 0;
constexpr unsigned char LINE_FEED = 10;
constexpr unsigned char CARRIAGE_RETURN = 13;
constexpr unsigned char ESCAPE = 27;
constexpr unsigned char BLANK = 32;
constexpr unsigned char OPEN_BRACKET = '[';

// Word length after an escape sequence: far above `WRAP_HARD_WORD`, so the
// word it touches never moves whole to the next line.
constexpr int WORD_AFTER_SEQUENCE = 99;

// A-Z and a-z, as the default ("C") locale classifies letters; bytes 128-255
// are never letters.
constexpr bool is_letter(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20u) - 'a') < 26u;
}

// Ends the piece without a line end: terminates it at `written`, points
// `rest` at `next` and returns the byte count.
int finish(char* dst, int written, const char** rest, const unsigned char* next) {
  dst[written] = '\0';
  if (rest != nullptr) *rest = reinterpret_cast<const char*>(next);
  return written;
}

// Ends the piece with a carriage return (and `after_cr`) written at `at`.
int finish_line(char* dst, int at, int after_cr, const char** rest, const unsigned char* next) {
  dst[at++] = static_cast<char>(CARRIAGE_RETURN);
  if (after_cr != 0) dst[at++] = static_cast<char>(after_cr);
  return finish(dst, at, rest, next);
}

// The end of a line at the margin, once the character that reached it has
// been written: a long word (or one joined to an escape sequence) is broken
// where it stands, and so is a word that fills the whole line by itself
// (only possible with widths below `WRAP_HARD_WORD`; it would otherwise
// move to the next line without anything being consumed). Otherwise the
// unfinished word moves to the next line, or, when the margin fell on a
// blank, the blanks after it are consumed; the blanks in front of the cut
// are trimmed. `after` is the byte after the margin character; `word_dst`
// and `word_src` the current word's first character in piece and text.
int break_at_margin(char* dst, int written, int visible, int word, int word_dst,
                    const unsigned char* word_src, const unsigned char* after, int after_cr,
                    const char** rest) {
  if (word >= WRAP_HARD_WORD || word == visible) return finish_line(dst, written, after_cr, rest, after);
  int end = written;
  const unsigned char* next = after;
  if (word == 0) {
    while (*next == BLANK) ++next;
  } else {
    end = word_dst;
    next = word_src;
  }
  while (end > 0 && dst[end - 1] == static_cast<char>(BLANK)) --end;
  return finish_line(dst, end, after_cr, rest, next);
}


// ---- Scanning plain runs ----

// What a scan of a plain run found.
struct Run {
  int length;      // bytes before the first line feed, carriage return or ESC, within the bound
  int last_blank;  // offset of the last blank among them, -1 when none
};

// Bytes that end a plain run (the NUL is kept out of every scan by its bound).
constexpr bool ends_run(unsigned char c) { return c == LINE_FEED || c == CARRIAGE_RETURN || c == ESCAPE; }

// Byte-at-a-time scan of bytes from..n-1, copying them to d.
inline Run scan_bytes(const unsigned char* s, int from, int n, char* d, int last_blank) {
  int i = from;
  for (; i < n; ++i) {
    const unsigned char c = s[i];
    if (ends_run(c)) break;
    if (c == BLANK) last_blank = i;
    d[i] = static_cast<char>(c);
  }
  return {i, last_blank};
}

// A scan looks for the end of the plain run at s within its first n bytes,
// copying the run to d. It may look at bytes up to `avail` (all of them
// text) and write up to `dst_avail` bytes of d; bytes written past the run
// are written over later or lie past the piece's end.

// The portable scan: 8 bytes at a time in a 64-bit word.
struct WordScan {
  static constexpr std::uint64_t ONES = 0x0101010101010101ull;
  static constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7full;

  // 0x80 in every byte of x that is zero, 0 elsewhere; exact (no carries
  // between bytes).
  static std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & LOW7) + LOW7) | x | LOW7); }
  static std::uint64_t equal_bytes(std::uint64_t x, unsigned char c) { return zero_bytes(x ^ (ONES * c)); }

  // Offsets of the first and last flagged byte of a flag word, and the
  // flags of the bytes before offset k (0..7), in memory order.
  static int first(std::uint64_t flags) {
    return std::endian::native == std::endian::little ? std::countr_zero(flags) / 8
                                                      : std::countl_zero(flags) / 8;
  }
  static int last(std::uint64_t flags) {
    return std::endian::native == std::endian::little ? 7 - std::countl_zero(flags) / 8
                                                      : 7 - std::countr_zero(flags) / 8;
  }
  static std::uint64_t before(std::uint64_t flags, int k) {
    if (k == 0) return 0;
    return std::endian::native == std::endian::little ? flags & (~0ull >> (64 - 8 * k))
                                                      : flags & (~0ull << (64 - 8 * k));
  }

  static Run scan(const unsigned char* s, int n, int /*avail*/, char* d, int /*dst_avail*/) {
    int i = 0;
    int last_blank = -1;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, s + i, 8);
      const std::uint64_t stop = equal_bytes(x, LINE_FEED) | equal_bytes(x, CARRIAGE_RETURN) | equal_bytes(x, ESCAPE);
      std::uint64_t blanks = equal_bytes(x, BLANK);
      if (stop != 0) {
        const int k = first(stop);
        std::memcpy(d + i, &x, static_cast<std::size_t>(k));
        blanks = before(blanks, k);
        if (blanks != 0) last_blank = i + last(blanks);
        return {i + k, last_blank};
      }
      std::memcpy(d + i, &x, 8);
      if (blanks != 0) last_blank = i + last(blanks);
    }
    return scan_bytes(s, i, n, d, last_blank);
  }

  // Sequences are walked a byte at a time here.
  static int sequence_length(const unsigned char*) { return -1; }
  static void copy16(char* d, const unsigned char* s) { std::memcpy(d, s, 16); }
};

#if defined(__SSE2__)
// The x86 scan: 16 bytes at a time.
struct VectorScan {
  static __m128i splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }

  static Run scan(const unsigned char* s, int n, int avail, char* d, int dst_avail) {
    int last_blank = -1;
    for (int i = 0;; i += 16) {
      if (i + 16 > avail) return scan_bytes(s, i, n, d, last_blank);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, splat(LINE_FEED)), _mm_cmpeq_epi8(v, splat(CARRIAGE_RETURN))),
          _mm_cmpeq_epi8(v, splat(ESCAPE)))));
      unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, splat(BLANK))));
      // The bound ends the run too; bit 16 stands for "not in this window".
      const int left = n - i;
      stop |= ~0u << (left < 16 ? left : 16);
      const int k = std::countr_zero(stop);
      if (i + 16 <= dst_avail)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
      else
        std::memcpy(d + i, s + i, static_cast<std::size_t>(k));
      blanks &= (1u << k) - 1u;
      const int here = i + 31 - std::countl_zero(blanks);  // i - 1 when none
      last_blank = blanks != 0 ? here : last_blank;
      if (k < 16 || left == 16) return {i + k, last_blank};
    }
  }

  // Length of the escape sequence at s (ESC "[" ...): the bytes before the
  // first letter or carriage return among the 16 bytes at s, which must all
  // be text; -1 when neither is among them.
  static int sequence_length(const unsigned char* s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // A letter: (c | 0x20) - 'a' below 26, compared unsigned.
    const __m128i t = _mm_sub_epi8(_mm_or_si128(v, splat(0x20)), splat('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(t, splat(25)), t);
    const unsigned end =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, _mm_cmpeq_epi8(v, splat(CARRIAGE_RETURN)))));
    return end != 0 ? std::countr_zero(end) : -1;
  }

  static void copy16(char* d, const unsigned char* s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  }
};
using FastScan = VectorScan;
#else
using FastScan = WordScan;
#endif

// Bytes looked for past what a scan needs when the text's end is sought,
// so that one strnlen serves the runs after a line feed or a sequence too.
constexpr int LOOK_AHEAD = 64;

// ---- The cut ----

template <class Scan>
int cut(const unsigned char* s, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
        int max_bytes, int parse_ansi) {
  // Every byte in [s, known) is a byte of the text (no NUL among them);
  // `known` moves forward a look-ahead at a time until the NUL is met.
  const unsigned char* known = s;
  bool nul_seen = false;
  const auto text_known = [&](int need) {
    if (known - s < need && !nul_seen) {
      const std::size_t look = static_cast<std::size_t>(need) + LOOK_AHEAD;
      const std::size_t len = ::strnlen(reinterpret_cast<const char*>(s), look);
      known = s + len;
      nul_seen = len < look;
    }
    return static_cast<int>(known - s);
  };
  const int dst_room = max_bytes + WRAP_DST_EXTRA;

  int written = 0;
  int visible = 0;
  int word = 0;
  const unsigned char* word_src = s;  // first character of the current word in the text...
  int word_dst = 0;                   // ...and in the piece

  for (;;) {
    const unsigned char c = *s;

    // A run of plain characters, up to but not including the character that
    // would meet the margin or the byte limit (left to the full treatment
    // below): copied in one go, then the word length and the start of the
    // current word set as the full treatment would have set them.
    if (c != NUL && !ends_run(c)) {
      const int room = (width - visible < max_bytes - written ? width - visible : max_bytes - written) - 1;
      if (room > 0) {
        const int avail = text_known(room);
        const int bound = avail < room ? avail : room;
        const Run run = Scan::scan(s, bound, avail, dst + written, dst_room - written);
        // The word is what follows the run's last blank, or, without one,
        // goes on (or, when none was under way, starts at the run). The
        // start is also moved when the word length comes out 0: nothing
        // reads it then.
        const int after_blank = run.last_blank + 1;  // 0 without a blank
        const bool new_start = after_blank != 0 || word == 0;
        word = after_blank != 0 ? run.length - after_blank : word + run.length;
        word_src = new_start ? s + after_blank : word_src;
        word_dst = new_start ? written + after_blank : word_dst;
        s += run.length;
        written += run.length;
        visible += run.length;
        continue;
      }
    }

    if (c == ESCAPE && parse_ansi != 0 && s[1] == OPEN_BRACKET) {
      if (written >= max_bytes) return finish(dst, written, rest, s);
      // A sequence that ends within 16 bytes and, when kept, before the byte
      // limit is taken whole.
      const int len = text_known(16) >= 16 ? Scan::sequence_length(s) : -1;
      if (len > 0 && (keep_ansi == 0 || written + len < max_bytes)) {
        const int taken = is_letter(s[len]) ? len + 1 : len;
        if (keep_ansi != 0) {
          if (written + 16 <= dst_room)
            Scan::copy16(dst + written, s);
          else
            std::memcpy(dst + written, s, static_cast<std::size_t>(taken));
          written += taken;
        }
        s += taken;
        word = WORD_AFTER_SEQUENCE;
        continue;
      }
    }

    // Everything else, a byte at a time.
    if (c == NUL) return finish(dst, written, rest, s);
    if (c == CARRIAGE_RETURN) return finish_line(dst, written, after_cr, rest, s + 1);

    if (c == ESCAPE && parse_ansi != 0 && s[1] == OPEN_BRACKET) {
      // The sequence: every byte up to a letter, a carriage return or the NUL.
      if (keep_ansi != 0) {
        while (*s != NUL && *s != CARRIAGE_RETURN && !is_letter(*s)) {
          dst[written++] = static_cast<char>(*s++);
          // Cut inside the sequence: the next piece takes its remainder as
          // ordinary characters.
          if (written >= max_bytes) return finish(dst, written, rest, s);
        }
        if (is_letter(*s)) dst[written++] = static_cast<char>(*s++);
      } else {
        while (*s != NUL && *s != CARRIAGE_RETURN && !is_letter(*s)) ++s;
        if (is_letter(*s)) ++s;
      }
      word = WORD_AFTER_SEQUENCE;
      continue;
    }

    if (c == LINE_FEED) {  // dropped; does not end or reset the word
      ++s;
      continue;
    }

    // An ordinary character: blanks, ESC without "[", bytes 128-255, tabs.
    if (c == BLANK) {
      word = 0;
    } else {
      if (word == 0) {
        word_src = s;
        word_dst = written;
      }
      ++word;
    }
    dst[written++] = static_cast<char>(c);
    ++visible;
    ++s;

    if (visible < width) {
      if (written >= max_bytes) return finish(dst, written, rest, s);
      continue;
    }
    return break_at_margin(dst, written, visible, word, word_dst, word_src, s, after_cr, rest);
  }
}

template <class Scan>
int wrap_with(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
              int max_bytes, int parse_ansi) {
  if (src == nullptr) return 0;
  if (max_bytes < 1) max_bytes = 1;  // a limit of 0 could end a piece before anything was taken
  return cut<Scan>(reinterpret_cast<const unsigned char*>(src), dst, width, rest, keep_ansi, after_cr, max_bytes,
                   parse_ansi);
}

}  // namespace

int wrap(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
         int max_bytes, int parse_ansi) {
  return wrap_with<FastScan>(src, dst, width, rest, keep_ansi, after_cr, max_bytes, parse_ansi);
}

int wrap_portable(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
                  int max_bytes, int parse_ansi) {
  return wrap_with<WordScan>(src, dst, width, rest, keep_ansi, after_cr, max_bytes, parse_ansi);
}

}  // namespace zv
