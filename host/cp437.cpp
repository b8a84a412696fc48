// cp437: see cp437.h.
#include "cp437.h"

namespace zv::host {
namespace {

// UTF-8 of the CP437 bytes 0x80..0xFF, in byte order.
constexpr const char* CP437_HIGH[128] = {
    "\xc3\x87", "\xc3\xbc", "\xc3\xa9", "\xc3\xa2", "\xc3\xa4", "\xc3\xa0", "\xc3\xa5", "\xc3\xa7",
    "\xc3\xaa", "\xc3\xab", "\xc3\xa8", "\xc3\xaf", "\xc3\xae", "\xc3\xac", "\xc3\x84", "\xc3\x85",
    "\xc3\x89", "\xc3\xa6", "\xc3\x86", "\xc3\xb4", "\xc3\xb6", "\xc3\xb2", "\xc3\xbb", "\xc3\xb9",
    "\xc3\xbf", "\xc3\x96", "\xc3\x9c", "\xc2\xa2", "\xc2\xa3", "\xc2\xa5", "\xe2\x82\xa7", "\xc6\x92",
    "\xc3\xa1", "\xc3\xad", "\xc3\xb3", "\xc3\xba", "\xc3\xb1", "\xc3\x91", "\xc2\xaa", "\xc2\xba",
    "\xc2\xbf", "\xe2\x8c\x90", "\xc2\xac", "\xc2\xbd", "\xc2\xbc", "\xc2\xa1", "\xc2\xab", "\xc2\xbb",
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82", "\xe2\x94\xa4", "\xe2\x95\xa1", "\xe2\x95\xa2", "\xe2\x95\x96",
    "\xe2\x95\x95", "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97", "\xe2\x95\x9d", "\xe2\x95\x9c", "\xe2\x95\x9b", "\xe2\x94\x90",
    "\xe2\x94\x94", "\xe2\x94\xb4", "\xe2\x94\xac", "\xe2\x94\x9c", "\xe2\x94\x80", "\xe2\x94\xbc", "\xe2\x95\x9e", "\xe2\x95\x9f",
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6", "\xe2\x95\xa0", "\xe2\x95\x90", "\xe2\x95\xac", "\xe2\x95\xa7",
    "\xe2\x95\xa8", "\xe2\x95\xa4", "\xe2\x95\xa5", "\xe2\x95\x99", "\xe2\x95\x98", "\xe2\x95\x92", "\xe2\x95\x93", "\xe2\x95\xab",
    "\xe2\x95\xaa", "\xe2\x94\x98", "\xe2\x94\x8c", "\xe2\x96\x88", "\xe2\x96\x84", "\xe2\x96\x8c", "\xe2\x96\x90", "\xe2\x96\x80",
    "\xce\xb1", "\xc3\x9f", "\xce\x93", "\xcf\x80", "\xce\xa3", "\xcf\x83", "\xc2\xb5", "\xcf\x84",
    "\xce\xa6", "\xce\x98", "\xce\xa9", "\xce\xb4", "\xe2\x88\x9e", "\xcf\x86", "\xce\xb5", "\xe2\x88\xa9",
    "\xe2\x89\xa1", "\xc2\xb1", "\xe2\x89\xa5", "\xe2\x89\xa4", "\xe2\x8c\xa0", "\xe2\x8c\xa1", "\xc3\xb7", "\xe2\x89\x88",
    "\xc2\xb0", "\xe2\x88\x99", "\xc2\xb7", "\xe2\x88\x9a", "\xe2\x81\xbf", "\xc2\xb2", "\xe2\x96\xa0", "\xc2\xa0",
};

// The character of a UTF-8 text of one character (as in CP437_HIGH).
std::uint32_t decode_one(const char* u) {
  // Each byte is read as unsigned, so the lead bytes above 0x7F compare and mask as positive
  // values.
  const auto b = [u](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(u[i])); };
  // Only the one-, two- and three-byte forms are told apart, by the lead byte: below 0x80 the byte
  // itself, below 0xE0 five plus six bits, otherwise four plus six plus six. For example, 0xC3
  // 0xA9 gives 0x03 << 6 | 0x29 = 0xE9.
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xe0) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
}

// The byte given for a character CP437 lacks and for each broken sequence.
constexpr int UNKNOWN = '?';

}  // namespace

int cp437_byte(std::uint32_t cp) {
  // A character below 0x80 has no high byte. For example, the overlong pair 0xC1 0x81 decodes in
  // feed to 0x41, gets -1 here, and so becomes '?'.
  if (cp < 0x80) return -1;
  // A linear search that decodes every entry on each call; index i stands for the byte 0x80 + i.
  for (int i = 0; i < 128; ++i)
    if (decode_one(CP437_HIGH[i]) == cp) return 0x80 + i;
  return -1;
}

void Utf8ToCp437::feed(unsigned char b, std::string& out) {
  if (need_ > 0) {
    if ((b & 0xc0) == 0x80) {
      // Each continuation byte adds its six payload bits below those gathered so far.
      cp_ = cp_ << 6 | (b & 0x3f);
      if (--need_ == 0) {
        const int c = cp437_byte(cp_);
        // The character is complete: it becomes its CP437 byte, or '?' when it has none.
        out.push_back(static_cast<char>(c >= 0 ? c : UNKNOWN));
      }
      return;
    }
    // A character cut short: it becomes '?', and this byte starts afresh.
    need_ = 0;
    out.push_back(static_cast<char>(UNKNOWN));
  }
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else if ((b & 0xe0) == 0xc0) {
    // The lead byte keeps its payload bits (five, four or three), and need_ counts the
    // continuation bytes still to come.
    cp_ = b & 0x1f;
    need_ = 1;
  } else if ((b & 0xf0) == 0xe0) {
    cp_ = b & 0x0f;
    need_ = 2;
  } else if ((b & 0xf8) == 0xf0) {
    cp_ = b & 0x07;
    need_ = 3;
  } else {
    // This also covers 0xF8..0xFF, which start no UTF-8 sequence.
    out.push_back(static_cast<char>(UNKNOWN));  // a stray continuation byte, or no UTF-8
  }
}

std::string cp437_to_utf8(std::string_view text) {
  std::string out;
  // The input size is only a lower bound, since each high byte grows to two or three bytes.
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out.push_back(c);
    else out.append(CP437_HIGH[b - 0x80]);
  }
  return out;
}

}  // namespace zv::host
