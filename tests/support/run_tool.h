// Running the built programs from tests: the build's bin directory, and one
// way to run a program with arguments, input, extra environment and a time
// limit, capturing its standard output and standard error.
#pragma once

#include <string>
#include <vector>

#include "child.h"

namespace zvtest {

// The directory of the running test program: the build's bin directory,
// where the tools, the loader and the other test programs lie too.
std::string bin_dir();

// bin_dir() + "/" + name.
std::string tool_path(const std::string& name);

// Options of run_program: CaptureOptions (input, limit_ms, during), extra
// environment entries "NAME=VALUE" for the program, and a file-size limit:
// with fsize_limit >= 0 the program runs under that RLIMIT_FSIZE with SIGXFSZ
// ignored, so that a write past the limit fails with EFBIG.
struct RunOptions : CaptureOptions {
  std::vector<std::string> env;
  long fsize_limit = -1;
};

// Runs argv[0] (searched in PATH when it holds no "/") with the arguments argv,
// capturing as capture_child does. status is 127 when the program could not
// be started, CHILD_TIMED_OUT when it was killed at the time limit. Blocks
// up to options.limit_ms.
Captured run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built tool `name` from bin_dir() with `args`, and `input` on its
// standard input.
Captured run_tool(const std::string& name, const std::vector<std::string>& args, const std::string& input = "");

// Runs the built tool `name` with `args` under a file-size limit of
// `fsize_limit` bytes (see RunOptions).
Captured run_tool_limited(const std::string& name, const std::vector<std::string>& args, long fsize_limit);

}  // namespace zvtest
