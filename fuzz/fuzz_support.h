// Small helpers shared by the fuzz targets: a scratch directory for the
// files a target builds from its input, the input as a C text in a buffer
// of its exact size (so that AddressSanitizer sees a read past its NUL),
// and the report of a broken property (which libFuzzer keeps as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zvfuzz {

// A directory made on first use and removed, with its files, when the
// process exits normally (a crash leaves it: .ci/fuzz gives the targets
// $ZV_FUZZ_SCRATCH and removes that itself). It lies in $ZV_FUZZ_SCRATCH
// when that is set and gives a path of at most `max_len` characters (with
// a final "/"), else in /dev/shm when that can be written, else under
// $TMPDIR when that path is short enough, else under /tmp. Returns the
// path with a final "/". Aborts when it cannot be made.
const std::string& scratch_dir(std::size_t max_len = 4000);

// Writes `size` bytes to `path`, replacing the file. Aborts on failure.
void write_file(const std::string& path, const uint8_t* data, std::size_t size);

// The bytes of `data` up to the first NUL (or all of them) in a buffer of
// exactly their length plus the NUL.
struct Text {
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
  char* get() const { return bytes.get(); }
};
Text exact_text(const uint8_t* data, std::size_t size);

// Prints "fuzz: broken: WHAT" (printf format) on standard error and aborts,
// so that libFuzzer keeps the input.
[[noreturn]] __attribute__((format(printf, 1, 2))) void broken(const char* format, ...);

// `s` with bytes outside 32..126 written as \xHH, for messages.
std::string printable(const char* s, std::size_t n);

}  // namespace zvfuzz
