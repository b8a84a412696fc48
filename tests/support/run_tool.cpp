/*
 * Finds the test binaries and runs programs through capture_child. bin_dir takes the directory of
 * the running test executable from /proc/self/exe, and tool_path names a program there.
 * run_program sets the environment and an optional file-size limit in the child before execvp;
 * run_tool and run_tool_limited build the argument list and set one option each.
 */
#include "run_tool.h"

#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <cstdlib>
#include <unistd.h>

namespace zvtest {

std::string bin_dir() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // A failed readlink falls back to the current directory.
  if (n <= 0) return ".";
  const std::string s(self, static_cast<std::size_t>(n));
  return s.substr(0, s.rfind('/'));
}

std::string tool_path(const std::string& name) { return bin_dir() + "/" + name; }

Captured run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {};
  return capture_child(
      [&] {
        // putenv keeps the pointer, not a copy; the strings belong to options, which stays alive
        // in the child until exec.
        for (const std::string& kv : options.env) ::putenv(const_cast<char*>(kv.c_str()));
        if (options.fsize_limit >= 0) {
          // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
          // program.
          std::signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
          const rlimit lim{static_cast<rlim_t>(options.fsize_limit), static_cast<rlim_t>(options.fsize_limit)};
          if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 126;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails.
        return 127;
      },
      options);
}

Captured run_tool(const std::string& name, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{tool_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.input = input;
  return run_program(argv, options);
}

Captured run_tool_limited(const std::string& name, const std::vector<std::string>& args, long fsize_limit) {
  std::vector<std::string> argv{tool_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.fsize_limit = fsize_limit;
  return run_program(argv, options);
}

}  // namespace zvtest
