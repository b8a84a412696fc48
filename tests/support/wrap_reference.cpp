// The word wrapper, one byte at a time (see wrap_reference.h).
#include "wrap_reference.h"

namespace zvtest {

int reference_wrap(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
                   int max_bytes, int parse_ansi) {
  if (src == nullptr) return 0;
  // A max_bytes below 1 is raised to 1.
  if (max_bytes < 1) max_bytes = 1;
  const auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  // visible counts only bytes that take width (never escape sequences). word is the current word's
  // length: 0 after a space, 99 after an escape sequence. word_src and word_dst mark where the
  // word starts in the input and in dst.
  int written = 0, visible = 0, word = 0, word_dst = 0;
  const unsigned char* word_src = s;
  const auto finish = [&](const unsigned char* next) {
    dst[written] = '\0';
    if (rest != nullptr) *rest = reinterpret_cast<const char*>(next);
    return written;
  };
  const auto finish_line = [&](int at, const unsigned char* next) {
    dst[at++] = '\r';
    if (after_cr != 0) dst[at++] = static_cast<char>(after_cr);
    written = at;
    return finish(next);
  };
  for (;;) {
    const unsigned char c = *s;
    if (c == 0) return finish(s);
    if (c == '\r') return finish_line(written, s + 1);
    if (c == 27 && parse_ansi != 0 && s[1] == '[') {
      if (written >= max_bytes) return finish(s);
      // The sequence ends at its first letter, at a '\r' or at the end of the input. Its bytes are
      // copied only with keep_ansi, and max_bytes applies to each one.
      while (*s != 0 && *s != '\r' && !letter(*s)) {
        if (keep_ansi != 0) {
          dst[written++] = static_cast<char>(*s);
          if (written >= max_bytes) return finish(s + 1);
        }
        ++s;
      }
      if (letter(*s)) {
        if (keep_ansi != 0) dst[written++] = static_cast<char>(*s);
        ++s;
      }
      // When a word goes on after an escape, word already exceeds 30, so the line is cut at the
      // width and the word is not moved to the next line.
      word = 99;
      continue;
    }
    // A '\n' is dropped; only '\r' ends a line early.
    if (c == '\n') {
      ++s;
      continue;
    }
    if (c == ' ') {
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
      if (written >= max_bytes) return finish(s);
      continue;
    }
    // A word of 30 or more bytes, or a line that is a single word, is cut right at the width.
    if (word >= 30 || word == visible) return finish_line(written, s);
    int end = written;
    const unsigned char* next = s;
    // With width 10, "hello worlds" stops at "hello worl" with word 4 and word_dst 6. The line is
    // cut back to "hello" and rest points at "worlds". After a space, the spaces that follow are
    // skipped instead.
    if (word == 0) {
      while (*next == ' ') ++next;
    } else {
      end = word_dst;
      next = word_src;
    }
    while (end > 0 && dst[end - 1] == ' ') --end;
    return finish_line(end, next);
  }
}

}  // namespace zvtest
