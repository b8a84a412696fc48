// text: see text.h.
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <zivevuva/records.h>

namespace zv::host {

// A text of only blanks has no first non-blank, so it gives "".
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Tabs and line ends are kept; only spaces are cut.
std::string trim_right(const std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool to_number(const std::string& s, long long lo, long long hi, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading white space and takes a sign, so " 12" and "+5" pass. Out-of-range
  // values set errno to ERANGE.
  v = std::strtoll(s.c_str(), &end, 10);
  // The whole text must be the number: a NUL byte inside it ends what
  // strtoll reads but not the text.
  return end == s.c_str() + s.size() && errno == 0 && v >= lo && v <= hi;
}

int section_line(const std::string& s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return -1;
  const std::vector<std::string> w = split_words(s.substr(1, s.size() - 2));
  long long n = 0;
  if (w.size() != 2 || w[0] != "line" || !to_number(w[1], 0, MAX_LINES - 1, n)) return -1;
  return static_cast<int>(n);
}

// For example, "settings" and 12 give "settings:12: ".
std::string where(const std::string& name, int lineno) { return name + ":" + std::to_string(lineno) + ": "; }

}  // namespace zv::host
