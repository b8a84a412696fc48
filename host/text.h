// text: small helpers shared by the readers of the host's settings and
// script files. Internal to host/.
#pragma once

#include <string>
#include <vector>

namespace zv::host {

// `s` without leading and trailing blanks, tabs, carriage returns and line
// feeds.
std::string trim(const std::string& s);

// `s` without trailing blanks (spaces only).
std::string trim_right(const std::string& s);

// The words of `s`, split at runs of white space.
std::vector<std::string> split_words(const std::string& s);

// Reads `s` as a whole decimal number in lo..hi into `v`. Returns false
// (and leaves `v` unspecified) for an empty text, trailing characters (a
// NUL byte among them), an overflow or a number outside the range.
bool to_number(const std::string& s, long long lo, long long hi, long long& v);

// "[line N]" with N in 0..63 -> N; -1 for any other text.
int section_line(const std::string& s);

// "NAME:LINE: " for messages.
std::string where(const std::string& name, int lineno);

}  // namespace zv::host
