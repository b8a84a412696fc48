// Callers over the network: zv-host --listen with real telnet clients.
//
// zv-host runs as a child process in the test's private IPC namespace and
// listens on a port of the loopback address that the system picks (read
// from its log). Callers are Debian's telnet client on a pseudo-terminal of
// a chosen size, and a small client below that speaks the protocol byte by
// byte, so that each test says exactly what goes over the wire.
//
// This program doubles as a door: started with ZV_TELNET_TEST_DOOR in its
// environment it runs the door below instead of its tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zivevuva/abuf.h>
#include "child.h"
#include "game_dir.h"
#include "ipc_namespace.h"
#include "run_tool.h"
#include "temp_dir.h"
#include <zivevuva/zivevuva.h>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// ---- The test door ----

// Says what the host told it about the caller's terminal, then serves
// commands until "quit": "size" says it again, "words" sends 40 words in
// one text, "chars" sends CP437 shades and a box corner, "spam" sends
// lines until the caller is hung up.
void say_terminal() {
  zv::qprintf("\rwidth %u pagelen %d ansi %d name %s\r", zv::myacct->linlen, zv::myuser->u_pagelen,
              zv::myuser->u_ansi, zv::myacct->acctname);
}

int test_door() {
  zv::init();
  say_terminal();
  char buf[100];
  for (;;) {
    zv::send("> ");
    zv::qgets(buf, sizeof buf);
    const std::string cmd = buf;
    if (cmd == "quit") break;
    if (cmd == "size") say_terminal();
    if (cmd == "words") {
      std::string text = "\r";
      for (int i = 1; i <= 40; ++i) text += "word" + std::to_string(100 + i) + " ";
      zv::send((text + "\r").c_str());
    }
    if (cmd == "chars") zv::send("chars[\xb0\xb1\xb2\xc9]\r");
    if (cmd == "spam")  // until the host's hang-up (looked for without waiting)
      for (int i = 0;; ++i) {
        zv::qprintf("spam line %d of a door that never stops talking\r", i);
        if (zv::mdbrec* m = zv::recvmsg(zv::inq)) {
          const bool gone = m->command == zv::MSG_GONE;
          zv::release_mdb(m);
          if (gone) zv::end_task();
        }
      }
    if (cmd != "size" && cmd != "words" && cmd != "chars") zv::qprintf("you said %s\r", buf);
  }
  zv::send("bye\r");
  return 0;
}

struct DoorHook {
  DoorHook() {
    if (std::getenv("ZV_TELNET_TEST_DOOR") != nullptr) _exit(test_door());
  }
} door_hook;

// ---- Helpers ----

using zvtest::bin_dir;
using zvtest::read_text;
using zvtest::write_text;

int ms_since(clock_type::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Waits up to `ms` for pred(), looking every 20 ms.
template <typename F>
bool eventually(F pred, int ms) {
  const auto t0 = clock_type::now();
  while (!pred()) {
    if (ms_since(t0) > ms) return false;
    usleep(20000);
  }
  return true;
}

// The longest run of visible characters between line ends in `text`:
// escape sequences removed, UTF-8 characters counted once.
size_t widest_line(const std::string& text) {
  size_t widest = 0, col = 0;
  int esc = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (esc == 1) {
      esc = c == '[' ? 2 : 0;
      continue;
    }
    if (esc == 2) {
      if (c >= 0x40 && c <= 0x7e) esc = 0;
      continue;
    }
    if (c == 0x1b) esc = 1;
    else if (c == '\r' || c == '\n') col = 0;
    else if (c >= 0x20 && (c & 0xc0) != 0x80) widest = std::max(widest, ++col);
  }
  return widest;
}

// ---- zv-host listening ----

class NetHost {
 public:
  NetHost() = default;
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;
  ~NetHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      zvtest::wait_child(pid_, 5000);
    }
  }

  // Starts zv-host with `config` and `door` (this program's test door when
  // empty), extra arguments before "--"; waits until it listens.
  bool start(const std::string& config, std::vector<std::string> door = {}, std::vector<std::string> extra = {}) {
    write_text(file("host.conf"), config);
    const bool test_door = door.empty();
    if (test_door) door = {bin_dir() + "/ipc_telnet"};
    std::vector<std::string> argv = {bin_dir() + "/zv-host", "--listen", "127.0.0.1:0", "-t", "100",
                                     "-c", file("host.conf"), "-l", file("host.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--");
    argv.insert(argv.end(), door.begin(), door.end());
    const std::string out = file("host.out");
    pid_ = zvtest::fork_child([&] {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (test_door) setenv("ZV_TELNET_TEST_DOOR", "1", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      return 127;
    });
    std::smatch m;
    const std::regex listening("listening for telnet callers on 127\\.0\\.0\\.1:(\\d+)");
    if (!eventually(
            [&] {
              const std::string l = log();
              return std::regex_search(l, m, listening) || zvtest::try_wait_child(pid_) != zvtest::CHILD_RUNNING;
            },
            10000))
      return false;
    const std::string l = log();
    if (!std::regex_search(l, m, listening)) return false;
    port_ = std::stoi(m[1]);
    return true;
  }

  // SIGTERM, then its exit status (-1 when it had to be killed).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = zvtest::wait_child(pid_, 15000);
    pid_ = -1;
    return status;
  }

  // Waits for it to end by itself; its exit status (-1 when it had to be
  // killed).
  int wait(int ms) {
    if (pid_ <= 0) return -1;
    const int status = zvtest::wait_child(pid_, ms);
    pid_ = -1;
    return status;
  }

  bool running() { return pid_ > 0 && zvtest::try_wait_child(pid_) == zvtest::CHILD_RUNNING; }

  // The host's resident memory in KiB (0 when unknown).
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        long v = 0;
        in >> v;
        return v;
      }
      in.ignore(1 << 16, '\n');
    }
    return 0;
  }

  int port() const { return port_; }
  std::string log() const { return read_text(file("host.log")); }
  std::string out() const { return read_text(file("host.out")); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  bool log_has(const std::string& text, int ms = 10000) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, ms);
  }

 private:
  zvtest::TempDir dir_{"zvnet", "/tmp"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// ---- A small client that speaks the protocol ----

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char O_BINARY = 0, O_ECHO = 1, O_SGA = 3, O_TTYPE = 24, O_NAWS = 31;

class Client {
 public:
  // Connects to the port on 127.0.0.1; `terminal` answers TERMINAL-TYPE,
  // cols and rows answer NAWS (an empty terminal, or 0 columns: the client
  // refuses that option). rcvbuf > 0 makes its receive buffer that small.
  Client(int port, std::string terminal = "XTERM", int cols = 80, int rows = 24, int rcvbuf = 0)
      : terminal_(std::move(terminal)), cols_(cols), rows_(rows) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads what has come, answering negotiations. Returns false once the
  // host has closed the connection.
  bool pump(int wait_ms = 20) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, wait_ms);
    char buf[8192];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        parse(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof_ = true;
      break;
    }
    return !eof_;
  }

  // Pumps until `text` has come (after `from` in the data), the host closes
  // or `ms` pass.
  bool wait_for(const std::string& text, int ms = 10000, size_t from = 0) {
    const auto t0 = clock_type::now();
    while (data_.find(text, from) == std::string::npos) {
      if (ms_since(t0) > ms) return false;
      if (!pump() && data_.find(text, from) == std::string::npos) return false;
    }
    return true;
  }

  // Pumps until the host closes the connection, at most `ms`.
  bool wait_closed(int ms = 10000) {
    const auto t0 = clock_type::now();
    while (pump()) {
      if (ms_since(t0) > ms) return false;
    }
    return true;
  }

  void type(const std::string& text) {
    std::string wire;
    for (const char c : text) {
      wire.push_back(c);
      if (static_cast<unsigned char>(c) == IAC) wire.push_back(static_cast<char>(IAC));
    }
    raw(wire);
  }

  // Sends bytes as they are (protocol included).
  bool raw(const std::string& bytes) {
    size_t off = 0;
    const auto t0 = clock_type::now();
    while (off < bytes.size() && fd_ >= 0) {
      const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      else if (ms_since(t0) > 10000) return false;
      else pump(5);
    }
    return off == bytes.size();
  }

  void resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    raw(naws());
  }

  const std::string& data() const { return data_; }
  bool binary_from_host() const { return binary_from_host_; }

 private:
  std::string naws() const {
    std::string s = {static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(O_NAWS)};
    for (const int b : {cols_ >> 8, cols_ & 0xff, rows_ >> 8, rows_ & 0xff}) {
      s.push_back(static_cast<char>(b));
      if (b == IAC) s.push_back(static_cast<char>(IAC));
    }
    return s + std::string{static_cast<char>(IAC), static_cast<char>(SE)};
  }

  void reply(unsigned char verb, unsigned char opt) {
    raw(std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(opt)});
  }

  void negotiate(unsigned char verb, unsigned char opt) {
    if (verb == DO) {
      const bool yes = opt == O_BINARY || opt == O_SGA || (opt == O_NAWS && cols_ > 0) ||
                       (opt == O_TTYPE && !terminal_.empty());
      reply(yes ? WILL : WONT, opt);
      if (yes && opt == O_NAWS) raw(naws());
    } else if (verb == WILL) {
      reply(opt == O_BINARY || opt == O_ECHO || opt == O_SGA ? DO : DONT, opt);
      if (opt == O_BINARY) binary_from_host_ = true;
    }
  }

  void parse(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      switch (state_) {
        case 0:
          if (c == IAC) state_ = 1;
          else data_.push_back(static_cast<char>(c));
          break;
        case 1:  // after IAC
          if (c == IAC) {
            data_.push_back(static_cast<char>(c));
            state_ = 0;
          } else if (c >= WILL && c <= DONT) {
            verb_ = c;
            state_ = 2;
          } else if (c == SB) {
            sb_.clear();
            state_ = 3;
          } else {
            state_ = 0;
          }
          break;
        case 2:
          negotiate(verb_, c);
          state_ = 0;
          break;
        case 3:  // in a subnegotiation
          if (c == IAC) state_ = 4;
          else sb_.push_back(static_cast<char>(c));
          break;
        case 4:
          if (c == SE) {
            if (sb_.size() == 2 && static_cast<unsigned char>(sb_[0]) == O_TTYPE && sb_[1] == 1)
              raw(std::string{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(O_TTYPE), 0} +
                  terminal_ + std::string{static_cast<char>(IAC), static_cast<char>(SE)});
            state_ = 0;
          } else {
            sb_.push_back(static_cast<char>(c));
            state_ = 3;
          }
          break;
      }
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string terminal_;
  int cols_, rows_;
  std::string data_;
  int state_ = 0;
  unsigned char verb_ = 0;
  std::string sb_;
  bool binary_from_host_ = false;
};

// Settings of `n` lines and the caller template.
std::string net_config(int n, const std::string& host_extra = "", const std::string& caller_extra = "") {
  return "lines = " + std::to_string(n) + "\nhangup_grace = 1\n" + host_extra + "[caller]\n" + caller_extra;
}

class Net : public ::testing::Test {
 protected:
  void SetUp() override { ZV_PRIVATE_IPC(); }
};

// ---- Callers with the protocol client ----

TEST_F(Net, WindowWidthAndHeightBecomeTheCallersWidthAndPageLengthAndFollowResizes) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1))) << host.log() << host.out();
  Client c(host.port(), "XTERM", 100, 30);
  ASSERT_TRUE(c.wait_for("width 100 pagelen 30 ansi 1")) << c.data() << host.log();
  ASSERT_TRUE(c.wait_for("> "));
  EXPECT_TRUE(c.binary_from_host());
  // Forty words in one text are wrapped at 100 columns.
  const size_t at = c.data().size();
  c.type("words\r");
  ASSERT_TRUE(c.wait_for("word140", 10000, at)) << c.data();
  ASSERT_TRUE(c.wait_for("> ", 10000, c.data().find("word140")));
  const std::string words = c.data().substr(at);
  EXPECT_LE(widest_line(words), 100u) << words;
  EXPECT_GT(widest_line(words), 90u) << "wrapped at 100, not at 80:\n" << words;
  // A resize reaches the door's line at once; widths beyond the library's
  // range are brought into it.
  struct Case {
    int cols, rows;
    const char* says;
  } cases[] = {{120, 40, "width 120 pagelen 40"}, {200, 50, "width 128 pagelen 50"}, {20, 10, "width 35 pagelen 10"}};
  for (const Case& k : cases) {
    c.resize(k.cols, k.rows);
    const size_t from = c.data().size();
    c.type("size\r");
    EXPECT_TRUE(c.wait_for(k.says, 10000, from)) << c.data().substr(from);
  }
  c.type("quit\r");
  EXPECT_TRUE(c.wait_for("bye"));
  EXPECT_TRUE(c.wait_closed()) << "the connection closes when the door ends";
  EXPECT_TRUE(host.log_has("window 120x40"));
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST_F(Net, TerminalTypeDecidesBetweenCp437BytesAndUtf8) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1))) << host.log();
  struct Case {
    const char* terminal;
    std::string shown;
  } cases[] = {
      {"ANSI", "chars[\xb0\xb1\xb2\xc9]"},
      {"SYNCTERM", "chars[\xb0\xb1\xb2\xc9]"},
      {"XTERM", "chars[\u2591\u2592\u2593\u2554]"},
      {"xterm-256color", "chars[\u2591\u2592\u2593\u2554]"},
  };
  for (const Case& k : cases) {
    Client c(host.port(), k.terminal);
    ASSERT_TRUE(c.wait_for("> ")) << k.terminal << ": " << c.data() << host.log();
    c.type("chars\r");
    EXPECT_TRUE(c.wait_for(k.shown)) << k.terminal << ": " << c.data();
    c.type("quit\r");
    EXPECT_TRUE(c.wait_closed()) << k.terminal;
  }
  // Typing on a UTF-8 terminal reaches the door as CP437.
  Client c(host.port(), "XTERM");
  ASSERT_TRUE(c.wait_for("> "));
  c.type("caf\u00e9\r");
  EXPECT_TRUE(c.wait_for("you said caf\u00e9")) << c.data();
  c.type("quit\r");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(Net, EnterAsCrNulCrLfOrCrAloneIsOneLine) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1))) << host.log();
  Client c(host.port());
  ASSERT_TRUE(c.wait_for("> "));
  c.raw(std::string("one\r\0two\r\nthree\r", 16));
  EXPECT_TRUE(c.wait_for("you said three")) << c.data();
  EXPECT_EQ(count(c.data(), "you said "), 3u) << c.data();
  EXPECT_EQ(count(c.data(), "you said \r"), 0u) << "no empty lines from the second byte of Enter";
  c.type("quit\r");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(Net, NinthCallerOnEightLinesReadsAllLinesBusy) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(8))) << host.log();
  std::vector<std::unique_ptr<Client>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::make_unique<Client>(host.port()));
    ASSERT_TRUE(callers.back()->wait_for("> ")) << i << ": " << callers.back()->data();
  }
  Client ninth(host.port());
  EXPECT_TRUE(ninth.wait_closed()) << ninth.data();
  EXPECT_NE(ninth.data().find("All lines are busy"), std::string::npos) << ninth.data();
  EXPECT_EQ(count(ninth.data(), "\n"), 1u) << "one line: " << ninth.data();
  EXPECT_TRUE(host.log_has("refused: all lines busy"));
  // One leaves: the next caller gets that line.
  callers[3]->type("quit\r");
  EXPECT_TRUE(callers[3]->wait_closed());
  EXPECT_TRUE(eventually([&] { return std::regex_search(host.log(), std::regex("line 3: door \\d+ ended, status 0")); },
                         10000))
      << host.log();
  Client tenth(host.port());
  EXPECT_TRUE(tenth.wait_for("> ")) << tenth.data() << host.log();
  EXPECT_EQ(count(host.log(), "line 3: caller connected from 127.0.0.1:"), 2u) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST_F(Net, GarbageAndEndlessNegotiationsAreSurvivedWithoutHoldingUpOthersOrGrowing) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(2))) << host.log();
  Client good(host.port());
  ASSERT_TRUE(good.wait_for("> "));
  Client bad(host.port());
  ASSERT_TRUE(bad.wait_for("> "));
  const long rss_before = host.rss_kib();
  // Random bytes (IACs and all), option negotiations without end, and a
  // subnegotiation that never ends, while the good caller keeps talking.
  std::srand(7);
  // (Without line ends: thousands of lines of input would keep the door
  // busy for a minute.)
  std::string garbage(1 << 16, '\0');
  for (char& ch : garbage) {
    ch = static_cast<char>(std::rand() & 0xff);
    if (ch == '\r' || ch == '\n') ch = 'x';
  }
  std::string negotiations;
  for (int i = 0; i < 20000; ++i)
    negotiations += std::string{static_cast<char>(IAC), static_cast<char>(WILL + i % 4), static_cast<char>(i & 0xff)};
  std::string endless_sb = {static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(O_TTYPE)};
  endless_sb += std::string(1 << 16, 'x');
  for (int round = 0; round < 8; ++round) {
    bad.raw(garbage);
    bad.raw(negotiations);
    bad.raw(endless_sb);
    const size_t from = good.data().size();
    const auto t0 = clock_type::now();
    good.type("ping " + std::to_string(round) + "\r");
    EXPECT_TRUE(good.wait_for("you said ping " + std::to_string(round), 5000, from)) << good.data().substr(from);
    EXPECT_LT(ms_since(t0), 4000) << "round " << round;  // generous: two cores shared with other tests
  }
  EXPECT_TRUE(host.running());
  const long rss_after = host.rss_kib();
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " KiB before, " << rss_after << " KiB after";
  // The flooding caller is still a caller: once it speaks sense, its door
  // (which took every line of garbage) answers it.
  bad.raw(std::string{static_cast<char>(IAC), static_cast<char>(SE)} + "\rsense\r");
  EXPECT_TRUE(bad.wait_for("you said sense", 20000)) << host.log().substr(0, 3000);
  EXPECT_EQ(host.log().find("line 1: hang-up"), std::string::npos) << host.log().substr(0, 3000);
  bad.close();
  good.type("quit\r");
  EXPECT_TRUE(good.wait_closed());
  EXPECT_TRUE(host.log_has("line 1: caller from 127.0.0.1:"));
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST_F(Net, ACallerWhoReadsNothingNeverHoldsUpTheOthersAndIsHungUp) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(2))) << host.log();
  Client slow(host.port(), "XTERM", 80, 24, 4096);
  ASSERT_TRUE(slow.wait_for("> "));
  Client good(host.port());
  ASSERT_TRUE(good.wait_for("> "));
  slow.type("spam\r");  // and never reads again
  for (int round = 0; round < 5; ++round) {
    const size_t from = good.data().size();
    const auto t0 = clock_type::now();
    good.type("ping " + std::to_string(round) + "\r");
    EXPECT_TRUE(good.wait_for("you said ping " + std::to_string(round), 5000, from));
    EXPECT_LT(ms_since(t0), 4000) << "round " << round;  // generous: two cores shared with other tests
    usleep(200000);
  }
  EXPECT_TRUE(host.log_has("line 0: hang-up (output backed up", 20000)) << host.log().substr(0, 3000);
  EXPECT_TRUE(host.log_has("line 0: door", 10000));
  EXPECT_LT(host.rss_kib(), 200 * 1024);
  good.type("quit\r");
  EXPECT_TRUE(good.wait_closed());
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST_F(Net, IdleCallerIsWarnedThenHungUp) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1, "idle_timeout = 3\nidle_warning = 2\n"))) << host.log();
  Client c(host.port());
  ASSERT_TRUE(c.wait_for("> "));
  const auto t0 = clock_type::now();
  EXPECT_TRUE(c.wait_for("Are you still there?", 5000)) << c.data();
  EXPECT_GE(ms_since(t0), 500);
  EXPECT_TRUE(c.wait_for("idle too long", 5000)) << c.data();
  EXPECT_TRUE(c.wait_closed(5000));
  EXPECT_TRUE(host.log_has("line 0: hang-up (idle too long)")) << host.log();
  EXPECT_TRUE(host.log_has("ended, status 0")) << host.log();
  // A caller who keeps typing is never hung up.
  Client busy(host.port());
  ASSERT_TRUE(busy.wait_for("> "));
  for (int i = 0; i < 8; ++i) {
    busy.type("x\r");
    busy.pump(500);
  }
  EXPECT_EQ(busy.data().find("idle too long"), std::string::npos);
  busy.type("quit\r");
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(Net, AccountNameAskedAtConnectWhenTheTemplateSaysSo) {
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1, "", "ask_name = 1\nansi = 1\n"))) << host.log();
  Client c(host.port());
  ASSERT_TRUE(c.wait_for("Account name: ")) << c.data();
  c.type("Zex\b\x7f" "ed Q\r");  // backspace and delete edit the name
  EXPECT_TRUE(c.wait_for("name Zed Q\r")) << c.data();
  c.type("quit\r");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(host.log_has("line 0: caller Zed Q"));
  EXPECT_EQ(host.stop(), 0);
}

// A scripted caller on line 0 and a network caller on line 1 at once; the
// time limit is the listening host's end, and no failure by itself.
TEST_F(Net, ScriptedAndNetworkCallersTogetherUntilTheTimeLimit) {
  NetHost host;
  write_text(host.file("s.script"),
             "[line 0]\nexpect 10 > \nsend hi\nexpect 10 you said hi\nsend quit\nexpect 10 bye\nexit 10\n");
  ASSERT_TRUE(host.start(net_config(2), {}, {"-s", host.file("s.script"), "-o", host.file("out"), "-t", "6"}))
      << host.log() << host.out();
  Client c(host.port());
  ASSERT_TRUE(c.wait_for("> ")) << c.data() << host.log();
  EXPECT_TRUE(host.log_has("line 1: caller connected from 127.0.0.1:")) << "line 0 is the script's";
  c.type("hello\r");
  EXPECT_TRUE(c.wait_for("you said hello"));
  // The network caller is still on when the time is up.
  EXPECT_TRUE(c.wait_for("The host's time is up", 15000)) << c.data();
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(host.wait(15000), 0) << host.log() << host.out();
  EXPECT_NE(read_text(host.file("out/line0.txt")).find("you said hi"), std::string::npos);
  EXPECT_EQ(host.out().find("FAILED"), std::string::npos) << host.out();
}

// The local terminal as the caller on line 0 (--local) beside a network
// caller: the session ends with the local caller's door, and tells the
// network caller so.
TEST_F(Net, LocalCallerBesideANetworkCallerEndsTheSession) {
  zvtest::TempDir dir{"zvnl", "/tmp"};
  write_text(dir.file("host.conf"), net_config(2));
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  const std::string slave = ptsname(master);
  const std::vector<std::string> argv = {bin_dir() + "/zv-host", "--listen", "127.0.0.1:0", "--local", "-t", "60",
                                         "-c", dir.file("host.conf"), "-l", dir.file("host.log"), "--",
                                         bin_dir() + "/ipc_telnet"};
  const pid_t pid = zvtest::fork_child([&] {
    if (!zvtest::take_terminal(slave, master)) return 126;
    setenv("ZV_TELNET_TEST_DOOR", "1", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return 127;
  });
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string local;
  auto local_sees = [&](const std::string& text) {
    return eventually(
        [&] {
          char buf[4096];
          ssize_t n;
          while ((n = read(master, buf, sizeof buf)) > 0) local.append(buf, static_cast<size_t>(n));
          return local.find(text) != std::string::npos;
        },
        10000);
  };
  std::smatch m;
  const std::regex listening("listening for telnet callers on 127\\.0\\.0\\.1:(\\d+)");
  std::string log;
  ASSERT_TRUE(eventually([&] { return std::regex_search(log = read_text(dir.file("host.log")), m, listening); }, 10000))
      << log;
  Client c(std::stoi(m[1]));
  ASSERT_TRUE(c.wait_for("> ")) << c.data();
  ASSERT_TRUE(local_sees("> ")) << local;
  c.type("from afar\r");
  EXPECT_TRUE(c.wait_for("you said from afar"));
  EXPECT_EQ(local.find("from afar"), std::string::npos) << "each caller sees only its own line";
  ASSERT_EQ(write(master, "quit\r", 5), 5);
  EXPECT_TRUE(local_sees("bye")) << local;
  EXPECT_TRUE(c.wait_for("The host is shutting down", 10000)) << c.data();
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(zvtest::wait_child(pid, 15000), 0) << read_text(dir.file("host.log"));
  log = read_text(dir.file("host.log"));
  EXPECT_NE(log.find("line 1: caller connected from 127.0.0.1:"), std::string::npos) << log;
  close(master);
}

// ---- The loader and the game server ----

using zvtest::GameDir;

TEST_F(Net, DroppingTheConnectionInTheGameFreesTheLineAndTheLoaderEnds) {
  GameDir g;
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1), {bin_dir() + "/loadtavr", g.dir})) << host.log();
  {
    Client c(host.port());
    ASSERT_TRUE(c.wait_for("(y/n)?", 20000)) << c.data() << host.log();
    c.type("y\r");
    ASSERT_TRUE(c.wait_for("Welcome to the Tavern of Tavrine", 20000)) << c.data() << host.log();
  }  // the caller's connection drops here
  EXPECT_TRUE(host.log_has("line 0: hang-up (connection closed by the caller)")) << host.log();
  EXPECT_TRUE(host.log_has("leaves (hung up), waking loader", 20000)) << host.log();
  EXPECT_TRUE(host.log_has("line 0: door", 20000));
  EXPECT_TRUE(eventually([&] { return host.log().find("ended, status 0") != std::string::npos; }, 20000))
      << host.log();
  // The line is free again: the next caller gets it.
  Client next(host.port());
  EXPECT_TRUE(next.wait_for("(y/n)?", 20000)) << next.data() << host.log();
  next.type("n\r");
  EXPECT_TRUE(next.wait_for("Thank you for playing Tavrine!", 20000));
  EXPECT_TRUE(next.wait_closed());
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// Debian's telnet client on a pseudo-terminal of 44 columns and 20 rows: a
// real client nobody here wrote.
TEST_F(Net, DebianTelnetOnAPseudoTerminalPlaysAndIsThanked) {
  if (access("/usr/bin/telnet", X_OK) != 0 && access("/usr/bin/telnet.netkit", X_OK) != 0)
    GTEST_SKIP() << "no telnet client installed";
  GameDir g;
  NetHost host;
  ASSERT_TRUE(host.start(net_config(1), {bin_dir() + "/loadtavr", g.dir})) << host.log();
  const int cols = 44, rows = 20;
  for (int call = 0; call < 2; ++call) {  // the second call finds the line free again
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const std::string slave = ptsname(master);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ioctl(master, TIOCSWINSZ, &ws);
    const std::string port = std::to_string(host.port());
    const pid_t pid = zvtest::fork_child([&] {
      if (!zvtest::take_terminal(slave, master)) return 126;
      setenv("TERM", "xterm", 1);
      execlp("telnet", "telnet", "127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string seen;
    auto read_until = [&](const std::string& text, int ms) {
      return eventually(
          [&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
            return seen.find(text) != std::string::npos;
          },
          ms);
    };
    ASSERT_TRUE(read_until("Do you want to play Tavrine (y/n)?", 20000)) << seen << host.log();
    // The title screen, drawn for 44 columns: its 46-column box is cut.
    const std::string title = seen.substr(seen.find("\u2554"));
    EXPECT_LE(widest_line(title), static_cast<size_t>(cols)) << title;
    EXPECT_NE(title.find("T A V R I N E"), std::string::npos);
    ASSERT_EQ(write(master, "y\r", 2), 2);
    ASSERT_TRUE(read_until("Welcome to the Tavern of Tavrine", 20000)) << seen;
    ASSERT_EQ(write(master, "quit\r", 5), 5);
    ASSERT_TRUE(read_until("Thank you for playing Tavrine!", 20000)) << seen;
    EXPECT_TRUE(read_until("Connection closed by foreign host", 10000)) << seen;
    EXPECT_EQ(zvtest::wait_child(pid, 10000), 0) << seen;
    close(master);
    EXPECT_NE(host.log().find("terminal XTERM, window 44x20"), std::string::npos) << host.log();
    EXPECT_TRUE(eventually([&] { return count(host.log(), "ended, status 0") == static_cast<size_t>(call + 1); },
                           10000))
        << host.log();
  }
  EXPECT_EQ(count(host.log(), "line 0: caller connected from 127.0.0.1:"), 2u) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
