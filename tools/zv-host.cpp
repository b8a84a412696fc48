// zv-host: the reference host. Runs doors on pseudo-terminal lines the way
// the Corvan BBS host does, for sysops and door authors without a full host.
//
//   zv-host [-c CONFIG] [-s SCRIPT] [-o DIR] [-l LOG] [-t SECONDS]
//           [--snapshots DIR] [--reuse] [--private-ipc] [--] DOOR [ARG...]
//
// A thin front end: the settings file is read by host/config.h, the script
// by host/script.h, and the session (host engine, doors, callers) runs in
// host/session.h.
//
// Two caller modes:
//   interactive (no -s; standard input must be a terminal): this terminal is
//     the caller on line 0, in raw mode; Ctrl-] hangs up. The terminal is put
//     back on every way out. The session ends when the door ends.
//   scripted (-s SCRIPT): each line named in the script gets the door and a
//     caller that follows the script's steps; what each caller saw is
//     written to DIR/line<N>.txt (escape sequences removed) and
//     DIR/line<N>.ans (as sent).
// With --snapshots DIR, every caller's screen (as the caller's terminal
// shows it) is written to DIR at every snap step of the script and when the
// session ends: DIR/line<N>-<NAME>.html and .txt, DIR/line<N>-end.html and
// .txt. DIR is made when missing.
// Exit status: 0 when every expectation was met, 1 when one was not, 2 for
// a bad command line, config or script, or when the host could not start
// (also when a host segment exists already and --reuse is not given).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "hostlog.h"
#include "script.h"
#include "session.h"
#include "text.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int sig) { stop_signal = sig; }

constexpr char kUsage[] =
    "usage: zv-host [-c CONFIG] [-s SCRIPT] [-o DIR] [-l LOG] [-t SECONDS] [--snapshots DIR]\n"
    "               [--reuse] [--private-ipc] [--] DOOR [ARG...]\n";

// A wrong command line: says what was wrong, then the usage; status 2.
int bad_usage(const std::string& what) {
  std::fprintf(stderr, "zv-host: %s\n%s", what.c_str(), kUsage);
  return 2;
}

struct CommandLine {
  std::string config, script, out_dir = ".", log;
  zv::host::SessionOptions opt;
};

// Reads the options into `cl`. Returns -1 to go on, otherwise the exit
// status (after printing help or what was wrong).
int read_command_line(int argc, char** argv, CommandLine& cl) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--reuse") {
      cl.opt.reuse = true;
      continue;
    }
    if (a == "--private-ipc") {
      cl.opt.private_ipc = true;
      continue;
    }
    if (a == "--snapshots") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return bad_usage("--snapshots needs a directory");
      cl.opt.snapshot_dir = argv[++i];
      continue;
    }
    if (a == "-c" || a == "-s" || a == "-o" || a == "-l" || a == "-t") {
      if (i + 1 >= argc) return bad_usage(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "-c") cl.config = v;
      else if (a == "-s") cl.script = v;
      else if (a == "-o") cl.out_dir = v;
      else if (a == "-l") cl.log = v;
      else {
        long long s = 0;
        if (!zv::host::to_number(v, 1, 86400, s)) return bad_usage("-t needs a number of seconds in 1..86400, not '" + v + "'");
        cl.opt.limit_s = static_cast<int>(s);
      }
      continue;
    }
    if (!a.empty() && a[0] == '-') return bad_usage("unknown option '" + a + "'");
    break;
  }
  for (; i < argc; ++i) cl.opt.door.emplace_back(argv[i]);
  return -1;
}

int run(int argc, char** argv) {
  CommandLine cl;
  const int status = read_command_line(argc, argv, cl);
  if (status >= 0) return status;

  // The settings are large (every line's account): kept off the stack.
  auto settings = std::make_unique<zv::host::HostSettings>();
  zv::host::default_settings(*settings);
  std::string err;
  if (!cl.config.empty() && !(err = zv::host::load_config(cl.config, *settings)).empty()) {
    std::fprintf(stderr, "zv-host: %s\n", err.c_str());
    return 2;
  }
  if (cl.opt.door.empty()) cl.opt.door = settings->door;
  if (cl.opt.door.empty()) return bad_usage("no door to run (give one, or door = in the config)");
  zv::host::Script script;
  cl.opt.interactive = cl.script.empty();
  if (!cl.opt.interactive && !(err = zv::host::load_script(cl.script, script)).empty()) {
    std::fprintf(stderr, "zv-host: %s\n", err.c_str());
    return 2;
  }
  for (const auto& [line, ls] : script.lines) {
    if (line >= settings->lines) {
      std::fprintf(stderr, "zv-host: %s: the script names line %d, but there %s %d line%s\n", ls.where.c_str(), line,
                   settings->lines == 1 ? "is" : "are", settings->lines, settings->lines == 1 ? "" : "s");
      return 2;
    }
  }
  if (!(err = zv::host::check_screen_steps(*settings, script)).empty()) {
    std::fprintf(stderr, "zv-host: %s\n", err.c_str());
    return 2;
  }
  if (cl.opt.interactive && !::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "zv-host: interactive mode needs a terminal on standard input (or give -s SCRIPT)\n");
    return 2;
  }
  cl.opt.out_dir = cl.out_dir;
  zv::host::HostLog log;
  if (!cl.log.empty() || cl.opt.interactive) {
    const std::string path = cl.log.empty() ? "zv-host.log" : cl.log;
    if (!(err = log.open(path)).empty()) {
      std::fprintf(stderr, "zv-host: cannot write log %s: %s\n", path.c_str(), err.c_str());
      return 2;
    }
  }

  if (!cl.opt.snapshot_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cl.opt.snapshot_dir, ec);
    if (ec || !std::filesystem::is_directory(cl.opt.snapshot_dir)) {
      std::fprintf(stderr, "zv-host: cannot make the snapshot directory %s: %s\n", cl.opt.snapshot_dir.c_str(),
                   ec ? ec.message().c_str() : "not a directory");
      return 2;
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGHUP, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  auto session = std::make_unique<zv::host::Session>(*settings, script, cl.opt, log);
  if (!(err = session->start()).empty()) {
    std::fprintf(stderr, "zv-host: %s\n", err.c_str());
    return 2;
  }
  session->run(&stop_signal);
  session->finish();
  if (cl.opt.interactive) std::printf("\r\nzv-host: session over.\r\n");
  return session->failures().empty() && session->stopped_by() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
