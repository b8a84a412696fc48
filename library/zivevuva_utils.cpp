// zivevuva, bottom layer: text, time, user-reference and work-area
// utilities. They read the globals (user, acnt, cfg, who) and nothing else
// of the library.
#include <zivevuva/zivevuva.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

// ==== Text, time, user-reference and work-area utilities (UTILITIES) ====

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

const char* skip_space(const char* p) noexcept {
  while (is_space(*p)) ++p;
  return p;
}

// Length of a text held in a fixed field that may lack its NUL.
template <std::size_t N>
std::size_t field_length(const char (&field)[N]) noexcept {
  return ::strnlen(field, N);
}

}  // namespace

int strlwr(char* text) {
  if (text != nullptr)
    for (char* p = text; *p != '\0'; ++p) *p = to_lower(*p);
  return 0;
}

int strupr(char* text) {
  if (text != nullptr)
    for (char* p = text; *p != '\0'; ++p) *p = to_upper(*p);
  return 0;
}

long strtotim(const char* text) {
  if (text == nullptr) return -1;
  int month = 0, day = 0, year = 0, hour = 0, minute = 0;
  const int got = std::sscanf(text, "%d/%d/%d %d:%d", &month, &day, &year, &hour, &minute);
  if (got != 3 && got != 5) return -1;
  if (got == 3) hour = minute = 0;
  if (month == INT_MIN) return -1;  // month - 1 has no int: no such date
  std::tm t{};
  t.tm_isdst = 0;  // taken as standard time
  t.tm_year = year > 1900 ? year - 1900 : year;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  return static_cast<long>(std::mktime(&t));
}

int finduser(const char* text, const char** rest) {
  if (text == nullptr) return -1;
  if (is_digit(*text)) {
    // A line number: any run of digits, read without overflow.
    const char* p = text;
    long value = 0;
    for (; is_digit(*p); ++p)
      if (value <= MAX_LINES) value = value * 10 + (*p - '0');
    p = skip_space(p);
    if (rest != nullptr) *rest = p;
    return value < MAX_LINES ? static_cast<int>(value) : -1;
  }
  if (user == nullptr || acnt == nullptr) return -1;
  int best = -1;
  std::size_t best_len = 0;
  for (int line = 0; line < MAX_LINES; ++line) {
    if (user[line].u_stat == 0) continue;
    const char* name = acnt[line].acctname;
    const std::size_t len = field_length(acnt[line].acctname);
    if (len == 0 || len <= best_len) continue;  // ties keep the lower line
    if (::strncasecmp(text, name, len) != 0) continue;
    // strncasecmp stopped at no NUL of text within len, so text[len] exists.
    const char after = text[len];
    if (is_alpha(after) || is_digit(after)) continue;
    best = line;
    best_len = len;
  }
  if (best < 0) return -1;
  if (rest != nullptr) *rest = skip_space(text + best_len);
  return best;
}

int finduser(char* text, char** rest) {
  const char* r = nullptr;
  const int line = finduser(static_cast<const char*>(text), rest != nullptr ? &r : nullptr);
  if (rest != nullptr && r != nullptr) *rest = text + (r - text);
  return line;
}

int work_area_name(char* out, std::size_t size) {
  if (out == nullptr || size == 0 || cfg == nullptr) return 0;
  const int path_len = static_cast<int>(field_length(cfg->work_file_path));
  const int n = std::snprintf(out, size, "%.*snode%d", path_len, cfg->work_file_path, who);
  return (n >= 0 && static_cast<std::size_t>(n) < size) ? 1 : 0;
}

int create_work_area() {
  char name[WORK_AREA_NAME_SIZE];
  if (!work_area_name(name, sizeof name)) return -1;
  return ::mkdir(name, 0777) == 0 ? 0 : -1;
}

int remove_work_area() {
  char name[WORK_AREA_NAME_SIZE];
  if (!work_area_name(name, sizeof name)) return -1;
  return ::rmdir(name) == 0 ? 0 : -1;
}

void clear_work_area() {
  char name[WORK_AREA_NAME_SIZE];
  if (!work_area_name(name, sizeof name)) return;
  DIR* dir = ::opendir(name);
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Relative to the work area itself, so the current directory plays no
    // part; a subdirectory refuses plain unlink and stays.
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
  char home[sizeof cfg->bbs_path + 1];
  const std::size_t len = field_length(cfg->bbs_path);
  std::memcpy(home, cfg->bbs_path, len);
  home[len] = '\0';
  if (::chdir(home) != 0) {
    // Nothing to report: the door stays where it is.
  }
}

int change_to_work_area() {
  char name[WORK_AREA_NAME_SIZE];
  if (!work_area_name(name, sizeof name)) return 0;
  return ::chdir(name) == 0 ? 1 : 0;
}

// ==== end UTILITIES ====

}  // namespace zv
