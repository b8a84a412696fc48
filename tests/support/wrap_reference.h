// The word wrapper as its rules read, one byte at a time: the definition the
// wrapper's bulk scans are compared against, by its tests and its fuzzer.
// Same arguments, result and `rest` as zv::wrap. Plain C++ with no test
// framework, so that a fuzz target can compile it in.
#pragma once

namespace zvtest {

int reference_wrap(const char* src, char* dst, int width, const char** rest, int keep_ansi, int after_cr,
                   int max_bytes, int parse_ansi);

}  // namespace zvtest
