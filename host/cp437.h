// cp437: the IBM PC character set (code page 437) as UTF-8, for callers on
// modern terminals. Doors and screen files send CP437 bytes; a host front
// end passes the bytes below 0x80 through and turns each byte 0x80..0xFF
// into its UTF-8 character (two or three bytes). What such a caller types
// comes back as UTF-8 and is turned into CP437 bytes for the door.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::host {

// `text` with every byte 0x80..0xFF replaced by its UTF-8 character (two or
// three bytes); bytes below 0x80 pass unchanged.
std::string cp437_to_utf8(std::string_view text);

// The CP437 byte (0x80..0xFF) of the character `cp`, or -1 when CP437 has
// no byte above 0x7F for it.
int cp437_byte(std::uint32_t cp);

// A caller's UTF-8 input turned into CP437, byte by byte: ASCII passes; a
// character CP437 has becomes its byte; any other character, and every
// malformed sequence, becomes '?'. A character split between two reads is
// put together.
class Utf8ToCp437 {
 public:
  // Takes one byte and appends to `out` what it completes: nothing while a
  // character is still being read, otherwise one byte (two when it cut
  // short a character: '?' and itself).
  void feed(unsigned char b, std::string& out);

 private:
  std::uint32_t cp_ = 0;  // the character read so far
  int need_ = 0;          // continuation bytes still to come
};

}  // namespace zv::host
