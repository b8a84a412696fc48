// config: see config.h.
#include "config.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <type_traits>

#include "text.h"

namespace zv::host {
namespace {

// The record a key writes into.
enum class Rec { acct, user, cfg };

// How a value is read and stored.
enum class Kind {
  i32,   // whole number into an int32
  u32,   // whole number into a uint32
  byte,  // number 0..255 or one non-digit character, into one byte
  chr,   // one character out of `choices`
  text,  // text of at most size - 1 characters, NUL-terminated
  path,  // text that ends in "/" (added when missing)
  time,  // seconds since 1970, "now" or a local date, into an int32
  bday,  // YYYY-MM-DD into a bday_rec
};

// One row of the table that maps a key to bytes of a record: store() writes entry `index` at
// offset + index * size of the record that the key's section picks.
struct Field {
  const char* name;
  Rec rec;
  Kind kind;
  std::size_t offset;  // of the field (of its first entry for an array)
  std::size_t size;    // of one entry
  std::size_t count;   // entries; 0 for a field that is no array
  long long lo = 0, hi = 0;       // numbers: the accepted range (0, 0: the type's)
  const char* choices = nullptr;  // chr: the accepted characters
};

// The entry count of an array type, 0 for a scalar: for a field declared as char[4][32] it gives
// 4, so a text array counts its texts.
template <class T>
constexpr std::size_t entries() {
  return std::rank_v<T> == 0 ? 0 : std::extent_v<T>;
}

// A scalar field (a text counts as one) and an array field of the record.
#define ZV_F(rec, kind, field) \
  Field { #field, Rec::rec, Kind::kind, offsetof(rec##_rec, field), sizeof(rec##_rec::field), 0 }
// The size is that of one entry, the type with its first extent removed: for an int32 array, entry
// 3 lies at offset + 12.
#define ZV_A(rec, kind, field)                                                                                 \
  Field {                                                                                                      \
    #field, Rec::rec, Kind::kind, offsetof(rec##_rec, field),                                                  \
        sizeof(std::remove_extent_t<decltype(rec##_rec::field)>), entries<decltype(rec##_rec::field)>()        \
  }

// find_field returns the first row of a record with a given name, so the same name may sit in two
// records (default_menu in acct and cfg); lo and hi stay 0 in every row here, so store() uses the
// whole range of the type.
const Field FIELDS[] = {
    // acct_rec: the caller's account.
    ZV_F(acct, text, acctname), ZV_F(acct, text, acctnum), ZV_F(acct, text, pword), ZV_F(acct, text, realname),
    ZV_F(acct, text, street), ZV_F(acct, text, city), ZV_F(acct, text, state), ZV_F(acct, text, zip),
    ZV_F(acct, text, phone), ZV_F(acct, text, wphone), ZV_F(acct, text, comment), ZV_F(acct, byte, linfed),
    ZV_A(acct, text, setupques), ZV_F(acct, i32, sex), ZV_F(acct, i32, default_menu),
    ZV_F(acct, i32, lines_per_page), ZV_F(acct, i32, acct_status), ZV_F(acct, i32, dayacctime),
    ZV_F(acct, i32, use_credits), ZV_F(acct, i32, priv_level), ZV_F(acct, i32, verbose),
    ZV_F(acct, i32, recording), ZV_F(acct, i32, account_type), ZV_F(acct, i32, acct_group),
    ZV_F(acct, bday, birthday), ZV_A(acct, i32, msgbase_scan_flags), ZV_F(acct, i32, accessflags),
    ZV_F(acct, i32, credits), ZV_F(acct, i32, menu_flags), ZV_F(acct, u32, linlen), ZV_F(acct, u32, dloads),
    ZV_F(acct, u32, uploads), ZV_F(acct, time, creat_date), ZV_F(acct, time, expire_date),
    ZV_F(acct, time, log_time), ZV_F(acct, time, prev_logtime), ZV_F(acct, time, logoff_time),
    ZV_F(acct, time, prev_logoff_time), ZV_F(acct, time, acmsgtime), ZV_F(acct, time, bulreadtime),
    ZV_A(acct, i32, lastmsgscan), ZV_A(acct, i32, lastfilescan), ZV_F(acct, u32, logons),
    ZV_F(acct, u32, totlogons), ZV_F(acct, u32, acctime), ZV_F(acct, u32, totacctime), ZV_F(acct, u32, tlcf_time),
    ZV_F(acct, u32, upload_k), ZV_F(acct, u32, download_k), ZV_F(acct, i32, dlseclev), ZV_F(acct, i32, ulseclev),
    ZV_F(acct, i32, readseclev), ZV_F(acct, i32, postseclev), ZV_F(acct, byte, hotkeys),
    ZV_F(acct, byte, fse_flag), ZV_F(acct, text, em_fw), ZV_F(acct, text, inet_name),
    // user_rec: the line's door state (not doors_id, u_stat, door_inq, door_outq).
    ZV_F(user, text, u_tempbuf), ZV_F(user, i32, u_stat2), ZV_F(user, i32, u_eltime), ZV_F(user, i32, u_btusts),
    ZV_F(user, i32, u_paged), ZV_F(user, i32, u_prflvl), ZV_F(user, i32, visitor), ZV_F(user, i32, u_ansi),
    ZV_F(user, i32, u_idletime), ZV_F(user, i32, u_doortcb), ZV_F(user, i32, u_privateflag),
    ZV_F(user, i32, u_timeroff), ZV_F(user, i32, u_work3), ZV_F(user, i32, u_curmenu),
    ZV_F(user, i32, connecttimer), ZV_F(user, i32, idletimer), ZV_F(user, i32, hotkeys),
    ZV_F(user, i32, current_cost), ZV_F(user, i32, time_left_today), ZV_F(user, i32, time_on_thiscall),
    ZV_F(user, i32, stealth), ZV_F(user, i32, busyflag), ZV_F(user, i32, u_daemon_pid), ZV_F(user, i32, u_pagelen),
    ZV_F(user, i32, dataoutputq), ZV_F(user, i32, bytes_in_from_user), ZV_F(user, u32, u_work1),
    ZV_F(user, u32, u_work2), ZV_F(user, u32, u_ticker), ZV_F(user, u32, insysopchat), ZV_F(user, u32, chatwith),
    ZV_F(user, u32, baudrate), ZV_A(user, byte, ignore), ZV_F(user, byte, gag), ZV_F(user, text, baud_rate),
    ZV_F(user, byte, process_global_comands), ZV_F(user, byte, u_update_screen_flag),
    // cfg_rec: the host's configuration (not kt, kt_d).
    ZV_F(cfg, text, sysop), ZV_F(cfg, path, attach_path), ZV_F(cfg, text, sysop_password),
    ZV_F(cfg, path, work_file_path), ZV_A(cfg, text, logon_doors), ZV_A(cfg, text, timed_doors),
    ZV_F(cfg, text, front_door), ZV_F(cfg, path, bbs_path), ZV_F(cfg, path, data_path),
    ZV_F(cfg, path, email_path), ZV_F(cfg, path, bio_path), ZV_F(cfg, path, log_path),
    ZV_F(cfg, i32, visitors_allowed), ZV_F(cfg, i32, makenewaccts), ZV_F(cfg, i32, newacctpriv),
    ZV_A(cfg, i32, onlinetimer), ZV_A(cfg, i32, daylimit), ZV_F(cfg, i32, sysop_chat), ZV_F(cfg, i32, logactive),
    ZV_F(cfg, i32, minage), ZV_F(cfg, i32, main_menu_cost), ZV_F(cfg, i32, idleminutes),
    ZV_F(cfg, i32, initial_account_type), ZV_F(cfg, i32, initial_account_group), ZV_F(cfg, i32, uplratio),
    ZV_A(cfg, i32, setup_query), ZV_A(cfg, i32, change_allowed), ZV_F(cfg, i32, num_accts),
    ZV_F(cfg, i32, default_menu), ZV_F(cfg, i32, bul_must_read_flags), ZV_F(cfg, i32, cfgaccessflags),
    ZV_F(cfg, i32, cfgmenuflags), ZV_A(cfg, i32, cfgdloadflags), ZV_A(cfg, i32, cfguploadflags),
    ZV_A(cfg, i32, cfgmsgpostflags), ZV_A(cfg, i32, cfgmsgreadflags), ZV_F(cfg, u32, newacctcredits),
    ZV_F(cfg, u32, newuplcredits), ZV_F(cfg, i32, postseclev), ZV_F(cfg, i32, readseclev),
    ZV_F(cfg, i32, dlseclev), ZV_F(cfg, i32, ulseclev), ZV_A(cfg, i32, logon_doors_paused),
    ZV_F(cfg, text, bbs_group_name), ZV_F(cfg, text, bbs_owner_name),
};

// The short names of the common caller settings.
const Field ALIASES[] = {
    {"name", Rec::acct, Kind::text, offsetof(acct_rec, acctname), sizeof(acct_rec::acctname), 0},
    {"ansi", Rec::user, Kind::i32, offsetof(user_rec, u_ansi), 4, 0, -1, 1},
    {"width", Rec::acct, Kind::u32, offsetof(acct_rec, linlen), 4, 0, 1, 1000},
    {"pagelen", Rec::user, Kind::i32, offsetof(user_rec, u_pagelen), 4, 0, 0, 1000},
    {"linefeeds", Rec::acct, Kind::chr, offsetof(acct_rec, linfed), 1, 0, 0, 0, "yn"},
};

#undef ZV_F
#undef ZV_A

// Only rows of `rec` match, so a name shared by two records is told apart by the record that is
// asked for.
const Field* find_field(const std::string& name, Rec rec) {
  for (const Field& f : FIELDS)
    if (f.rec == rec && name == f.name) return &f;
  return nullptr;
}

const Field* find_alias(const std::string& name) {
  for (const Field& f : ALIASES)
    if (name == f.name) return &f;
  return nullptr;
}

// A key as written: "acct.lastmsgscan[3]" -> prefix "acct", name
// "lastmsgscan", index 3 (-1: none). Returns false for a malformed index.
struct KeyName {
  std::string prefix, name;
  // -1 means the key had no brackets; a parsed index is checked against the field's count later,
  // in find_key.
  long long index = -1;
};

// Example: "acct.lastmsgscan[3]" gives rest "lastmsgscan[3]" with '[' at 11, and the number text
// is rest.substr(12, 14 - 11 - 2), which is "3".
bool split_key(const std::string& key, KeyName& k) {
  std::string rest = key;
  // Only the first dot splits, so "cfg.a.b" gives the name "a.b", which no field has; the prefix
  // itself is checked by find_key.
  const size_t dot = rest.find('.');
  if (dot != std::string::npos) {
    k.prefix = rest.substr(0, dot);
    rest = rest.substr(dot + 1);
  }
  const size_t open = rest.find('[');
  if (open == std::string::npos) {
    k.name = rest;
    return true;
  }
  k.name = rest.substr(0, open);
  // The ']' must be the last character, so "x[3]y" is malformed, not an index followed by text.
  if (rest.back() != ']') return false;
  return to_number(rest.substr(open + 1, rest.size() - open - 2), 0, INT_MAX, k.index);
}

// Reads a local date "YYYY-MM-DD" or "YYYY-MM-DD HH:MM" into seconds since
// 1970. Returns false when the text is no such date.
bool read_date(const std::string& v, long long& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, used = 0;
  // %n is set only for the parts that matched: after the day for a bare date, and again after the
  // minutes when a time follows; a result of 4 (an hour with no minutes) is refused.
  const int n = std::sscanf(v.c_str(), "%d-%d-%d%n %d:%d%n", &y, &mo, &d, &used, &h, &mi, &used);
  // Comparing `used` with the length refuses trailing text, such as "2024-01-02x".
  if ((n != 3 && n != 5) || static_cast<size_t>(used) != v.size()) return false;
  // 1902 is the first whole year that int32 seconds since 1970 reach; the day is not checked
  // against the month, and mktime moves it on, so 2023-02-31 becomes 3 March 2023.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || y < 1902) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // The result must also fit the int32 the time fields hold.
  if (t == static_cast<std::time_t>(-1) || t < INT32_MIN || t > INT32_MAX) return false;
  out = t;
  return true;
}

// store() checks v against the field's range before this call, so the cast changes only how the
// value is represented.
void store32(char* at, long long v, bool is_unsigned) {
  if (is_unsigned) {
    const auto n = static_cast<std::uint32_t>(v);
    std::memcpy(at, &n, sizeof n);
  } else {
    const auto n = static_cast<std::int32_t>(v);
    std::memcpy(at, &n, sizeof n);
  }
}

// Stores `val` into entry `index` (0 for a field that is no array) of the
// field `f` of the record at `base`. `key` is the key as written, for
// messages. Returns "" or what is wrong with the value.
std::string store(const Field& f, const std::string& key, size_t index, const std::string& val, char* base) {
  // find_key has already refused an index at or beyond the field's count, so this write stays
  // inside the field.
  char* at = base + f.offset + index * f.size;
  long long v = 0;
  switch (f.kind) {
    case Kind::i32:
    case Kind::u32: {
      // A row with lo and hi both 0 takes the whole type: a FIELDS u32 row gives 0..4294967295,
      // the "width" alias 1..1000; a range of exactly 0..0 therefore cannot be asked for.
      const long long lo = f.lo != 0 || f.hi != 0 ? f.lo : f.kind == Kind::i32 ? INT32_MIN : 0;
      const long long hi = f.lo != 0 || f.hi != 0 ? f.hi : f.kind == Kind::i32 ? INT32_MAX : UINT32_MAX;
      if (!to_number(val, lo, hi, v))
        return "'" + key + "' needs a whole number in " + std::to_string(lo) + ".." + std::to_string(hi) + ", not '" +
               val + "'";
      store32(at, v, f.kind == Kind::u32);
      return "";
    }
    case Kind::byte:
      // A single non-digit is stored as its character code ("y" gives 121, "-" gives 45); anything
      // else must be a number, so "7" stores 7 and "-1" is refused.
      if (val.size() == 1 && (val[0] < '0' || val[0] > '9')) v = static_cast<unsigned char>(val[0]);
      else if (!to_number(val, 0, 255, v))
        return "'" + key + "' needs a number 0..255 or one character that is not a digit, not '" + val + "'";
      *at = static_cast<char>(v);
      return "";
    case Kind::chr:
      if (val.size() != 1 || std::strchr(f.choices, val[0]) == nullptr) {
        std::string list;
        // For choices "yn" the message lists "y or n".
        for (const char* p = f.choices; *p != '\0'; ++p) list += std::string(list.empty() ? "" : " or ") + *p;
        return "'" + key + "' needs one character (" + list + "), not '" + val + "'";
      }
      *at = val[0];
      return "";
    case Kind::text:
    case Kind::path: {
      std::string text = val;
      // "/tmp/x" becomes "/tmp/x/"; an empty value gets no slash and clears the path.
      if (f.kind == Kind::path && !text.empty() && text.back() != '/') text += '/';
      // One byte is kept for the NUL: an 8-byte field takes at most 7 characters, the slash
      // included for a path.
      if (text.size() >= f.size)
        return "'" + key + "' takes at most " + std::to_string(f.size - 1) + " characters" +
               (f.kind == Kind::path ? " with its final '/'" : "");
      // The whole field is cleared first, so no bytes of an older, longer value stay after the new
      // NUL.
      std::memset(at, 0, f.size);
      std::memcpy(at, text.data(), text.size());
      return "";
    }
    case Kind::time:
      // "now" is the time of parsing; a plain whole number is taken as seconds before a date
      // reading is tried.
      if (val == "now") v = std::time(nullptr);
      else if (!to_number(val, INT32_MIN, INT32_MAX, v) && !read_date(val, v))
        return "'" + key + "' needs seconds since 1970, 'now' or a date YYYY-MM-DD [HH:MM], not '" + val + "'";
      store32(at, v, false);
      return "";
    case Kind::bday: {
      int y = 0, mo = 0, d = 0, used = 0;
      // As in read_date, %n refuses trailing text; no time part is accepted, and the day is not
      // checked against the month.
      if (std::sscanf(val.c_str(), "%d-%d-%d%n", &y, &mo, &d, &used) != 3 || static_cast<size_t>(used) != val.size() ||
          y < 0 || y > 0x3ffff || mo < 1 || mo > 12 || d < 1 || d > 31)
        return "'" + key + "' needs a date YYYY-MM-DD, not '" + val + "'";
      bday_rec b{};
      b.year = static_cast<std::uint32_t>(y);
      b.month = static_cast<std::uint32_t>(mo);
      b.day = static_cast<std::uint32_t>(d);
      std::memcpy(at, &b, sizeof b);
      return "";
    }
  }
  // Reached only with a kind outside the enum, which stores nothing.
  return "";
}

// Finds the field `key` names in a section of `section_kind` ("host" or
// "line"). Returns "" and sets `f` (and `k`), or what is wrong with the key.
std::string find_key(const std::string& key, bool host_section, const Field*& f, KeyName& k) {
  // f stays null on every error, so a caller must check the returned text first.
  f = nullptr;
  if (!split_key(key, k)) return "malformed index in '" + key + "'";
  const bool bare = k.prefix.empty();
  if (!bare && k.prefix != "acct" && k.prefix != "user" && k.prefix != "cfg")
    return "unknown setting '" + key + "' (the records are acct, user and cfg)";
  // A record is searched only when the key has no prefix or its prefix names that record; aliases
  // only for keys with no prefix.
  const Field* in_cfg = bare || k.prefix == "cfg" ? find_field(k.name, Rec::cfg) : nullptr;
  const Field* in_acct = bare || k.prefix == "acct" ? find_field(k.name, Rec::acct) : nullptr;
  const Field* in_user = bare || k.prefix == "user" ? find_field(k.name, Rec::user) : nullptr;
  const Field* alias = bare ? find_alias(k.name) : nullptr;
  if (host_section) {
    f = in_cfg;
    // A bare "cp437" in the host part is reported as a line setting, as parse_config takes cp437
    // only inside a section.
    if (f == nullptr && (in_acct != nullptr || in_user != nullptr || alias != nullptr || (bare && k.name == "cp437")))
      return "'" + key + "' is a setting of a line: put it under [line N]";
  } else {
    // Example: a bare "hotkeys" matches the acct byte field and the user i32 field, so it is
    // refused; "acct.hotkeys" searches acct alone and passes.
    if (in_acct != nullptr && in_user != nullptr)
      return "'" + key + "' is a field of both acct_rec and user_rec: say acct." + k.name + " or user." + k.name;
    // An alias is tried first, then acct, then user.
    f = alias != nullptr ? alias : in_acct != nullptr ? in_acct : in_user;
    if (f == nullptr && in_cfg != nullptr)
      return "'" + key + "' is a setting of the host: put it before the first [line N]";
  }
  if (f == nullptr) return "unknown setting '" + key + "'";
  if (f->count == 0 && k.index >= 0) return "'" + k.name + "' is not an array";
  // Array fields always need an index, text arrays too: lastmsgscan must be written as
  // lastmsgscan[0] and so on.
  if (f->count > 0 && k.index < 0)
    return "'" + k.name + "' has " + std::to_string(f->count) + " entries: say " + k.name + "[0] .. " + k.name + "[" +
           std::to_string(f->count - 1) + "]";
  if (f->count > 0 && k.index >= static_cast<long long>(f->count))
    return "'" + key + "': the index must lie in 0.." + std::to_string(f->count - 1);
  return "";
}

// A host key of its own (not a cfg_rec field). Returns "" or what is wrong;
// `known` tells whether the key is one.
std::string set_host_key(const std::string& key, const std::string& val, HostSettings& s, bool& known) {
  // Called only for keys of the host part; `known` false leaves the key to the record fields.
  known = true;
  long long v = 0;
  if (key == "lines") {
    if (!to_number(val, 1, MAX_LINES, v)) return "'lines' needs a whole number in 1..64, not '" + val + "'";
    s.lines = static_cast<int>(v);
  } else if (key == "door") {
    // A later 'door' line replaces the whole command of an earlier one.
    const std::vector<std::string> words = split_words(val);
    if (words.empty()) return "'door' needs a command";
    s.door = words;
  } else if (key == "hangup_grace") {
    if (!to_number(val, 0, 600, v)) return "'hangup_grace' needs a whole number of seconds in 0..600, not '" + val + "'";
    // Stored in milliseconds: 5 gives 5000.
    s.hangup_grace_ms = static_cast<int>(v) * 1000;
  } else if (key == "idle_timeout" || key == "idle_warning") {
    if (!to_number(val, 0, 86400, v))
      return "'" + key + "' needs a whole number of seconds in 0..86400, not '" + val + "'";
    (key == "idle_timeout" ? s.idle_timeout_s : s.idle_warning_s) = static_cast<int>(v);
  } else {
    known = false;
  }
  return "";
}

// Must name the same keys as set_host_key, as it refuses them inside a section, where set_host_key
// is not called.
bool is_host_key(const std::string& key) {
  return key == "lines" || key == "door" || key == "hangup_grace" || key == "idle_timeout" || key == "idle_warning";
}

// The section index of "[caller]", after the lines'.
constexpr int CALLER_SECTION = MAX_LINES;

// snprintf keeps at most size - 1 characters and always ends the field with a NUL.
void set_text(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

}  // namespace

// Overwrites every setting; parse_config then changes only the keys it reads, so these values
// stand for any key a file leaves out.
void default_settings(HostSettings& s) {
  s.lines = 1;
  s.door.clear();
  s.hangup_grace_ms = 3000;
  std::memset(&s.cfg, 0, sizeof s.cfg);
  set_text(s.cfg.sysop, sizeof s.cfg.sysop, "Sysop");
  for (const Field& f : FIELDS)
    if (f.kind == Kind::path) set_text(reinterpret_cast<char*>(&s.cfg) + f.offset, f.size, "./");
  // The time is cut to the int32 that the record's time fields hold.
  const auto now = static_cast<std::int32_t>(std::time(nullptr));
  for (int i = 0; i < MAX_LINES; ++i) {
    CallerSettings& c = s.line[i];
    std::memset(&c.acct, 0, sizeof c.acct);
    std::memset(&c.user, 0, sizeof c.user);
    acct_rec& a = c.acct;
    std::snprintf(a.acctname, sizeof a.acctname, "Caller %d", i);
    std::snprintf(a.realname, sizeof a.realname, "Caller %d", i);
    std::snprintf(a.acctnum, sizeof a.acctnum, "%d", i + 1);
    a.linlen = 80;
    a.linfed = 'y';
    a.lines_per_page = 24;
    a.priv_level = a.dlseclev = a.ulseclev = a.readseclev = a.postseclev = 10;
    a.credits = 100;
    a.dayacctime = 60;
    a.creat_date = a.log_time = now;
    a.logons = a.totlogons = 1;
    user_rec& u = c.user;
    u.u_ansi = 1;
    u.u_pagelen = 0;
    u.time_left_today = 60;
    u.baudrate = 38400;
    set_text(u.baud_rate, sizeof u.baud_rate, "38400");
    // -1 leaves the choice to u_ansi (see shows_utf8); a cp437 key in a section sets 0 or 1.
    c.cp437 = -1;
  }
  s.caller = s.line[0];
  s.caller.acct.acctname[0] = s.caller.acct.realname[0] = s.caller.acct.acctnum[0] = '\0';
  s.ask_name = false;
  s.idle_timeout_s = 600;
  s.idle_warning_s = 60;
}

// 1 gives true and 0 false; -1 follows u_ansi, so the defaults (u_ansi 1) give true.
bool shows_utf8(const CallerSettings& c) { return c.cp437 == 1 || (c.cp437 == -1 && c.user.u_ansi != 0); }

// Stops at the first error and returns it with the file name and line number; settings stored from
// earlier lines stay in s. An empty return means the whole text was read.
std::string parse_config(std::istream& in, const std::string& name, HostSettings& s) {
  std::string raw;
  int lineno = 0;
  // -1 is the host part before the first section header; 0..63 are [line N], CALLER_SECTION is
  // [caller].
  int section = -1;
  bool named[MAX_LINES + 1] = {};  // by section, [caller] last
  bool real_named[MAX_LINES + 1] = {};
  // Maps a section to its settings; called only with section 0 or more, as record fields of acct
  // and user are refused in the host part.
  const auto caller = [&s](int sec) -> CallerSettings& { return sec == CALLER_SECTION ? s.caller : s.line[sec]; };
  while (std::getline(in, raw)) {
    ++lineno;
    // A '#' starts a comment anywhere on the line, so no value can contain one.
    const std::string t = trim(raw.substr(0, raw.find('#')));
    if (t.empty()) continue;
    const std::string at = where(name, lineno);
    // The records hold NUL-terminated texts: a NUL byte would cut a value
    // short (a path without its final "/") or pass for the end of a list.
    if (t.find('\0') != std::string::npos) return at + "a NUL byte in the line";
    if (t.front() == '[') {
      section = t == "[caller]" ? CALLER_SECTION : section_line(t);
      if (section < 0) return at + "expected [line N] with N in 0..63, or [caller], not '" + t + "'";
      if (section == CALLER_SECTION) continue;
      // 'lines' is a host key and may only come before the first section, so s.lines is already
      // final when a header is checked.
      if (section >= s.lines)
        return at + "[line " + std::to_string(section) + "] lies beyond the " + std::to_string(s.lines) + " line" +
               (s.lines == 1 ? "" : "s") + " set by 'lines'";
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return at + "expected 'key = value', not '" + t + "'";
    const std::string key = trim(t.substr(0, eq));
    const std::string val = trim(t.substr(eq + 1));
    if (key.empty()) return at + "expected 'key = value', not '" + t + "'";
    std::string err;
    bool known = false;
    // Host keys are tried only in the host part; under a section `known` stays false and the key
    // goes on to the checks below.
    if (section < 0) err = set_host_key(key, val, s, known);
    if (known) {
      if (!err.empty()) return at + err;
      continue;
    }
    if (section >= 0 && is_host_key(key))
      return at + "'" + key + "' is a setting of the host: put it before the first [line N]";
    // cp437 belongs to CallerSettings, not to any record, so it is taken here before the field
    // table is searched.
    if (section >= 0 && key == "cp437") {
      long long v = 0;
      if (!to_number(val, 0, 1, v)) return at + "'cp437' needs 0 or 1, not '" + val + "'";
      caller(section).cp437 = static_cast<int>(v);
      continue;
    }
    if (key == "ask_name") {
      long long v = 0;
      if (section != CALLER_SECTION) return at + "'ask_name' is a setting of the network callers: put it under [caller]";
      if (!to_number(val, 0, 1, v)) return at + "'ask_name' needs 0 or 1, not '" + val + "'";
      s.ask_name = v != 0;
      continue;
    }
    const Field* f = nullptr;
    KeyName k;
    // section < 0 asks for cfg fields only, and a section for acct and user fields only, which
    // keeps base below on a valid record.
    err = find_key(key, section < 0, f, k);
    if (!err.empty()) return at + err;
    char* base = f->rec == Rec::cfg    ? reinterpret_cast<char*>(&s.cfg)
                 : f->rec == Rec::acct ? reinterpret_cast<char*>(&caller(section).acct)
                                       : reinterpret_cast<char*>(&caller(section).user);
    err = store(*f, key, k.index < 0 ? 0 : static_cast<size_t>(k.index), val, base);
    if (!err.empty()) return at + err;
    // Marked by offset, so the "name" alias counts as setting acctname too.
    if (f->rec == Rec::acct && f->offset == offsetof(acct_rec, acctname)) named[section] = true;
    if (f->rec == Rec::acct && f->offset == offsetof(acct_rec, realname)) real_named[section] = true;
  }
  // A section that set acctname but not realname gets acctname copied into realname; sections that
  // set neither keep their defaults.
  for (int i = 0; i <= CALLER_SECTION; ++i)
    if (named[i] && !real_named[i])
      std::memcpy(caller(i).acct.realname, caller(i).acct.acctname, sizeof caller(i).acct.realname);
  return "";
}

// An unreadable file gives its path and the system's reason, taken from errno after the failed
// open.
std::string load_config(const std::string& path, HostSettings& s) {
  std::ifstream in(path);
  if (!in) return path + ": cannot read: " + std::strerror(errno);
  return parse_config(in, path, s);
}

}  // namespace zv::host
