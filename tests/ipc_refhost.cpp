// The reference host zv-host with the real loader and the stand-in game
// server: whole sessions, run as separate processes in the test's private
// IPC namespace (zv-host, the loaders and the daemonised server all inherit
// it). Every session has a time limit of its own and the test kills what is
// left when it passes.
//
// This program doubles as a door: started with ZV_REFHOST_TEST_DOOR in its
// environment it runs the door below instead of its tests.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zivevuva/abuf.h>
#include "game_dir.h"
#include "ipc_namespace.h"
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace fs = std::filesystem;

namespace {

// ---- The test door: echo modes, the log, wake-ups, drain and log-off ----

int request_wakeup(int pid) {
  zv::mdbrec* m = zv::a_mdb();
  if (m == nullptr) return -1;
  m->command = zv::MSG_WAKEUP;
  m->line = static_cast<std::int16_t>(zv::who);
  m->flag = static_cast<std::int16_t>(pid & 0xffff);
  return zv::message_out(zv::REQUEST_QUEUE, m);
}

int test_door() {
  zv::init();
  char buf[80];
  zv::setecho(0);
  zv::send("Password: ");
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\rgot %s\r", buf);
  zv::setecho(1);
  zv::send("Name: ");
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\rhello %s\r", buf);
  zv::setecho(2);
  zv::send("PIN: ");
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\rpin %s\r", buf);
  zv::setecho(1);
  zv::send_bbslog("door log line");
  request_wakeup(0);  // names no single process: the host must refuse it
  // A child sleeps in suspend(); the host wakes it on our request.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  const pid_t child = zvtest::fork_child([] {
    zv::suspend();
    return 7;
  });
  if (child > 0 && child <= 0xffff) request_wakeup(child);
  else if (child > 0) kill(child, SIGUSR1);  // does not fit the request: wake it directly
  zv::qprintf("%s\r", zvtest::wait_child(child, 5000) == 7 ? "woken" : "not woken");
  zv::waitforempty(zv::who);
  zv::send("drained\r");
  zv::bbs_logoff(zv::who);
  zv::qgets(buf, sizeof buf);  // ends the door on the host's 243
  zv::send("still here\r");
  return 3;
}

// Ten rows in one text, then a question.
int paging_door() {
  zv::init();
  zv::send("row 1\rrow 2\rrow 3\rrow 4\rrow 5\rrow 6\rrow 7\rrow 8\rrow 9\rrow 10\r");
  zv::send("Question? ");
  char buf[80];
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\ranswer %s\r", buf);
  return 0;
}

// Writes to its standard output and error in turn, then ends with status 3.
int exit3_door() {
  zv::init();
  zv::send("bye\r");
  std::printf("out 1\n");
  std::fflush(stdout);
  std::fprintf(stderr, "err 2\n");
  std::printf("out 3 unfinished");
  std::fflush(stdout);
  return 3;
}

// Crashes after its first text.
int segv_door() {
  zv::init();
  zv::send("crashing\r");
  zv::waitforempty(zv::who);
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  return 0;
}

// Two hot-key prompts, then typed lines shown byte by byte until "quit".
int keys_door() {
  zv::init();
  int k = zv::one_key("YN", "Play (y/n)? ", "Y");
  zv::qprintf("\rkey %d hotkeys %d\r", k, zv::myuser->hotkeys);
  k = zv::one_key("YN", "Again (y/n)? ", "N");
  zv::qprintf("\rkey %d\r", k);
  char buf[300];
  for (;;) {
    zv::send("Line? ");
    const int n = zv::qgets(buf, sizeof buf);
    std::string hex;
    for (int i = 0; i < n; ++i) {
      char h[4];
      std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(buf[i]));
      hex += h;
    }
    zv::qprintf("\rgot [%s] hex %s\r", buf, hex.c_str());
    if (std::strcmp(buf, "quit") == 0) return 0;
  }
}

// What a door reads of its caller and host: account fields, the line's
// state, and a file under the host's data_path. On line 1 it also logs the
// caller of line 0 off, and names a line the host does not have.
int account_door() {
  zv::init();
  const zv::acct_rec& a = *zv::myacct;
  zv::qprintf("real [%s] num [%s] level %d credits %d left %d\r", a.realname, a.acctnum, a.priv_level, a.credits,
              zv::myuser->time_left_today);
  zv::qprintf("born %d-%d-%d logged %d\r", static_cast<int>(a.birthday.year), static_cast<int>(a.birthday.month),
              static_cast<int>(a.birthday.day), a.log_time);
  zv::qprintf("data [%s] work [%s] sysop [%s] msgscan %d\r", zv::cfg->data_path, zv::cfg->work_file_path,
              zv::cfg->sysop, a.lastmsgscan[3]);
  std::string path = std::string(zv::cfg->data_path) + "motd.txt";
  std::ifstream motd(path);
  std::string first;
  std::getline(motd, first);
  zv::qprintf("motd [%s]\r", first.c_str());
  zv::send("box \xc9\xcd\xbb \x1b[1mbold\x1b[0m\r");
  zv::waitforempty(zv::who);
  if (zv::who == 0 && zv::numlines > 1) {
    // Shown all: line 1 may log this caller off now; the hang-up ends the
    // door (243) while it waits for input.
    zv::set_tcb_name("shown");
    char b[8];
    zv::qgets(b, sizeof b);
  }
  if (zv::who == 1) {
    // Logging line 0 off before its door has shown everything would cut
    // its transcript short: wait (bounded) for its word.
    for (int i = 0; i < 150 && std::strcmp(zv::user[0].doors_id, "shown") != 0; ++i) zv::relinq();
    zv::bbs_logoff(0);
    zv::bbs_logoff(9);
    zv::waitforempty(zv::who);
  }
  return 0;
}

// Sixty numbered lines in one text, then a question; the answer shows the
// pools' free counts, which are full again once every block came back.
int sixty_door() {
  zv::init();
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r";
  zv::send(text.c_str());
  zv::send("Done? ");
  char buf[80];
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\rend [%s] free %d %d\r", buf, zv::shm->free_m_cnt, zv::shm->free_b_cnt);
  return 0;
}

// Sixty numbered lines in one text, and the end.
int sixty_exit_door() {
  zv::init();
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r";
  zv::send(text.c_str());
  return 0;
}

// Clears the screen, then waits for a line and ends with status 3.
int clear_door() {
  zv::init();
  zv::send("\x1b[2J\x1b[HCleared. Name? ");
  char buf[80];
  zv::qgets(buf, sizeof buf);
  zv::qprintf("\rbye %s\r", buf);
  zv::waitforempty(zv::who);
  return 3;
}

struct DoorHook {
  DoorHook() {
    const char* door = std::getenv("ZV_REFHOST_TEST_DOOR");
    if (door == nullptr) return;
    const struct {
      const char* name;
      int (*run)();
    } doors[] = {{"paging", paging_door}, {"exit3", exit3_door},     {"segv", segv_door},
                 {"keys", keys_door},     {"account", account_door}, {"sixty", sixty_door},
                 {"clear", clear_door},   {"sixty-exit", sixty_exit_door}};
    for (const auto& d : doors)
      if (std::strcmp(door, d.name) == 0) _exit(d.run());
    _exit(test_door());
  }
} door_hook;

// ---- Helpers ----

using zvtest::bin_dir;
using zvtest::read_text;
using zvtest::write_text;

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

using zvtest::GameDir;

struct Result {
  int status = -1;  // exit status, 128 + signal, CHILD_TIMED_OUT when it had to be killed
  std::string out, err, log;
};

// Runs argv (argv[0] a path) with extra environment `env`, for at most
// limit_s seconds; `during` is called every 20 ms while it runs. The host's
// log is read from `g` afterwards.
Result run(const GameDir& g, const std::vector<std::string>& argv, int limit_s,
           const std::function<void(pid_t)>& during = {}, const std::vector<std::string>& env = {}) {
  zvtest::RunOptions options;
  options.limit_ms = limit_s * 1000;
  options.during = during;
  options.env = env;
  const zvtest::Captured c = zvtest::run_program(argv, options);
  if (c.timed_out()) ADD_FAILURE() << argv[0] << " did not end within " << limit_s << " s";
  Result r;
  r.status = c.status;
  r.out = c.out;
  r.err = c.err;
  r.log = read_text(g.path("host.log"));
  return r;
}

// zv-host with config and script texts, the loader as the door.
Result host_session(const GameDir& g, const std::string& config, const std::string& script, int limit_s = 60,
                    const std::function<void(pid_t)>& during = {}) {
  write_text(g.path("host.conf"), config);
  write_text(g.path("session.script"), script);
  const std::string bin = bin_dir();
  return run(g,
             {bin + "/zv-host", "-t", std::to_string(limit_s - 10), "-c", g.path("host.conf"), "-s",
              g.path("session.script"), "-o", g.dir, "-l", g.path("host.log"), "--", bin + "/loadtavr", g.dir},
             limit_s, during);
}

std::string lines_config(int n, const std::string& extra = "") {
  std::string c = "lines = " + std::to_string(n) + "\nhangup_grace = 2\n";
  for (int i = 0; i < n; ++i)
    c += "[line " + std::to_string(i) + "]\nname = Caller" + std::to_string(i) + "\nlinefeeds = y\n" + extra;
  return c;
}

bool segment_gone() { return shmget(zv::SEGMENT_KEY, 0, 0) == -1 && semget(zv::SEMSET_KEY, 0, 0) == -1; }

class RefHost : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
  GameDir g;
};

// ---- Sessions ----

// The scripted session of make demo, run through the demo script itself.
TEST_F(RefHost, DemoSessionOfTwoCallersWhoBothPlay) {
  const std::string src = ZV_SOURCE_DIR;
  const Result r = run(g, {"/bin/sh", src + "/tools/demo.sh", bin_dir() + "/.."}, 90, {},
                       {"ZV_DEMO_SNAPSHOTS=" + g.path("snaps")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count(r.out, "T A V R I N E"), 2u) << r.out;
  EXPECT_EQ(count(r.out, "Do you want to play Tavrine (y/n)?"), 2u);
  EXPECT_NE(r.out.find("Bob says: Hi Alice."), std::string::npos);
  EXPECT_NE(r.out.find("Alice says: Hello Bob!"), std::string::npos);
  EXPECT_EQ(count(r.out, "Thank you for playing Tavrine!"), 2u);
  EXPECT_NE(r.out.find("==== host log ===="), std::string::npos);
  EXPECT_EQ(count(r.out, "tavrine: server"), 2u) << "one start and one end of one server";
  EXPECT_NE(r.out.find("session over: every expectation met"), std::string::npos);
  EXPECT_NE(r.out.find("\u2554"), std::string::npos) << "the title's CP437 box reaches the caller as UTF-8";
  EXPECT_NE(r.out.find("ZV_DEMO_LISTEN=2323 make demo, then telnet localhost 2323"), std::string::npos)
      << "the demo says how to try the game over telnet";
  // The callers' screens are saved, and the demo says where.
  for (const char* page : {"line0-title", "line0-tavern", "line0-end", "line1-title", "line1-end"}) {
    const std::string html = g.path("snaps/") + page + ".html";
    EXPECT_NE(r.out.find(html + "\n"), std::string::npos) << page << " is not named in:\n" << r.out;
    EXPECT_TRUE(fs::exists(html)) << html;
  }
  const std::string title = read_text(g.path("snaps/line1-title.txt"));
  EXPECT_EQ(title.rfind("\u2554\u2550", 0), 0u) << "the box in the top left corner:\n" << title;
  EXPECT_NE(title.find("\n\u2551               T A V R I N E"), std::string::npos) << title;
}

TEST_F(RefHost, EightCallersEnterTheGameAtOnce) {
  std::string script;
  for (int i = 0; i < 8; ++i)
    script += "[line " + std::to_string(i) +
              "]\nexpect 30 (y/n)?\nsend y\nexpect 30 Welcome to the Tavern of Tavrine\npause 3000\nsend quit\n"
              "expect 30 Thank you for playing Tavrine!\nexit 30\n";
  const Result r = host_session(g, lines_config(8), script, 90);
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_EQ(count(r.log, "tavrine: server"), 2u) << r.log;  // one start, one end
  EXPECT_EQ(count(r.log, "joins, loader"), 8u) << r.log;
  // All eight were in the game together: every join comes before the first leave.
  EXPECT_LT(r.log.rfind("joins"), r.log.find("leaves")) << r.log;
  EXPECT_EQ(count(r.log, "ended, status 0"), 8u) << r.log;
  for (int i = 0; i < 8; ++i) {
    const std::string t = read_text(g.path("line" + std::to_string(i) + ".txt"));
    EXPECT_EQ(count(t, "Thank you for playing Tavrine!"), 1u) << "line " << i << ":\n" << t;
  }
  EXPECT_TRUE(segment_gone());
}

TEST_F(RefHost, CallerHangsUpInsideTheGame) {
  const Result r = host_session(g, lines_config(2),
                                "[line 0]\nexpect 30 (y/n)?\nsend y\nexpect 30 Caller1 (line 1)\nhangup\nexit 20\n"
                                "[line 1]\nexpect 30 (y/n)?\nsend y\nexpect 30 Welcome\n"
                                "expect 30 Caller0 (line 0) leaves the tavern.\nsend q\nexpect 30 Thank you\nexit 20\n");
  ASSERT_EQ(r.status, 0) << r.log;
  // The server took the hang-up off the line's input queue, let go of the
  // line and woke its loader, which ended by itself (no SIGHUP needed).
  EXPECT_NE(r.log.find("tavrine: line 0 leaves (hung up), waking loader"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("SIGHUP"), std::string::npos) << r.log;
  EXPECT_EQ(count(r.log, "ended, status 0"), 2u) << r.log;
  // A caller who hung up sees nothing more: no thanks on line 0.
  EXPECT_EQ(read_text(g.path("line0.txt")).find("Thank you"), std::string::npos);
}

// The server dies while two callers are in the game. Their loaders sleep on
// (nobody will wake them); the callers hang up, the host posts 243, and as
// no door ends within the grace time it sends SIGHUP, which ends them. The
// lines are freed.
TEST_F(RefHost, GameServerKilledWhileCallersAreInIt) {
  int server = 0;
  bool killed = false;
  const Result r = host_session(
      g, lines_config(2),
      "[line 0]\nexpect 30 (y/n)?\nsend y\nexpect 30 Welcome\npause 1500\nsend look\npause 500\n"
      "hangup\nexit 20 SIGHUP\n"
      "[line 1]\nexpect 30 (y/n)?\nsend y\nexpect 30 Welcome\npause 1500\nhangup\nexit 20 SIGHUP\n",
      60, [&](pid_t) {
        if (killed) return;
        const std::string log = read_text(g.path("host.log"));
        std::smatch m;
        if (count(log, "joins") == 2 && std::regex_search(log, m, std::regex("server (\\d+) starts"))) {
          server = std::stoi(m[1]);
          killed = kill(server, SIGKILL) == 0;
        }
      });
  ASSERT_TRUE(killed) << r.log;
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(count(r.log, "still running after the hang-up: SIGHUP"), 2u) << r.log;
  EXPECT_EQ(count(r.log, "killed by signal 1 (SIGHUP)"), 2u) << r.log;
  EXPECT_EQ(r.log.find("SIGKILL"), std::string::npos) << r.log;
  EXPECT_EQ(read_text(g.path("line0.txt")).find("You say: look"), std::string::npos);
  EXPECT_TRUE(segment_gone());
}

// Runs zv-host with `door` of this program as the door, the config and the
// script given, and `extra` options before the door.
Result door_session(const GameDir& g, const std::string& door, const std::string& config, const std::string& script,
                    const std::vector<std::string>& extra = {}) {
  write_text(g.path("host.conf"), config);
  write_text(g.path("session.script"), script);
  std::vector<std::string> argv = {bin_dir() + "/zv-host", "-t", "30",          "-c", g.path("host.conf"),
                                   "-s",                    g.path("session.script"), "-l", g.path("host.log")};
  if (std::find(extra.begin(), extra.end(), "-o") == extra.end()) {
    argv.push_back("-o");
    argv.push_back(g.dir);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("--");
  argv.push_back(bin_dir() + "/ipc_refhost");
  return run(g, argv, 45, {}, {"ZV_REFHOST_TEST_DOOR=" + door});
}

constexpr char kMore[] = "[more: Enter, N nonstop, S stop]";

TEST_F(RefHost, PageEndsWithMorePromptAndWaitsForAKey) {
  // Ten rows on pages of four (three rows and the prompt): three prompts.
  const Result r = door_session(g, "paging", lines_config(1, "pagelen = 4\n"),
                                     "[line 0]\nexpect 20 [more\npause 300\nkey x\nexpect 20 [more\nkey \\r\n"
                                     "expect 20 [more\nkey q\nexpect 20 Question?\nsend yes\nexpect 20 answer yes\n"
                                     "exit 20\n");
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  const std::string t = read_text(g.path("line0.txt"));
  EXPECT_EQ(count(t, kMore), 3u) << t;
  // Each prompt sits between two pages: the rest waited for the key.
  size_t at = 0;
  for (const char* row : {"row 3\n", kMore, "row 4\n", "row 6\n", kMore, "row 7\n", "row 9\n", kMore,
                          "row 10\n", "Question? yes"}) {
    const size_t next = t.find(row, at);
    ASSERT_NE(next, std::string::npos) << row << " after offset " << at << " in:\n" << t;
    at = next;
  }
  // The keys went to the prompts, not to the door.
  EXPECT_EQ(t.find('x'), std::string::npos) << t;
  EXPECT_EQ(t.find("answer q"), std::string::npos) << t;
  EXPECT_NE(r.log.find("ended, status 0"), std::string::npos) << r.log;
}

TEST_F(RefHost, EchoModesLogWakeUpsDrainAndLogOff) {
  const Result r = door_session(
      g, "modes", lines_config(1),
      "[line 0]\nexpect 10 Password:\nsend secret\nexpect 10 got secret\nexpect 10 Name:\nsend bob\n"
      "expect 10 hello bob\nexpect 10 PIN:\nsend 1234\nexpect 10 pin 1234\nexpect 10 woken\n"
      "expect 10 drained\nexit 10\n");
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string t = read_text(g.path("line0.txt"));
  EXPECT_NE(t.find("Password: \ngot secret"), std::string::npos) << "echo off hides the typing:\n" << t;
  EXPECT_NE(t.find("Name: bob\n"), std::string::npos) << t;
  EXPECT_NE(t.find("PIN: ****\n"), std::string::npos) << t;
  EXPECT_NE(t.find("woken"), std::string::npos);
  EXPECT_EQ(t.find("not woken"), std::string::npos);
  EXPECT_EQ(t.find("still here"), std::string::npos) << "log-off ends the door through 243";
  EXPECT_NE(r.log.find("line 0: door log line"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("line 0: echo off"), std::string::npos);
  EXPECT_NE(r.log.find("line 0: echo stars"), std::string::npos);
  EXPECT_NE(r.log.find("wake-up of process 0 refused"), std::string::npos);
  EXPECT_NE(r.log.find("line 0: log-off asked"), std::string::npos);
  EXPECT_NE(r.log.find("ended, status 0"), std::string::npos);
}

TEST_F(RefHost, RefusesAnExistingSegmentUnlessToldToReuseIt) {
  const int id = shmget(zv::SEGMENT_KEY, zv::SEGMENT_SIZE, IPC_CREAT | 0660);
  ASSERT_NE(id, -1);
  const std::string script = "[line 0]\nexpect 20 (y/n)?\nsend n\nexpect 20 Thank you\nexit 20\n";
  Result r = host_session(g, lines_config(1), script);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  EXPECT_NE(shmget(zv::SEGMENT_KEY, 0, 0), -1) << "a refused start leaves the segment alone";
  write_text(g.path("session.script"), script);
  const std::string bin = bin_dir();
  r = run(g,
          {bin + "/zv-host", "--reuse", "-c", g.path("host.conf"), "-s", g.path("session.script"), "-o", g.dir, "-l",
           g.path("host.log"), "--", bin + "/loadtavr", g.dir},
          40);
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_TRUE(segment_gone());
}

TEST_F(RefHost, SigtermEndsTheSessionAndRemovesSegmentAndSemaphores) {
  bool sent = false;
  const Result r = host_session(g, lines_config(1), "[line 0]\nexpect 50 a text that never comes\n", 40,
                                [&](pid_t pid) {
                                  if (!sent && read_text(g.path("host.log")).find("caller") != std::string::npos &&
                                      shmget(zv::SEGMENT_KEY, 0, 0) != -1) {
                                    usleep(300000);
                                    sent = kill(pid, SIGTERM) == 0;
                                  }
                                });
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("host: stopped by signal 15 (SIGTERM)"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("every expectation met"), std::string::npos) << r.log;
  EXPECT_NE(r.err.find("zv-host: stopped by signal 15 (SIGTERM) before the session's end"), std::string::npos) << r.err;
  EXPECT_TRUE(segment_gone());
}

// ---- The test bench's verdict ----

// How a session ends for doors that end badly, scripts that cannot be met
// and doors that never start: the exit status and the one line on standard
// error that says where, what was expected and what happened.
TEST_F(RefHost, EveryUnmetExpectationIsOneLineOnStandardErrorAndExitStatusSaysSo) {
  const std::string sc = g.path("session.script");
  const struct {
    const char* name;
    const char* door;
    std::string script;
    std::vector<std::string> argv_door;  // instead of this program's door
    int status;
    std::string err_line;  // a whole line of standard error ("" : none at all)
  } cases[] = {
      {"exit status 3", "exit3", "[line 0]\nexpect 10 bye\n", {}, 1,
       sc + ":1: line 0: expected the door to end with status 0; it ended with status 3"},
      {"exit status 3, named by the script", "exit3", "[line 0]\nexpect 10 bye\nexit 10 3\n", {}, 0, ""},
      {"wrong status named", "exit3", "[line 0]\nexpect 10 bye\nexit 10 SIGSEGV\n", {}, 1,
       sc + ":3: line 0: expected the door to end with signal 11 (SIGSEGV); it ended with status 3"},
      {"killed by SIGSEGV", "segv", "[line 0]\nexpect 10 crashing\nexit 10\n", {}, 1,
       sc + ":3: line 0: expected the door to end with status 0; it was killed by signal 11 (SIGSEGV)"},
      // The door is gone and its output all shown: the expectation fails at
      // once, not after its ten minutes (the session's limit is 30 s).
      {"text after a crash", "segv", "[line 0]\nexpect 10 crashing\nexpect 600 never shown\nexit 10 SIGSEGV\n", {}, 1,
       sc + ":3: line 0: expected \"never shown\"; the door ended (signal 11 (SIGSEGV)) without showing it; the "
            "caller last saw \"crashing\""},
      {"text that does not come", "keys", "[line 0]\nexpect 1 Bonjour\n", {}, 1,
       sc + ":2: line 0: expected \"Bonjour\" within 1 s; it did not come; the caller last saw \"Play (y/n)?\""},
      {"door never starts", "keys", "[line 0]\nexpect 10 bye\n", {"/nonexistent/door"}, 2,
       "zv-host: line 0: cannot start the door: cannot run /nonexistent/door: No such file or directory"},
      {"script without callers", "keys", "# nothing here\n", {}, 2,
       "zv-host: " + sc + " names no [line N]: no caller would come, and nothing be checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(g.path("host.log"), "");
    std::vector<std::string> argv;
    Result r;
    if (c.argv_door.empty()) {
      r = door_session(g, c.door, lines_config(1), c.script);
    } else {
      write_text(g.path("host.conf"), lines_config(1));
      write_text(sc, c.script);
      argv = {bin_dir() + "/zv-host", "-t", "30", "-c", g.path("host.conf"), "-s", sc, "-o", g.dir, "-l",
              g.path("host.log"), "--"};
      argv.insert(argv.end(), c.argv_door.begin(), c.argv_door.end());
      r = run(g, argv, 45);
    }
    EXPECT_EQ(r.status, c.status) << r.err << r.log;
    if (c.err_line.empty()) {
      EXPECT_EQ(r.err, "") << r.log;
      EXPECT_NE(r.log.find("session over: every expectation met"), std::string::npos) << r.log;
    } else {
      EXPECT_NE(("\n" + r.err).find("\n" + c.err_line + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.log.find("every expectation met"), std::string::npos) << r.log;
      // Logged too, once a session began (a script that runs nothing begins none).
      if (c.status == 1 || !c.argv_door.empty()) {
        EXPECT_NE(r.log.find(c.err_line.substr(c.err_line.find(": ") + 2)), std::string::npos) << r.log;
      }
    }
    EXPECT_TRUE(segment_gone());
  }
}

TEST_F(RefHost, DoorEndsAndOutputAreLoggedWithWallClockStampsInOrder) {
  Result r = door_session(g, "exit3", lines_config(1), "[line 0]\nexpect 10 bye\nexit 10 3\n");
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  r = door_session(g, "segv", lines_config(1), "[line 0]\nexpect 10 crashing\nexit 10 SIGSEGV\n");
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  // Both sessions are in the log (-l appends), every line stamped.
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (host|line \d+): .*)");
  std::istringstream lines(r.log);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    ++n;
    EXPECT_TRUE(std::regex_match(l, stamped)) << l;
  }
  EXPECT_GT(n, 6);
  EXPECT_EQ(count(r.log, "host: session begins"), 2u) << r.log;
  // The door's standard output and error, tagged with the line, in the
  // order written, before its end; an unfinished last line too.
  size_t at = 0;
  for (const char* e : {"line 0: door: out 1\n", "line 0: door: err 2\n", "line 0: door: out 3 unfinished\n",
                        "ended, status 3\n", "killed by signal 11 (SIGSEGV)\n"}) {
    const size_t next = r.log.find(e, at);
    ASSERT_NE(next, std::string::npos) << e << " after offset " << at << " in:\n" << r.log;
    at = next;
  }
}

TEST_F(RefHost, TranscriptDirectoryIsMadeAndATranscriptThatCannotBeWrittenFails) {
  const std::string script = "[line 0]\nexpect 10 bye\nexit 10 3\n";
  const std::string deep = g.path("out/a/b");
  Result r = door_session(g, "exit3", lines_config(1), script, {"-o", deep});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_text(deep + "/line0.txt").find("bye"), std::string::npos);

  // line0.txt is a directory there: the transcript cannot be written.
  fs::create_directories(g.path("blocked/line0.txt"));
  write_text(g.path("host.log"), "");
  r = door_session(g, "exit3", lines_config(1), script, {"-o", g.path("blocked")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zv-host: line 0: cannot write the transcript " + g.path("blocked") +
                       "/line0.txt: Is a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.log.find("every expectation met"), std::string::npos) << r.log;
}

// ---- Hot keys and clean input ----

TEST_F(RefHost, HotKeysGoAtOnceAndTypedLinesCarryNoControlCharacters) {
  const Result r = door_session(
      g, "keys", lines_config(1),
      "[line 0]\n"
      "expect 10 Play (y/n)?\n"
      "key y\n"  // no Enter: the door takes the key at once
      "expect 10 key 89 hotkeys 0\n"
      "expect 10 Again (y/n)?\n"
      "key \\r\n"  // Enter alone: the prompt's default
      "expect 10 key 78\n"
      "expect 10 Line?\n"
      // Control characters, a cursor key's sequence and an Alt-key are
      // dropped; backspace and delete edit, also a two-byte character.
      "key ab\\x01c\\e[A\\eOB\\tx\\x7f\\x08d\\xc3\\xa9\\x7f\\exe\\x00\n"
      "key \\r\\n\n"  // CR LF is one Enter
      "expect 10 got [abde] hex 61626465\n"
      "expect 10 Line?\n"
      "send y\n"  // in line mode a key waits for Enter
      "expect 10 got [y] hex 79\n"
      "send quit\n"
      "exit 10\n");
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  const std::string t = read_text(g.path("line0.txt"));
  EXPECT_NE(t.find("Play (y/n)? y\nkey 89"), std::string::npos) << "the hot key is echoed without a line end:\n" << t;
  EXPECT_NE(t.find("Again (y/n)? \nkey 78"), std::string::npos) << t;
  EXPECT_EQ(count(t, "got ["), 3u) << "no stray empty input after a hot key:\n" << t;
}

// ---- Settings ----

TEST_F(RefHost, DoorReadsTheConfiguredCallerAndHostSettings) {
  const std::string data = g.path("data");
  fs::create_directory(data);
  write_text(data + "/motd.txt", "Welcome to the test board\nsecond line\n");
  const std::string config = "lines = 2\n"
                             "data_path = " + data + "\n"  // the final "/" is added
                             "cfg.sysop = Grace\n"
                             "[line 0]\n"
                             "name = Alice\n"
                             "realname = Alice Liddell\n"
                             "acctnum = 42\n"
                             "priv_level = 55\n"
                             "credits = 7\n"
                             "user.time_left_today = 12\n"
                             "birthday = 1852-05-04\n"
                             "log_time = 86400\n"
                             "lastmsgscan[3] = 9\n"
                             "[line 1]\n"
                             "name = Bob\n"
                             "ansi = 0\n";
  const Result r = door_session(g, "account", config,
                                "[line 0]\nexpect 10 motd\nexit 10\n[line 1]\nexpect 10 motd\nexit 10\n");
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  const std::string alice = read_text(g.path("line0.txt"));
  EXPECT_NE(alice.find("real [Alice Liddell] num [42] level 55 credits 7 left 12\nborn 1852-5-4 logged 86400"),
            std::string::npos)
      << alice;
  EXPECT_NE(alice.find("data [" + data + "/] work [./] sysop [Grace] msgscan 9"), std::string::npos) << alice;
  EXPECT_NE(alice.find("motd [Welcome to the test board]"), std::string::npos) << alice;
  // Defaults: the real name follows the name, numbers make a plain caller.
  const std::string bob = read_text(g.path("line1.txt"));
  EXPECT_NE(bob.find("real [Bob] num [2] level 10 credits 100 left 60"), std::string::npos) << bob;
  // CP437 as UTF-8 by default for the ANSI caller; bytes as they are (and no
  // escape sequences) for the other.
  EXPECT_NE(read_text(g.path("line0.ans")).find("box \u2554\u2550\u2557 \x1b[1mbold"), std::string::npos);
  EXPECT_NE(read_text(g.path("line1.ans")).find("box \xc9\xcd\xbb bold"), std::string::npos);
  // A door's request about another line is logged under that line; one
  // about a line the host does not have, under the host.
  EXPECT_NE(r.log.find("line 0: log-off asked"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("host: request 205 names line 9"), std::string::npos) << r.log;
}

TEST_F(RefHost, Cp437TranslationCanBeTurnedOff) {
  const Result r = door_session(g, "account", lines_config(1, "cp437 = 0\n"), "[line 0]\nexpect 10 motd\nexit 10\n");
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  EXPECT_NE(read_text(g.path("line0.ans")).find("box \xc9\xcd\xbb \x1b[1mbold"), std::string::npos);
}

// ---- Paging ----

// Sixty lines in one text on pages of 24 (23 lines and the prompt).
TEST_F(RefHost, MorePromptContinuesGoesNonStopOrStops) {
  const std::string config = lines_config(1, "pagelen = 24\n");
  const std::string head = "[line 0]\nexpect 10 line 23\nexpect 10 [more\n";
  {
    SCOPED_TRACE("continue");
    const Result r = door_session(g, "sixty", config,
                                  head + "key \\r\nexpect 10 line 46\nexpect 10 [more\nkey c\nexpect 10 Done?\n"
                                         "send ok\nexpect 10 end [ok]\nexit 10\n");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    const std::string t = read_text(g.path("line0.txt"));
    EXPECT_EQ(count(t, kMore), 2u) << t;
    EXPECT_NE(t.find("line 60\nDone? "), std::string::npos) << t;
    // The prompt is erased after the answer.
    EXPECT_EQ(count(read_text(g.path("line0.ans")), std::string(kMore) + "\r\x1b[K"), 2u);
  }
  {
    SCOPED_TRACE("non-stop");
    const Result r = door_session(g, "sixty", config,
                                  head + "key n\nexpect 10 Done?\nsend ok\nexpect 10 end [ok]\nexit 10\n");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    const std::string t = read_text(g.path("line0.txt"));
    EXPECT_EQ(count(t, kMore), 1u) << t;
    EXPECT_NE(t.find("line 60\nDone? ok"), std::string::npos) << t;
  }
  {
    SCOPED_TRACE("stop");
    const Result r = door_session(g, "sixty", config,
                                  head + "pause 300\nkey s\nsend ok\nexpect 10 end [ok] free 512 512\nexit 10\n");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    const std::string t = read_text(g.path("line0.txt"));
    EXPECT_EQ(count(t, kMore), 1u) << t;
    EXPECT_EQ(t.find("line 24"), std::string::npos) << "the rest of the output is dropped:\n" << t;
    EXPECT_EQ(t.find("Done?"), std::string::npos) << t;
    EXPECT_NE(r.log.find("output stopped by the caller: "), std::string::npos) << r.log;
  }
}

// A door that ends right after its long text is still paged: the session
// waits for the caller's answers.
TEST_F(RefHost, OutputOfAnEndedDoorIsStillPaged) {
  const Result r = door_session(g, "sixty-exit", lines_config(1, "pagelen = 24\n"),
                                "[line 0]\nexpect 10 [more\npause 500\nkey \\r\nexpect 10 [more\nkey \\r\n"
                                "expect 10 line 60\nexit 10\n");
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  const std::string t = read_text(g.path("line0.txt"));
  EXPECT_EQ(count(t, kMore), 2u) << t;
  EXPECT_LT(r.log.find("ended, status 0"), r.log.find("session over")) << r.log;
}

// ---- Interactive mode through a pseudo-terminal ----

struct PtyRun {
  int master = -1;
  pid_t pid = -1;
  std::string seen;
  bool read_until(const std::string& text, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      char buf[1024];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      else usleep(10000);
    }
    return true;
  }
  int wait(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      char buf[1024];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      const int status = zvtest::try_wait_child(pid);
      if (status != zvtest::CHILD_RUNNING) return status;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    zvtest::wait_child(pid);
    return -1;
  }
};

// zv-host on a pseudo-terminal of the test's, with the loader as the door
// (or this program's door `door`).
PtyRun start_interactive(const GameDir& g, const std::string& door = "") {
  write_text(g.path("host.conf"), lines_config(1, "cp437 = 1\n"));
  PtyRun p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(p.master);
  unlockpt(p.master);
  const std::string slave = ptsname(p.master);
  fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  const std::string bin = bin_dir();
  std::vector<std::string> argv = {bin + "/zv-host", "-c", g.path("host.conf"), "-l", g.path("host.log"), "--"};
  if (door.empty()) {
    argv.push_back(bin + "/loadtavr");
    argv.push_back(g.dir);
  } else {
    argv.push_back(bin + "/ipc_refhost");
  }
  const std::string env = "ZV_REFHOST_TEST_DOOR=" + door;
  p.pid = zvtest::fork_child([&] {
    if (!door.empty()) putenv(const_cast<char*>(env.c_str()));
    if (!zvtest::take_terminal(slave, p.master)) return 126;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return 127;
  });
  return p;
}

bool cooked(int master) {
  termios t{};
  return tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST_F(RefHost, InteractiveCallerDeclinesAndTheTerminalIsRestored) {
  PtyRun p = start_interactive(g);
  ASSERT_TRUE(p.read_until("Do you want to play Tavrine (y/n)?", 20000)) << p.seen;
  EXPECT_FALSE(cooked(p.master)) << "the caller's terminal is in raw mode during the session";
  EXPECT_NE(p.seen.find("\u2550"), std::string::npos) << "CP437 box lines as UTF-8";
  ASSERT_EQ(write(p.master, "n\r", 2), 2);
  EXPECT_TRUE(p.read_until("Thank you for playing Tavrine!", 20000)) << p.seen;
  EXPECT_EQ(p.wait(20000), 0) << p.seen;
  EXPECT_NE(p.seen.find("(y/n)? \x1b[0mn\r\n"), std::string::npos) << "typing echoed";
  EXPECT_TRUE(cooked(p.master)) << "terminal mode put back";
  EXPECT_TRUE(segment_gone());
  close(p.master);
}

TEST_F(RefHost, InteractiveHangUpKeyEndsTheDoorAndRestoresTheTerminal) {
  PtyRun p = start_interactive(g);
  ASSERT_TRUE(p.read_until("(y/n)?", 20000)) << p.seen;
  ASSERT_EQ(write(p.master, "\x1d", 1), 1);
  EXPECT_EQ(p.wait(20000), 0) << p.seen;
  EXPECT_EQ(p.seen.find("Thank you"), std::string::npos);
  EXPECT_TRUE(cooked(p.master));
  const std::string log = read_text(g.path("host.log"));
  EXPECT_NE(log.find("hang-up (Ctrl-])"), std::string::npos) << log;
  EXPECT_NE(log.find("ended, status 0"), std::string::npos) << log;
  EXPECT_NE(log.find("host: session over\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("every expectation met"), std::string::npos) << "an interactive session checks nothing:\n" << log;
  close(p.master);
}

// The hint comes back when the door clears the screen; a door that ends
// with status 3 fails the session, and nothing claims expectations met.
TEST_F(RefHost, InteractiveHintAfterAClearScreenAndAFailedDoorEndIsReported) {
  PtyRun p = start_interactive(g, "clear");
  ASSERT_TRUE(p.read_until("Name? ", 20000)) << p.seen;
  const size_t clear = p.seen.find("\x1b[2J");
  ASSERT_NE(clear, std::string::npos) << p.seen;
  EXPECT_NE(p.seen.find("Ctrl-] hangs up", clear), std::string::npos) << "hint shown again after the clear:\n" << p.seen;
  ASSERT_EQ(write(p.master, "Ann\r", 4), 4);
  EXPECT_TRUE(p.read_until("bye Ann", 20000)) << p.seen;
  EXPECT_EQ(p.wait(20000), 1) << p.seen;
  EXPECT_NE(p.seen.find("zv-host: line 0: expected the door to end with status 0; it ended with status 3"),
            std::string::npos)
      << p.seen;
  EXPECT_TRUE(cooked(p.master));
  const std::string log = read_text(g.path("host.log"));
  EXPECT_EQ(log.find("every expectation met"), std::string::npos) << log;
  EXPECT_NE(log.find("host: session over: 1 unmet expectation"), std::string::npos) << log;
  close(p.master);
}

}  // namespace
