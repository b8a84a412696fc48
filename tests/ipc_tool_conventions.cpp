// What every program of the package does alike on its command line:
// --help prints the usage on standard output and exits 0, --version prints
// "NAME (zivevuva) VERSION", and a wrong option or command is named on
// standard error with exit status 2 and nothing on standard output.
//
// Runs in a private IPC namespace: a program that wrongly went on to attach
// or to create the host's segment would otherwise meet the machine's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc_namespace.h"
#include "run_tool.h"
#include <zivevuva/zivevuva_version.h>

namespace {

using Outcome = zvtest::Captured;

// Runs bin/<program> with `args`, for at most ten seconds.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{zvtest::tool_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  zvtest::RunOptions options;
  options.limit_ms = 10000;
  return zvtest::run_program(argv, options);
}

const char* const kPrograms[] = {"zv-host", "zv-shm", "zv-index", "zv-msg", "zv-users", "loadtavr"};

class ToolConventions : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
};

TEST_F(ToolConventions, HelpGoesToStandardOutputAndExitsZero) {
  for (const char* p : kPrograms) {
    const Outcome r = run(p, {"--help"});
    EXPECT_EQ(r.status, 0) << p;
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << p << " said: " << r.out;
    EXPECT_NE(r.out.find(p), std::string::npos) << p;
    EXPECT_EQ(r.err, "") << p;
  }
}

TEST_F(ToolConventions, VersionIsThePackagesVersion) {
  for (const char* p : kPrograms) {
    const Outcome r = run(p, {"--version"});
    EXPECT_EQ(r.status, 0) << p;
    EXPECT_EQ(r.out, std::string(p) + " (zivevuva) " ZIVEVUVA_VERSION "\n") << p;
    EXPECT_EQ(r.err, "") << p;
  }
}

// The loader is left out: its one argument is the data directory, whatever
// it looks like, as the host passes it.
TEST_F(ToolConventions, WrongOptionOrCommandIsNamedAndExitsTwo) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {"zv-host", {"--no-such-option", "--", "door"}, "--no-such-option"},
      {"zv-shm", {"--no-such-option"}, "--no-such-option"},
      {"zv-shm", {"frobnicate"}, "frobnicate"},
      {"zv-index", {"--no-such-option"}, "--no-such-option"},
      {"zv-index", {"frobnicate", "x.idx"}, "frobnicate"},
      {"zv-msg", {"--no-such-option"}, "--no-such-option"},
      {"zv-msg", {"frobnicate", "dir"}, "frobnicate"},
      {"zv-users", {"--no-such-option"}, "--no-such-option"},
      {"zv-users", {"/nonexistent", "frobnicate"}, "frobnicate"},
  };
  for (const auto& c : cases) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    const Outcome r = run(c.program, c.args);
    EXPECT_EQ(r.status, 2) << line << "\nstderr: " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << line << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
}

}  // namespace
