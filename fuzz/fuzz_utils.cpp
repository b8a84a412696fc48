// libFuzzer target: the text utilities that read what a caller typed: a
// date (strtotim), a line reference (finduser) and the casing functions.
// The input is lines: the first is the typed text; each following line is
// the account name of the caller on line 0, 1, ... (an empty line: nobody
// on that line), copied into the 32-byte name field, so a name of 32 or
// more characters fills it without a NUL. The first byte of the input also
// picks a well-formed date whose time must come out exactly.
//
// Checks: finduser gives the line, and the rest of the text, of the rules
// (taken here from a plain model: a leading number, or the longest matching
// name, then the lowest line); the casing functions change only letters;
// strtotim of a sound date in UTC is that date; nothing reads outside the
// typed text, which lies in a buffer of its exact size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include <zivevuva/zivevuva.h>

namespace {

zv::acct_rec accounts[zv::MAX_LINES];
zv::user_rec users[zv::MAX_LINES];

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The line a reference names and where the rest of the text begins.
int model_finduser(const char* text, const char** rest) {
  const char* p = text;
  if (*p >= '0' && *p <= '9') {
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v < 1000 ? v * 10 + (*p - '0') : v;
    while (is_space(*p)) ++p;
    *rest = p;
    return v < zv::MAX_LINES ? static_cast<int>(v) : -1;
  }
  int best = -1;
  std::size_t best_len = 0;
  const std::size_t text_len = std::strlen(text);
  for (int line = 0; line < zv::MAX_LINES; ++line) {
    if (users[line].u_stat == 0) continue;
    const std::string name(accounts[line].acctname, ::strnlen(accounts[line].acctname, sizeof accounts[line].acctname));
    if (name.empty() || name.size() > text_len || name.size() <= best_len) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = fold(name[i]) == fold(text[i]);
    if (!same || is_alnum(text[name.size()])) continue;
    best = line;
    best_len = name.size();
  }
  if (best < 0) return -1;
  p = text + best_len;
  while (is_space(*p)) ++p;
  *rest = p;
  return best;
}

void check_casing(const zvfuzz::Text& text) {
  for (int upper = 0; upper <= 1; ++upper) {
    const zvfuzz::Text copy = zvfuzz::exact_text(reinterpret_cast<const uint8_t*>(text.get()), text.length);
    if ((upper ? zv::strupr(copy.get()) : zv::strlwr(copy.get())) != 0) zvfuzz::broken("casing gave nonzero");
    for (std::size_t i = 0; i < text.length; ++i) {
      const char c = text.get()[i];
      const bool change = upper ? c >= 'a' && c <= 'z' : c >= 'A' && c <= 'Z';
      const char want = change ? static_cast<char>(c ^ 0x20) : c;
      if (copy.get()[i] != want) zvfuzz::broken("%s changed byte %zu from 0x%02x to 0x%02x", upper ? "strupr" : "strlwr", i,
                                                static_cast<unsigned char>(c), static_cast<unsigned char>(copy.get()[i]));
    }
  }
}

// A sound date from the input's first bytes, written as the typed format
// has it, must give exactly its time (the process runs in UTC).
void check_sound_date(const uint8_t* data, std::size_t size) {
  uint8_t b[6] = {};
  std::memcpy(b, data, size < sizeof b ? size : sizeof b);
  const int month = 1 + b[0] % 12, day = 1 + b[1] % 28, year = 1970 + b[2] % 68, hour = b[3] % 24, minute = b[4] % 60;
  const bool with_time = b[5] & 1, short_year = b[5] & 2;
  char text[64];
  if (with_time)
    std::snprintf(text, sizeof text, "%d/%d/%d %d:%d", month, day, short_year ? year - 1900 : year, hour, minute);
  else
    std::snprintf(text, sizeof text, "%d/%d/%d", month, day, short_year ? year - 1900 : year);
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = with_time ? hour : 0;
  t.tm_min = with_time ? minute : 0;
  const long want = static_cast<long>(::timegm(&t));
  const long got = zv::strtotim(text);
  if (got != want) zvfuzz::broken("strtotim(\"%s\") gave %ld, not %ld", text, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  zv::acnt = accounts;
  zv::user = users;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const std::size_t first = nl != nullptr ? static_cast<std::size_t>(nl - data) : size;
  const zvfuzz::Text text = zvfuzz::exact_text(data, first);

  std::memset(accounts, 0, sizeof accounts);
  std::memset(users, 0, sizeof users);
  std::size_t at = first + 1;
  for (int line = 0; line < zv::MAX_LINES && at < size; ++line) {
    const uint8_t* e = static_cast<const uint8_t*>(std::memchr(data + at, '\n', size - at));
    const std::size_t len = e != nullptr ? static_cast<std::size_t>(e - (data + at)) : size - at;
    if (len > 0) {
      users[line].u_stat = 1;
      std::memcpy(accounts[line].acctname, data + at, len < sizeof accounts[line].acctname ? len : sizeof accounts[line].acctname);
    }
    at += len + 1;
  }

  const char* rest = nullptr;
  const char* want_rest = nullptr;
  const int got = zv::finduser(text.get(), &rest);
  const int want = model_finduser(text.get(), &want_rest);
  if (got != want || rest != want_rest)
    zvfuzz::broken("finduser(\"%s\") gave line %d (rest at %td), the rules give %d (rest at %td)",
                   zvfuzz::printable(text.get(), text.length).c_str(), got, rest ? rest - text.get() : -1, want,
                   want_rest ? want_rest - text.get() : -1);

  (void)zv::strtotim(text.get());
  check_casing(text);
  check_sound_date(data, size);
  return 0;
}
