// config: see config.h.
#include "config.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#include "text.h"

namespace zv::host {
namespace {

// The record a line key writes into.
enum class Rec { acct, user };

// How a value is read and stored.
enum class Kind {
  i32,   // whole number into an int32
  u32,   // whole number into a uint32
  chr,   // one character out of `choices`
  text,  // text of at most size - 1 characters, NUL-terminated
};

struct LineKey {
  const char* name;
  Rec rec;
  Kind kind;
  std::size_t offset;
  std::size_t size;
  long long lo, hi;             // numbers: the accepted range
  const char* choices;          // chr: the accepted characters
};

#define ZV_KEY_NUM(key, rec, kind, field, lo, hi) \
  LineKey { key, Rec::rec, Kind::kind, offsetof(rec##_rec, field), sizeof(rec##_rec::field), lo, hi, nullptr }
#define ZV_KEY_CHR(key, rec, field, choices) \
  LineKey { key, Rec::rec, Kind::chr, offsetof(rec##_rec, field), 1, 0, 0, choices }
#define ZV_KEY_TEXT(key, rec, field) \
  LineKey { key, Rec::rec, Kind::text, offsetof(rec##_rec, field), sizeof(rec##_rec::field), 0, 0, nullptr }

const LineKey kLineKeys[] = {
    ZV_KEY_TEXT("name", acct, acctname),
    ZV_KEY_NUM("ansi", user, i32, u_ansi, -1, 1),
    ZV_KEY_NUM("width", acct, u32, linlen, 1, 1000),
    ZV_KEY_NUM("pagelen", user, i32, u_pagelen, 0, 1000),
    ZV_KEY_CHR("linefeeds", acct, linfed, "yn"),
};

#undef ZV_KEY_NUM
#undef ZV_KEY_CHR
#undef ZV_KEY_TEXT

const LineKey* find_line_key(const std::string& name) {
  for (const LineKey& k : kLineKeys)
    if (name == k.name) return &k;
  return nullptr;
}

// Stores `val` into the field `k` of the caller `c`. Returns "" or what is
// wrong with the value.
std::string set_line_key(const LineKey& k, const std::string& val, CallerSettings& c) {
  char* base = k.rec == Rec::acct ? reinterpret_cast<char*>(&c.acct) : reinterpret_cast<char*>(&c.user);
  char* at = base + k.offset;
  const std::string key = k.name;
  switch (k.kind) {
    case Kind::i32:
    case Kind::u32: {
      long long v = 0;
      if (!to_number(val, k.lo, k.hi, v))
        return "'" + key + "' needs a whole number in " + std::to_string(k.lo) + ".." + std::to_string(k.hi) +
               ", not '" + val + "'";
      if (k.kind == Kind::i32) {
        const auto n = static_cast<std::int32_t>(v);
        std::memcpy(at, &n, sizeof n);
      } else {
        const auto n = static_cast<std::uint32_t>(v);
        std::memcpy(at, &n, sizeof n);
      }
      return "";
    }
    case Kind::chr:
      if (val.size() != 1 || std::strchr(k.choices, val[0]) == nullptr) {
        std::string list;
        for (const char* p = k.choices; *p != '\0'; ++p) list += std::string(list.empty() ? "" : " or ") + *p;
        return "'" + key + "' needs one character (" + list + "), not '" + val + "'";
      }
      *at = val[0];
      return "";
    case Kind::text:
      if (val.size() >= k.size)
        return "'" + key + "' takes at most " + std::to_string(k.size - 1) + " characters";
      std::memset(at, 0, k.size);
      std::memcpy(at, val.data(), val.size());
      return "";
  }
  return "";
}

// A host key (before the first section). Returns "" or what is wrong;
// `known` tells whether the key is one.
std::string set_host_key(const std::string& key, const std::string& val, HostSettings& s, bool& known) {
  known = true;
  long long v = 0;
  if (key == "lines") {
    if (!to_number(val, 1, MAX_LINES, v)) return "'lines' needs a whole number in 1..64, not '" + val + "'";
    s.lines = static_cast<int>(v);
  } else if (key == "door") {
    const std::vector<std::string> words = split_words(val);
    if (words.empty()) return "'door' needs a command";
    s.door = words;
  } else if (key == "hangup_grace") {
    if (!to_number(val, 0, 600, v)) return "'hangup_grace' needs a whole number of seconds in 0..600, not '" + val + "'";
    s.hangup_grace_ms = static_cast<int>(v) * 1000;
  } else {
    known = false;
  }
  return "";
}

bool is_host_key(const std::string& key) { return key == "lines" || key == "door" || key == "hangup_grace"; }

}  // namespace

void default_settings(HostSettings& s) {
  s.lines = 1;
  s.door.clear();
  s.hangup_grace_ms = 3000;
  for (int i = 0; i < MAX_LINES; ++i) {
    CallerSettings& c = s.line[i];
    std::memset(&c.acct, 0, sizeof c.acct);
    std::memset(&c.user, 0, sizeof c.user);
    std::snprintf(c.acct.acctname, sizeof c.acct.acctname, "Caller %d", i);
    c.acct.linlen = 80;
    c.acct.linfed = 'y';
    c.user.u_ansi = 1;
    c.user.u_pagelen = 0;
    c.cp437 = false;
  }
}

std::string parse_config(std::istream& in, const std::string& name, HostSettings& s) {
  std::string raw;
  int lineno = 0;
  int section = -1;
  while (std::getline(in, raw)) {
    ++lineno;
    const std::string t = trim(raw.substr(0, raw.find('#')));
    if (t.empty()) continue;
    const std::string at = where(name, lineno);
    if (t.front() == '[') {
      section = section_line(t);
      if (section < 0) return at + "expected [line N] with N in 0..63, not '" + t + "'";
      if (section >= s.lines)
        return at + "[line " + std::to_string(section) + "] lies beyond the " + std::to_string(s.lines) +
               " line" + (s.lines == 1 ? "" : "s") + " set by 'lines'";
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return at + "expected 'key = value', not '" + t + "'";
    const std::string key = trim(t.substr(0, eq));
    const std::string val = trim(t.substr(eq + 1));
    if (key.empty()) return at + "expected 'key = value', not '" + t + "'";
    std::string err;
    if (section < 0) {
      bool known = false;
      err = set_host_key(key, val, s, known);
      if (!known)
        err = key == "cp437" || find_line_key(key) != nullptr
                  ? "'" + key + "' is a setting of a line: put it under [line N]"
                  : "unknown setting '" + key + "'";
    } else if (key == "cp437") {
      long long v = 0;
      if (!to_number(val, 0, 1, v)) err = "'cp437' needs 0 or 1, not '" + val + "'";
      else s.line[section].cp437 = v != 0;
    } else if (const LineKey* k = find_line_key(key)) {
      err = set_line_key(*k, val, s.line[section]);
    } else if (is_host_key(key)) {
      err = "'" + key + "' is a setting of the host: put it before the first [line N]";
    } else {
      err = "unknown setting '" + key + "'";
    }
    if (!err.empty()) return at + err;
  }
  return "";
}

std::string load_config(const std::string& path, HostSettings& s) {
  std::ifstream in(path);
  if (!in) return path + ": cannot read: " + std::strerror(errno);
  return parse_config(in, path, s);
}

}  // namespace zv::host
