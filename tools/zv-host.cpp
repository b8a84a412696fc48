// zv-host: the reference host. Runs doors on pseudo-terminal lines the way
// the Corvan BBS host does, for sysops and door authors without a full host.
//
//   zv-host [-c CONFIG] [-s SCRIPT] [-o DIR] [-l LOG] [-t SECONDS]
//           [--snapshots DIR] [--listen [ADDR:]PORT [--local]] [--reuse]
//           [--private-ipc] [--] DOOR [ARG...]
//
// A thin front end: the settings file is read by host/config.h, the script
// by host/script.h, and the session (host engine, doors, callers) runs in
// host/session.h.
//
// Callers:
//   interactive (no -s; standard input must be a terminal): this terminal is
//     the caller on line 0, in raw mode; Ctrl-] hangs up. The terminal is put
//     back on every way out. The session ends when the door ends; it has no
//     time limit unless -t gives one.
//   scripted (-s SCRIPT): each line named in the script gets the door and a
//     caller that follows the script's steps; what each caller saw is
//     written to DIR/line<N>.txt (escape sequences removed) and
//     DIR/line<N>.ans (as sent); DIR (default .) is created.
//   network (--listen [ADDR:]PORT, on 127.0.0.1 unless ADDR names another
//     address): every line that no script (and, with --local, no local
//     caller) holds takes telnet callers as they connect (host/listen.h).
//     Without -s and --local the host only listens; it runs until SIGINT
//     or SIGTERM (its normal end) or the -t limit, and its status tells
//     whether every door ended with status 0.
// With --snapshots DIR (created), every local or scripted caller's screen,
// as the caller's terminal shows it, is written to DIR at every snap step of the script and
// when the session ends: DIR/line<N>-<NAME>.html and .txt,
// DIR/line<N>-end.html and .txt.
// Every unmet expectation is printed on standard error, one line each:
// "SCRIPT:LINE: line N: what was expected; what happened" (or "zv-host: ..."
// when it belongs to no step: a door's end status, the time limit, a
// transcript that could not be written); a failed screen step is followed
// by the caller's screen as it was, one row a line.
// Exit status: 0 when every expectation was met (interactive: when the door
// ended with status 0; only listening: when every door did, also when a
// signal stopped it), 1 when one was not or a signal stopped the session,
// 2 for a bad command line, config or script, or when the session could not
// start: the host (also when a host segment exists already and --reuse is
// not given), or a door program that cannot be executed.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "config.h"
#include "hostlog.h"
#include "listen.h"
#include "script.h"
#include "session.h"
#include "text.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int sig) { stop_signal = sig; }

constexpr char USAGE[] =
    "usage: zv-host [-c CONFIG] [-s SCRIPT] [-o DIR] [-l LOG] [-t SECONDS] [--snapshots DIR]\n"
    "               [--listen [ADDR:]PORT [--local]]\n"
    "               [--reuse] [--private-ipc] [--] DOOR [ARG...]\n";

constexpr char HELP[] =
    "Runs DOOR on pseudo-terminal lines as the Corvan BBS host does.\n"
    "  -c CONFIG      settings of the host and its callers\n"
    "  -s SCRIPT      scripted callers; without it this terminal is the caller on line 0\n"
    "  -o DIR         where the callers' transcripts go (default .; created)\n"
    "  -l LOG         the host's log, appended to (default: standard error; zv-host.log interactively)\n"
    "  -t SECONDS     time limit of the whole session (default: 120 scripted, none interactive or listening)\n"
    "  --snapshots DIR\n"
    "                 each caller's screen as HTML and text at every snap step and at the end (created)\n"
    "  --listen [ADDR:]PORT  take telnet callers on the free lines (ADDR default 127.0.0.1)\n"
    "  --local        with --listen and no -s: this terminal is also the caller on line 0\n"
    "  --private-ipc  an IPC namespace of its own, apart from any real host\n"
    "  --reuse        take over an existing host segment\n"
    "  --help, --version  this text; the package's version\n"
    "Exit status: 0 every expectation met, 1 one was not, 2 wrong command line, config or script,\n"
    "or the session could not start.\n";

// "ADDR:PORT" or "[ADDR]:PORT" as telnet's arguments "ADDR PORT".
std::string telnet_target(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host + " " + address.substr(colon + 1);
}

// A wrong command line: says what was wrong, then the usage; status 2.
int bad_usage(const std::string& what) {
  std::fprintf(stderr, "zv-host: %s\n%s", what.c_str(), USAGE);
  return 2;
}

struct CommandLine {
  std::string config, script, out_dir = ".", log;
  bool limit_given = false;
  bool local = false;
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
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      return 0;
    }
    if (a == "--version") return zv::cli::version({"zv-host", USAGE});
    if (a == "--reuse") {
      cl.opt.reuse = true;
      continue;
    }
    if (a == "--private-ipc") {
      cl.opt.private_ipc = true;
      continue;
    }
    if (a == "--local") {
      cl.local = true;
      continue;
    }
    if (a == "--listen") {
      if (i + 1 >= argc) return bad_usage(a + " needs [ADDR:]PORT");
      cl.opt.listen = argv[++i];
      std::string host;
      int port = 0;
      const std::string err = zv::host::parse_listen_address(cl.opt.listen, host, port);
      if (!err.empty()) return bad_usage("--listen " + err);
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
        cl.limit_given = true;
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
  if (cl.local && cl.opt.listen.empty()) return bad_usage("--local goes with --listen");
  if (cl.local && !cl.script.empty()) return bad_usage("--local and -s exclude each other");
  cl.opt.interactive = cl.script.empty() && (cl.opt.listen.empty() || cl.local);
  if (!cl.script.empty() && !(err = zv::host::load_script(cl.script, script)).empty()) {
    std::fprintf(stderr, "zv-host: %s\n", err.c_str());
    return 2;
  }
  if (!cl.script.empty() && script.lines.empty()) {
    std::fprintf(stderr, "zv-host: %s names no [line N]: no caller would come, and nothing be checked\n",
                 cl.script.c_str());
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
  cl.opt.out_dir = cl.script.empty() ? "" : cl.out_dir;
  // A person at the terminal takes the time they need, unless told otherwise.
  if ((cl.opt.interactive || !cl.opt.listen.empty()) && !cl.limit_given) cl.opt.limit_s = 0;
  zv::host::HostLog log;
  if (!cl.log.empty() || cl.opt.interactive) {
    const std::string path = cl.log.empty() ? "zv-host.log" : cl.log;
    if (!(err = log.open(path)).empty()) {
      std::fprintf(stderr, "zv-host: cannot write log %s: %s\n", path.c_str(), err.c_str());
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
  if (!cl.opt.listen.empty() && !cl.opt.interactive)
    std::fprintf(stderr, "zv-host: listening for telnet callers on %s (try: telnet %s); Ctrl-C stops\n",
                 session->listen_address().c_str(), telnet_target(session->listen_address()).c_str());
  session->run(&stop_signal);
  session->finish();
  if (cl.opt.interactive) std::printf("\r\nzv-host: session over.\r\n");
  // Every unmet expectation, one line each; a script's with its place.
  for (const zv::host::Failure& f : session->failures())
    std::fprintf(stderr, "%s%s\n%s", f.where.empty() ? "zv-host: " : "", zv::host::describe(f).c_str(),
                 f.screen.c_str());
  if (session->stopped_by() != 0 && !session->only_network()) {
    std::fprintf(stderr, "zv-host: stopped by %s before the session's end; not every expectation was checked\n",
                 zv::host::describe(zv::host::DoorEnd{true, session->stopped_by()}).c_str());
    return 1;
  }
  return session->failures().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
