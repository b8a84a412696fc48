// wrap: Cutting text into screen lines.
//
// Each call walks the text once. Two counts bound the piece: the bytes
// written (against the byte limit) and the room left before the margin
// (characters that take a screen column, against the width). The word that
// decides how a line breaks is not counted on the way: the call only
// remembers where the last escape sequence it took ended, and when the
// margin is reached it looks back from the margin for the last blank since
// then. A word without such a blank (one joined to an escape sequence, or
// a piece without a blank) or a word of 30 characters or more is broken
// where the margin falls; a shorter word moves to the next line, cut off
// the end of the piece with the blanks in front of it.
//
// The text is taken a block of 64 bytes at a time. A block is looked at a
// window at a time (16 bytes with SSE2 on x86, 8 in a 64-bit word
// elsewhere), all at fixed offsets, giving three 64-bit masks: where escape
// sequences start (ESC followed by "["), the bytes that end one (a letter
// or a carriage return) and the line ends (carriage return, line feed).
// Adding the starts to the mask of bytes that end nothing carries from
// each start through its sequence to the byte that ends it, which marks
// every sequence's bytes at once. Counting the other bytes gives the
// columns, and the character that reaches the margin is found by its rank
// among them. A block is then taken up to the first line end, the margin,
// or a sequence that runs past its end (which starts the next block): with
// sequences kept it is copied by whole windows, with them dropped stretch
// by stretch between the sequences. Whatever a block cannot take (a
// sequence longer than a block, the last bytes before the byte limit, the
// last bytes of the text) is taken by the byte-at-a-time rules, one byte or
// one sequence, and the blocks go on after it.
//
// No byte past the text's NUL is ever read: before a block is looked at,
// the text is known to go on past everything it may load (strnlen over a
// look-ahead). The copies may write past the piece's end, never past
// `max_bytes` + `WRAP_DST_EXTRA`.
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

// A-Z and a-z, as the default ("C") locale classifies letters; bytes 128-255
// are never letters.
constexpr bool is_letter(unsigned char c) {
  return static_cast<unsigned char>((c | 0x20u) - 'a') < 26u;
}

// Ends the piece that starts at `dst` without a line end at `end`:
// terminates it, points `rest` at `next` and returns its length.
int finish(const char* dst, char* end, const char** rest, const unsigned char* next) {
  *end = '\0';
  if (rest != nullptr) *rest = reinterpret_cast<const char*>(next);
  return static_cast<int>(end - dst);
}

// Ends the piece with a carriage return (and `after_cr`) written at `end`.
int finish_line(const char* dst, char* end, int after_cr, const char** rest, const unsigned char* next) {
  *end++ = static_cast<char>(CARRIAGE_RETURN);
  if (after_cr != 0) *end++ = static_cast<char>(after_cr);
  return finish(dst, end, rest, next);
}

// ---- Windows ----

// What one look at a window finds, one bit per byte (bit i for the byte at
// offset i).
struct WindowMasks {
  unsigned starts;  // ESC followed by "[" (none when sequences are not parsed)
  unsigned ends;    // letters and carriage returns: what ends a sequence
  unsigned lines;   // carriage returns and line feeds
};

// Blanks and line feeds in a window, for the look back at the margin.
struct BlankMasks {
  unsigned blanks;
  unsigned feeds;
};

// The portable window: 8 bytes in a 64-bit word.
struct WordWindow {
  static constexpr int SIZE = 8;
  static constexpr std::uint64_t ONES = 0x0101010101010101ull;
  static constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7full;
  static constexpr std::uint64_t HIGH = 0x8080808080808080ull;

  // The 8 bytes at s, the first in the low byte.
  static std::uint64_t load(const unsigned char* s) {
    std::uint64_t x;
    std::memcpy(&x, s, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  // 0x80 in every byte of x that is zero, 0 elsewhere; exact (no carries
  // between bytes).
  static std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & LOW7) + LOW7) | x | LOW7); }
  static std::uint64_t equal_bytes(std::uint64_t x, unsigned char c) { return zero_bytes(x ^ (ONES * c)); }
  // One bit per byte from the 0x80 flags: each flag moved to bit 56 + its
  // byte's offset by one multiplication (no two partial products meet).
  static unsigned bits(std::uint64_t flags) {
    return static_cast<unsigned>(((flags & HIGH) * 0x0002040810204081ull) >> 56);
  }

  static WindowMasks look(const unsigned char* s, unsigned parse) {
    const std::uint64_t x = load(s);
    const std::uint64_t cr = equal_bytes(x, CARRIAGE_RETURN);
    // A letter: below 128, and (c | 0x20) & 0x7f from 'a' to 'z'. Each byte
    // stays at most 0x7f + 0x1f, so nothing carries into the next byte.
    const std::uint64_t low = (x | (ONES * 0x20)) & LOW7;
    const std::uint64_t from_a = low + ONES * (0x80 - 'a');
    const std::uint64_t past_z = low + ONES * (0x80 - 'z' - 1);
    const std::uint64_t letter = from_a & ~past_z & ~x & HIGH;
    return {bits(equal_bytes(x, ESCAPE) & equal_bytes(load(s + 1), OPEN_BRACKET)) & parse, bits(letter | cr),
            bits(cr | equal_bytes(x, LINE_FEED))};
  }
  static BlankMasks marks(const unsigned char* s) {
    const std::uint64_t x = load(s);
    return {bits(equal_bytes(x, BLANK)), bits(equal_bytes(x, LINE_FEED))};
  }
  static void store(char* d, const unsigned char* s) { std::memcpy(d, s, 8); }
};

#if defined(__SSE2__)
// The x86 window: 16 bytes.
struct VectorWindow {
  static constexpr int SIZE = 16;
  static __m128i splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static __m128i load(const unsigned char* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
  static unsigned bits(__m128i flags) { return static_cast<unsigned>(_mm_movemask_epi8(flags)); }

  static WindowMasks look(const unsigned char* s, unsigned parse) {
    const __m128i v = load(s);
    const __m128i cr = _mm_cmpeq_epi8(v, splat(CARRIAGE_RETURN));
    // A letter: (c | 0x20) - 'a' below 26; moved by 0x80, a signed byte
    // below -128 + 26.
    const __m128i t = _mm_add_epi8(_mm_or_si128(v, splat(0x20)), splat(0x80 - 'a'));
    const __m128i letter = _mm_cmplt_epi8(t, splat(0x80 + 26));
    const __m128i start =
        _mm_and_si128(_mm_cmpeq_epi8(v, splat(ESCAPE)), _mm_cmpeq_epi8(load(s + 1), splat(OPEN_BRACKET)));
    return {bits(start) & parse, bits(_mm_or_si128(letter, cr)),
            bits(_mm_or_si128(cr, _mm_cmpeq_epi8(v, splat(LINE_FEED))))};
  }
  static BlankMasks marks(const unsigned char* s) {
    const __m128i v = load(s);
    return {bits(_mm_cmpeq_epi8(v, splat(BLANK))), bits(_mm_cmpeq_epi8(v, splat(LINE_FEED)))};
  }
  static void store(char* d, const unsigned char* s) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), load(s)); }
};
using FastWindow = VectorWindow;
#else
using FastWindow = WordWindow;
#endif

// ---- Blocks ----
//
// A block is 64 bytes of text, looked at window by window; all its windows
// are loaded at fixed offsets, so their looks do not wait on each other.
constexpr int BLOCK = 64;
// Text a block needs known past its start: its bytes and the byte after
// them (ESC "[" at its end); when sequences are dropped, as many again,
// since each stretch between them is copied as a block's worth of bytes.
constexpr int BLOCK_TEXT_KEPT = BLOCK + 1;
constexpr int BLOCK_TEXT_DROPPED = 2 * BLOCK;
// Room a block needs in the piece below the byte limit: its bytes, and
// when sequences are dropped what a copy of its last stretch may store past
// them.
constexpr int BLOCK_ROOM_KEPT = BLOCK + 1;
constexpr int BLOCK_ROOM_DROPPED = 2 * BLOCK;
// Text bytes sought past what the first block needs when the text's end is
// looked for: enough for a second block, which most screen lines need.
constexpr int LOOK_AHEAD = BLOCK + 1;

// Bits 0..n-1 (n from 0 to 64).
constexpr std::uint64_t below(int n) { return n < 64 ? (std::uint64_t{1} << n) - 1 : ~std::uint64_t{0}; }

struct Block {
  std::uint64_t starts, ends, lines;  // as in WindowMasks, bit i for the byte at offset i
};

template <class Window>
[[gnu::always_inline]] inline Block look_block(const unsigned char* s, unsigned parse) {
  Block b{0, 0, 0};
  for (int k = 0; k < BLOCK; k += Window::SIZE) {
    const WindowMasks m = Window::look(s + k, parse);
    b.starts |= std::uint64_t{m.starts} << k;
    b.ends |= std::uint64_t{m.ends} << k;
    b.lines |= std::uint64_t{m.lines} << k;
  }
  return b;
}

// For each byte of x, the bits set in it and in all bytes below it (at most
// 64, so no byte overflows); the top byte holds the count of all bits.
constexpr std::uint64_t running_counts(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return x * 0x0101010101010101ull;
}

// Offsets of the set bits of each byte value, the k-th (from 0) at [b][k].
struct BitOffsets {
  unsigned char at[256][8];
};
constexpr BitOffsets make_bit_offsets() {
  BitOffsets t{};
  for (int b = 0; b < 256; ++b) {
    int k = 0;
    for (int i = 0; i < 8; ++i)
      if ((b >> i) & 1) t.at[b][k++] = static_cast<unsigned char>(i);
  }
  return t;
}
constexpr BitOffsets BIT_OFFSETS = make_bit_offsets();

// Offset of the set bit of x that has k (0..63) set bits below it, given
// running_counts(x); without branches. Meaningless when x has k bits set
// or fewer.
inline int select_bit(std::uint64_t x, std::uint64_t running, int k) {
  // The first byte whose running count passes k holds the bit.
  const std::uint64_t past = (running + 0x0101010101010101ull * static_cast<unsigned>(127 - k)) & 0x8080808080808080ull;
  const int byte = (std::countr_zero(past) / 8) & 7;
  const int below = static_cast<int>(((running << 8) >> (8 * byte)) & 0xff);
  const unsigned bits = static_cast<unsigned>(x >> (8 * byte)) & 0xffu;
  return 8 * byte + BIT_OFFSETS.at[bits][(k - below) & 7];
}

// Copies a block's worth of bytes from s to d.
template <class Window>
[[gnu::always_inline]] inline void copy_block(char* d, const unsigned char* s) {
  for (int k = 0; k < BLOCK; k += Window::SIZE) Window::store(d + k, s + k);
}

// ---- The margin ----

// The blanks of a block.
template <class Window>
[[gnu::always_inline]] inline std::uint64_t block_blanks(const unsigned char* s) {
  std::uint64_t blanks = 0;
  for (int k = 0; k < BLOCK; k += Window::SIZE) blanks |= std::uint64_t{Window::marks(s + k).blanks} << k;
  return blanks;
}

// The end of the piece from `dst` to `end` once the blanks at its end are
// trimmed (never past its start).
inline char* trim_blanks(const char* dst, char* end) {
  while (end > dst && end[-1] == static_cast<char>(BLANK)) --end;
  return end;
}

// The word a line breaks in, found looking back from the margin: its
// characters before the margin (0 when the margin fell on a blank), and
// where it begins. A negative length breaks it where it stands; a null
// start means the look back could not tell.
struct Word {
  int length;
  const unsigned char* first;
};
constexpr Word HARD_BREAK{-1, nullptr};

// The look back over the LOOK bytes before `after` (all of them text the
// call has taken). `since` is where the text after the piece's last escape
// sequence begins: the word's blank must come after it.
template <class Window, int LOOK>
[[gnu::always_inline]] inline Word look_back(const unsigned char* after, const unsigned char* since) {
  const unsigned char* const low = after - LOOK;
  std::uint64_t blanks = 0, feeds = 0;
  for (int k = 0; k < LOOK; k += Window::SIZE) {
    const BlankMasks m = Window::marks(low + k);
    blanks |= std::uint64_t{m.blanks} << k;
    feeds |= std::uint64_t{m.feeds} << k;
  }
  const std::uint64_t ours = ~below(since > low ? static_cast<int>(since - low) : 0);
  blanks &= ours;
  const int last = 63 - std::countl_zero(blanks | 1u);  // 0 when none
  // A line feed dropped inside the word: its length is not the distance.
  if ((feeds & ours & ~below(last)) != 0) return {0, nullptr};
  // No blank since the sequence, or none in LOOK bytes: too long to move.
  if (blanks == 0) return HARD_BREAK;
  const int length = LOOK - 1 - last;
  if (length >= WRAP_HARD_WORD) return HARD_BREAK;
  return {length, low + last + 1};
}

// The same a byte at a time.
inline Word walk_back(const unsigned char* after, const unsigned char* since) {
  int length = 0;
  const unsigned char* first = after;
  for (const unsigned char* q = after - 1; *q != BLANK; --q) {
    if (*q != LINE_FEED) {
      first = q;
      if (++length >= WRAP_HARD_WORD) return HARD_BREAK;
    }
    if (q == since) return HARD_BREAK;
  }
  return {length, first};
}

// The end of a line at the margin, once the character that reached it has
// been written (the piece runs from `dst` to `end`; the character is the
// one before `after` in the text). `start` is where the call began;
// `since` is where the text after the piece's last escape sequence begins
// (`start` when it took none): between it and `after` lie only ordinary
// characters and dropped line feeds.
//
// When the margin fell on a blank the blanks after it are consumed.
// Otherwise the word is what follows the last blank since `since`: without
// such a blank (a word joined to an escape sequence, or no blank in the
// piece at all), or with a word of `WRAP_HARD_WORD` characters or more, the
// word is broken where it stands (this also breaks a word that fills the
// whole line by itself, which only widths below `WRAP_HARD_WORD` allow); a
// shorter word moves to the next line, also when line feeds were dropped
// inside it. The blanks in front of the cut are trimmed, never past the
// piece's start.
template <class Window>
int break_at_margin(const char* dst, char* end, const unsigned char* start, const unsigned char* since,
                    const unsigned char* after, int after_cr, const char** rest) {
  Word word{0, nullptr};
  if (after - start >= 64)
    word = look_back<Window, 64>(after, since);
  else if (after - start >= 32)
    word = look_back<Window, 32>(after, since);
  if (word.first == nullptr && word.length == 0) word = walk_back(after, since);
  if (word.length < 0) return finish_line(dst, end, after_cr, rest, after);
  const unsigned char* next = word.first;
  while (*next == BLANK) ++next;  // only after a blank at the margin
  return finish_line(dst, trim_blanks(dst, end - word.length), after_cr, rest, next);
}

// ---- The cut ----

template <class Window, bool KEEP>
int cut(const unsigned char* const start, char* const dst, const int width, const char** const rest,
        const int after_cr, const int max_bytes, const int parse_ansi) {
  const unsigned parse = parse_ansi != 0 ? ~0u : 0u;
  // A block adds at most BLOCK bytes to the piece and none of them may
  // reach the byte limit; its copies must fit in the room the caller gives.
  const int blocks_written = max_bytes - (KEEP ? BLOCK_ROOM_KEPT : BLOCK_ROOM_DROPPED);
  constexpr std::size_t block_text = KEEP ? BLOCK_TEXT_KEPT : BLOCK_TEXT_DROPPED;

  char* d = dst;                       // where the next byte of the piece goes
  int room = width - 1;                // characters that fit before the one that reaches the margin
  const unsigned char* since = start;  // where the text after the last sequence taken begins
  // A line feed at the start (the rest of a CR LF line end) is dropped.
  const unsigned char* s = start + (*start == LINE_FEED);

  // Every byte before blocks_end + block_text is a byte of the text (no NUL
  // among them): a block may start anywhere before blocks_end.
  const unsigned char* blocks_end = s;
  bool nul_seen = false;
  // 1 while a sequence runs on from the block before into the next bytes.
  unsigned in_sequence = 0;

  for (;;) {
    if (s >= blocks_end && !nul_seen) {
      constexpr std::size_t look = block_text + LOOK_AHEAD;
      const std::size_t len = ::strnlen(reinterpret_cast<const char*>(s), look);
      blocks_end = len > block_text ? s + (len - block_text) : s;
      nul_seen = len < look;
    }
    while (s < blocks_end && d - dst <= blocks_written) {
      const Block b = look_block<Window>(s, parse);
      // The escape sequences: from each start (or from the block's first
      // byte, when one runs on into it) over every byte that is not a letter
      // or a carriage return. Adding the starts to the bytes that are
      // neither carries from each start through its sequence into the byte
      // that ends it, or out of the block into the next one.
      const std::uint64_t inner = ~b.ends;
      const std::uint64_t partial = inner + b.starts;
      const std::uint64_t sum = partial + in_sequence;
      const unsigned runs_on = (partial < inner) | (sum < partial);
      const std::uint64_t closing = sum & b.ends & ~b.lines;  // letters that end a sequence
      const std::uint64_t sequences = (inner & ~sum) | b.starts | closing;
      // The block is taken up to the first line end outside a sequence...
      const std::uint64_t line_ends = b.lines & ~sequences;
      const int stop = std::countr_zero(line_ends);
      // ...or to the character that reaches the margin.
      const std::uint64_t chars = ~sequences & below(stop);
      const std::uint64_t running = running_counts(chars);
      const int columns = static_cast<int>(running >> 56);
      const bool margin = columns > room;
      const int end = margin ? select_bit(chars, running, room) : stop;
      const std::uint64_t taken = sequences & below(end);
      if constexpr (KEEP) {
        copy_block<Window>(d, s);
        d += end;
      } else {
        // Only the characters: each stretch between two sequences moves
        // down by the sequence bytes before it. How many sequences a block
        // holds cannot be foreseen, so the first two stretches are taken
        // without a branch: once the sequences run out, a stretch takes the
        // rest of the block, and the next one nothing.
        std::uint64_t run_starts = taken & ~(taken << 1);
        std::uint64_t run_ends = taken & ~(taken >> 1);
        int from = 0;
        char* to = d;
        const auto stretch = [&] {
          const int first = run_starts != 0 ? std::countr_zero(run_starts) : end;
          const int after = run_ends != 0 ? std::countr_zero(run_ends) + 1 : end;
          copy_block<Window>(to, s + from);
          to += first - from;
          from = after;
          run_starts &= run_starts - 1;
          run_ends &= run_ends - 1;
        };
        stretch();
        stretch();
        while (run_starts != 0) stretch();
        copy_block<Window>(to, s + from);
        d = to + (end - from);
      }
      // Where the text after the block's last sequence begins (0 when it
      // took none), found without a branch: whether a block takes a
      // sequence cannot be foreseen.
      const int after_taken = (BLOCK - std::countl_zero(taken | 1)) & -static_cast<int>(taken != 0);
      since = taken != 0 ? s + after_taken : since;

      if (!margin) {
        room -= columns;
        if (end == BLOCK) {
          s += BLOCK;
          in_sequence = runs_on;
          continue;
        }
        // A line end (outside any sequence): a carriage return ends the
        // piece, a line feed is dropped.
        s += end;
        in_sequence = 0;
        if ((b.ends >> end) & 1u) return finish_line(dst, d, after_cr, rest, s + 1);
        ++s;
        continue;
      }

      // The character at `end` reaches the margin. Most often the block
      // holds the blank before the word (one since its last sequence, or
      // the margin's own): the word moves to the next line unless it is
      // too long. Without one the word is joined to the sequence, or began
      // before the block.
      const unsigned char* const here = s;
      s += end;
      *d++ = static_cast<char>(*s++);
      const std::uint64_t blanks = block_blanks<Window>(here);
      const std::uint64_t candidates = blanks & ~sequences & below(end + 1) & ~below(after_taken);
      if (candidates != 0) {
        const int last = BLOCK - 1 - std::countl_zero(candidates);
        const int length = end - last;
        if (length >= WRAP_HARD_WORD) return finish_line(dst, d, after_cr, rest, s);
        const unsigned char* next = here + std::countr_zero(~blanks & ~below(last + 1));
        while (*next == BLANK) ++next;  // only when the blanks run past the block
        return finish_line(dst, trim_blanks(dst, d - length), after_cr, rest, next);
      }
      if (taken != 0) return finish_line(dst, d, after_cr, rest, s);
      return break_at_margin<Window>(dst, d, start, since, s, after_cr, rest);
    }

    // One byte, or one sequence, by the rules.
    const unsigned char c = *s;
    if (c == NUL) return finish(dst, d, rest, s);
    if (c == CARRIAGE_RETURN) return finish_line(dst, d, after_cr, rest, s + 1);

    if (in_sequence != 0 || (c == ESCAPE && parse_ansi != 0 && s[1] == OPEN_BRACKET)) {
      char* const limit = dst + max_bytes;
      // Before the ESC (not when the blocks took the sequence's first
      // bytes), the byte limit may end the piece.
      if (in_sequence == 0 && d >= limit) return finish(dst, d, rest, s);
      in_sequence = 0;
      // Every byte up to a letter, a carriage return or the NUL.
      if constexpr (KEEP) {
        while (*s != NUL && *s != CARRIAGE_RETURN && !is_letter(*s)) {
          *d++ = static_cast<char>(*s++);
          // Cut inside the sequence: the next piece takes its remainder as
          // ordinary characters.
          if (d >= limit) return finish(dst, d, rest, s);
        }
        if (is_letter(*s)) *d++ = static_cast<char>(*s++);
      } else {
        while (*s != NUL && *s != CARRIAGE_RETURN && !is_letter(*s)) ++s;
        if (is_letter(*s)) ++s;
      }
      since = s;
      continue;
    }

    if (c == LINE_FEED) {  // dropped; does not end or reset the word
      ++s;
      continue;
    }

    // An ordinary character: blanks, ESC without "[", bytes 128-255, tabs.
    *d++ = static_cast<char>(c);
    ++s;
    if (room > 0) {
      --room;
      if (d >= dst + max_bytes) return finish(dst, d, rest, s);
      continue;
    }
    return break_at_margin<Window>(dst, d, start, since, s, after_cr, rest);
  }
}

template <class Window>
int wrap_with(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
              int max_bytes, int parse_ansi) {
  if (src == nullptr) return 0;
  if (max_bytes < 1) max_bytes = 1;  // a limit of 0 could end a piece before anything was taken
  if (width < 1) width = 1;          // the first character reaches the margin either way
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  return keep_ansi != 0 ? cut<Window, true>(s, dst, width, rest, after_cr, max_bytes, parse_ansi)
                        : cut<Window, false>(s, dst, width, rest, after_cr, max_bytes, parse_ansi);
}

}  // namespace

int wrap(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
         int max_bytes, int parse_ansi) {
  return wrap_with<FastWindow>(src, dst, width, rest, keep_ansi, after_cr, max_bytes, parse_ansi);
}

int wrap_portable(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
                  int max_bytes, int parse_ansi) {
  return wrap_with<WordWindow>(src, dst, width, rest, keep_ansi, after_cr, max_bytes, parse_ansi);
}

}  // namespace zv
