// cli: what every command-line program of the package does the same way.
//
//   PROGRAM --help      usage on standard output, exit status 0
//   PROGRAM --version   "PROGRAM (zivevuva) VERSION" on standard output, 0
//   a wrong command line: "PROGRAM: what was wrong" and a pointer to --help
//                         on standard error, exit status 2
//   a failure:          a message naming what failed on standard error, 1
//
// Counts in messages agree with their noun: count(1, "record", "records") is
// "1 record", count(2, ...) is "2 records".
//
// Header-only, for the programs under tools/ and loader/; the door library
// does not use it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zivevuva/zivevuva_version.h>

namespace zv::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the work failed
inline constexpr int EXIT_USAGE = 2;   // the command line was wrong

struct program {
  const char* name;   // as the user types it, e.g. "zv-msg"
  const char* usage;  // the full usage text, each line ending in "\n"
};

// Prints the usage on standard output. Returns EXIT_OK.
inline int help(const program& p) {
  std::fputs(p.usage, stdout);
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_FAILED;
}

// Prints "NAME (zivevuva) VERSION" on standard output. Returns EXIT_OK.
inline int version(const program& p) {
  std::printf("%s (zivevuva) %s\n", p.name, ZIVEVUVA_VERSION);
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_FAILED;
}

// Prints "NAME: <message>" and a pointer to --help on standard error.
// Returns EXIT_USAGE, for `return usage_error(...)`.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline int usage_error(const program& p, const char* fmt, ...) {
  std::fprintf(stderr, "%s: ", p.name);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\nTry '%s --help' for more information.\n", p.name);
  return EXIT_USAGE;
}

// --help and --version as the first argument: prints what they ask for and
// returns the exit status. Returns -1 when the first argument is neither
// (the program goes on with its own parsing).
inline int standard_options(const program& p, int argc, char** argv) {
  if (argc < 2) return -1;
  if (std::strcmp(argv[1], "--help") == 0) return help(p);
  if (std::strcmp(argv[1], "--version") == 0) return version(p);
  return -1;
}

// For programs that take no options of their own, only words: --help,
// -h and --version anywhere before "--" are answered; any other argument
// that begins with "-" (except "-" itself) is a wrong option; "--" ends the
// options, so that a word may begin with "-". The words go to `words`.
// Returns -1 when the program should go on, otherwise its exit status.
inline int words_only(const program& p, int argc, char** argv, std::vector<std::string>& words) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
      continue;
    }
    if (options && a[0] == '-' && a[1] != '\0') {
      if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return help(p);
      if (std::strcmp(a, "--version") == 0) return version(p);
      return usage_error(p, "unknown option '%s'", a);
    }
    words.emplace_back(a);
  }
  return -1;
}

// "1 record", "0 records", "2 records".
inline std::string count(long long n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

}  // namespace zv::cli
