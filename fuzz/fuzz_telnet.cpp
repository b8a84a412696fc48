// libFuzzer target: the input is what a network caller sends, cut into
// reads of varying size (the first byte chooses them). It goes through the
// telnet state as the listener feeds it, the keys through the UTF-8 to
// CP437 decoder, and door output is sent back between the reads. Nothing
// may crash, hang or leak, and the bounds the listener relies on must hold:
// keys never outnumber the bytes received, replies stay a small multiple
// of them, the terminal name stays short and printable, and nothing comes
// in after the connection broke.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cp437.h"
#include "fuzz_support.h"
#include "telnet.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) zvfuzz::broken("%s", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned slicing = data[0];
  const char* p = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;

  zv::host::Telnet t;
  check(t.ok(), "no telnet state");
  t.greet();
  zv::host::Utf8ToCp437 decoder;
  std::string keys;
  std::size_t received = 0;
  std::size_t sent = 0;
  std::size_t out_total = 0;
  unsigned round = 0;
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, 1 + (slicing * (round + 1) * 7) % 97);
    const std::size_t keys_before = t.keys().size();
    const bool broken_before = t.broken();
    t.receive(p, n);
    received += n;
    p += n;
    left -= n;
    ++round;
    if (broken_before) check(t.keys().size() == keys_before, "keys after the connection broke");
    check(t.keys().size() <= received, "more keys than bytes received");
    for (const char c : t.keys()) decoder.feed(static_cast<unsigned char>(c), keys);
    t.keys().clear();
    check(keys.size() <= received, "more CP437 keys than bytes received");
    // Door output between reads, with what a door sends most.
    static const char door[] = "\x1b[1;33mT A V R I N E\r\n\xc9\xcd\xbb\xff\r";
    t.send(std::string(door, sizeof door - 1));
    sent += sizeof door - 1;
    out_total += t.output().size();
    t.output().clear();
    check(out_total <= 4 * (received + sent) + 64, "replies out of proportion");
    t.take_resize();
    check(t.cols() >= 0 && t.cols() <= 65535 && t.rows() >= 0 && t.rows() <= 65535, "window size out of range");
    check(t.terminal().size() <= zv::host::Telnet::TERMINAL_NAME_MAX, "terminal name too long");
    for (const char c : t.terminal()) check(c > 0x20 && c < 0x7f, "terminal name not printable");
    (void)zv::host::classify_terminal(t.terminal());
  }
  return 0;
}
