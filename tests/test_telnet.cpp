// The telnet side of a network caller: what the host negotiates, how the
// caller's keys, window size and terminal type come in, what goes out, how
// terminal types are judged, and where the host listens.
#include <gtest/gtest.h>

#include <string>

#include "listen.h"
#include "telnet.h"

namespace {

using zv::host::Telnet;

// Telnet command and option bytes that the tests build and expect. They are chars so they append
// straight to std::string, and bytes above 127 are written as escapes.
constexpr char IAC = '\xff';
constexpr char WILL = '\xfb';
constexpr char WONT = '\xfc';
constexpr char DO = '\xfd';
constexpr char DONT = '\xfe';
constexpr char SB = '\xfa';
constexpr char SE = '\xf0';
constexpr char EC = '\xf7';
constexpr char BINARY = 0;
constexpr char ECHO_ = 1;
constexpr char SGA = 3;
constexpr char TTYPE = 24;
constexpr char NAWS = 31;
constexpr char COMPRESS2 = 86;

// Three-byte negotiation. For example, cmd(DO, NAWS) gives IAC, DO, 31.
std::string cmd(char verb, char opt) { return {IAC, verb, opt}; }

// Builds a window-size report: columns, then rows, each as a high byte and a low byte. For
// example, naws(255, 511) gives 0, 255, 1, 255, and each 255 is followed by an extra IAC.
std::string naws(int cols, int rows) {
  std::string s = {IAC, SB, NAWS};
  for (const int b : {cols >> 8, cols & 0xff, rows >> 8, rows & 0xff}) {
    s.push_back(static_cast<char>(b));
    if (b == 0xff) s.push_back(IAC);  // 255 is doubled inside a subnegotiation
  }
  return s + std::string{IAC, SE};
}

// A terminal-type reply. The 0 after TTYPE is the IS verb, while the host's request in the
// greeting test carries 1.
std::string ttype_is(const std::string& name) { return std::string{IAC, SB, TTYPE, 0} + name + std::string{IAC, SE}; }

// Hands the bytes to the parser as one network read. Cases that split their input call it once per
// read.
void feed(Telnet& t, const std::string& bytes) { t.receive(bytes.data(), bytes.size()); }

// Empties the pending output by swapping it into the result, so each check sees only what the last
// step produced.
std::string take(std::string& s) {
  std::string r;
  r.swap(s);
  return r;
}

TEST(Telnet, GreetingAsksForCharacterModeBinaryWindowSizeAndTerminalType) {
  Telnet t;
  ASSERT_TRUE(t.ok());
  t.greet();
  EXPECT_EQ(take(t.output()), cmd(WILL, ECHO_) + cmd(WILL, SGA) + cmd(DO, SGA) + cmd(WILL, BINARY) + cmd(DO, BINARY) +
                                  cmd(DO, NAWS) + cmd(DO, TTYPE));
  EXPECT_FALSE(t.settled());
  // A caller that agrees to everything: the terminal type is asked for.
  feed(t, cmd(DO, ECHO_) + cmd(DO, SGA) + cmd(WILL, SGA) + cmd(DO, BINARY) + cmd(WILL, BINARY) + cmd(WILL, NAWS) +
              cmd(WILL, TTYPE));
  // Agreeing to TTYPE makes the host ask for the name with a subnegotiation.
  EXPECT_EQ(take(t.output()), std::string({IAC, SB, TTYPE, 1, IAC, SE}));
  EXPECT_TRUE(t.binary_in());
  EXPECT_TRUE(t.binary_out());
  feed(t, naws(100, 30));
  // A window size alone does not settle the session, because the terminal type is still owed.
  EXPECT_FALSE(t.settled());
  feed(t, ttype_is("xterm-256color"));
  EXPECT_TRUE(t.settled());
  EXPECT_EQ(t.cols(), 100);
  EXPECT_EQ(t.rows(), 30);
  // The reported name is kept upper-cased.
  EXPECT_EQ(t.terminal(), "XTERM-256COLOR");
  EXPECT_EQ(t.keys(), "");
}

TEST(Telnet, ACallerWhoRefusesEverythingGetsNoBinaryAndTellsNothing) {
  Telnet t;
  t.greet();
  take(t.output());
  feed(t, cmd(DONT, ECHO_) + cmd(DONT, SGA) + cmd(WONT, SGA) + cmd(DONT, BINARY) + cmd(WONT, BINARY) + cmd(WONT, NAWS) +
              cmd(WONT, TTYPE) + "hi");
  EXPECT_EQ(t.output(), "");  // refusals of what the host asked need no answer
  EXPECT_EQ(t.cols(), 0);
  EXPECT_EQ(t.terminal(), "");
  EXPECT_FALSE(t.binary_out());
  EXPECT_FALSE(t.binary_in());
  EXPECT_EQ(t.keys(), "hi");
  t.send("a\r");
  // Without binary, a carriage return going out is followed by a NUL.
  EXPECT_EQ(t.output(), std::string("a\r\0", 3));
}

TEST(Telnet, EnterFromEveryKindOfClientIsOneCarriageReturn) {
  struct Case {
    std::vector<std::string> reads;  // as they arrive
    std::string keys;
  } cases[] = {
      {{std::string("y\r\0", 3)}, "y\r"},
      {{"y\r\n"}, "y\r"},
      {{"y\r"}, "y\r"},
      {{"y\r", std::string("\0n", 2)}, "y\rn"},  // CR NUL split between reads
      {{"y\r", "\nn"}, "y\rn"},
      {{"\r\r\n\r"}, "\r\r\r"},
      {{"a\nb"}, "a\nb"},  // a lone line feed is left to the line discipline
      {{std::string{'a', IAC, IAC, 'b'}}, "a\xff" "b"},
      {{std::string{'a', IAC, EC}}, "a\b"},
  };
  // Each case gets a fresh Telnet, so a carriage return left pending at the end of one case cannot
  // reach the next.
  for (const Case& c : cases) {
    Telnet t;
    for (const std::string& r : c.reads) feed(t, r);
    EXPECT_EQ(t.keys(), c.keys) << testing::PrintToString(c.reads);
  }
}

TEST(Telnet, WindowSizeReportsAndResizes) {
  Telnet t;
  feed(t, cmd(WILL, NAWS) + naws(80, 24));
  EXPECT_TRUE(t.take_resize());
  EXPECT_FALSE(t.take_resize());
  EXPECT_EQ(t.cols(), 80);
  // 511 rows give bytes 1 and 255. With 255 columns, two of the four size bytes are 255 and arrive
  // doubled.
  feed(t, naws(255, 511));  // bytes of 255, doubled on the wire
  EXPECT_TRUE(t.take_resize());
  EXPECT_EQ(t.cols(), 255);
  EXPECT_EQ(t.rows(), 511);
  // A report of the wrong length changes nothing.
  feed(t, std::string{IAC, SB, NAWS, 0, 90, 0, IAC, SE});
  EXPECT_FALSE(t.take_resize());
  EXPECT_EQ(t.cols(), 255);
}

TEST(Telnet, TheFirstTerminalTypeCountsAndIsKeptPrintableAndShort) {
  Telnet t;
  feed(t, cmd(WILL, TTYPE));
  feed(t, ttype_is(std::string("sync\x01term\x1b[2J") + std::string(100, 'x')));
  // The \x01 and ESC bytes are dropped and the rest is upper-cased. That leaves "SYNCTERM[2J", 11
  // characters, and the x's fill the name up to TERMINAL_NAME_MAX.
  EXPECT_EQ(t.terminal(), "SYNCTERM[2J" + std::string(Telnet::TERMINAL_NAME_MAX - 11, 'X'));
  // A later terminal type does not replace the first one.
  feed(t, ttype_is("ANSI"));
  EXPECT_EQ(t.terminal().substr(0, 8), "SYNCTERM");
}

TEST(Telnet, OutputIsEscapedAndFollowsTheNvtRulesUntilBinaryIsAgreed) {
  Telnet t;
  t.greet();
  take(t.output());
  t.send("a\rb\r\n\xff" "c\r");
  // Traced: a, CR NUL, b, CR LF left as is, 255 doubled, c, CR NUL, giving 11 bytes.
  EXPECT_EQ(take(t.output()), std::string("a\r\0b\r\n\xff\xff" "c\r\0", 11));
  // DO BINARY turns on binary output. After that a carriage return goes out alone, but 255 is
  // still doubled.
  feed(t, cmd(DO, BINARY));
  take(t.output());
  t.send("a\rb\xff");
  EXPECT_EQ(take(t.output()), "a\rb\xff\xff");
}

TEST(Telnet, OptionsNeverOfferedAreRefusedAndFloodsStayBounded) {
  Telnet t;
  feed(t, cmd(WILL, 42) + cmd(DO, 42));
  // The unknown option 42: WILL gets DONT and DO gets WONT.
  EXPECT_EQ(take(t.output()), cmd(DONT, 42) + cmd(WONT, 42));
  // Endless negotiation: the replies never outgrow what came in, and no
  // key comes out of it.
  std::string flood;
  // 20000 pairs that alternate WILL and DO across every option byte, each pair followed by a WONT
  // ECHO.
  for (int i = 0; i < 20000; ++i) flood += cmd(i % 2 ? WILL : DO, static_cast<char>(i % 256)) + cmd(WONT, ECHO_);
  feed(t, flood);
  EXPECT_LE(t.output().size(), flood.size());
  EXPECT_EQ(t.keys(), "");
  // An endless subnegotiation is dropped once libtelnet's buffer is full;
  // what follows it is read again.
  std::string sb = {IAC, SB, TTYPE, 0};
  sb += std::string(100000, 'x');
  feed(t, sb + std::string{IAC, SE} + "ok");
  EXPECT_GT(t.errors(), 0);
  EXPECT_NE(t.keys().find("ok"), std::string::npos);
}

TEST(Telnet, CompressionTheHostNeverOfferedBreaksTheConnection) {
  Telnet t;
  // A COMPRESS2 subnegotiation the host never agreed to. The 5000 z's after it must not turn into
  // keys.
  feed(t, std::string{'a', IAC, SB, COMPRESS2, IAC, SE} + std::string(5000, 'z'));
  EXPECT_TRUE(t.broken());
  EXPECT_EQ(t.keys(), "a");
  // Once broken, later reads add no keys.
  feed(t, "more");
  EXPECT_EQ(t.keys(), "a");
}

// An empty name is unknown but is still treated as ANSI. DUMB and UNKNOWN are known but not ANSI.
TEST(Telnet, TerminalTypesDecideAnsiAndCharacterSet) {
  struct Case {
    const char* name;
    bool known, ansi, cp437;
  } cases[] = {
      {"ANSI", true, true, true},        {"ansi-bbs", true, true, true},   {"SYNCTERM", true, true, true},
      {"NetRunner", true, true, true},   {"PCANSI", true, true, true},     {"XTERM", true, true, false},
      {"XTERM-256COLOR", true, true, false}, {"PUTTY", true, true, false}, {"VT100", true, true, false},
      {"LINUX", true, true, false},      {"DUMB", true, false, false},     {"UNKNOWN", true, false, false},
      {"", false, true, false},
  };
  for (const Case& c : cases) {
    const zv::host::TerminalKind k = zv::host::classify_terminal(c.name);
    EXPECT_EQ(k.known, c.known) << c.name;
    EXPECT_EQ(k.ansi, c.ansi) << c.name;
    EXPECT_EQ(k.cp437, c.cp437) << c.name;
  }
}

TEST(ListenAddress, LoopbackUnlessAnotherAddressIsNamed) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"2323", "127.0.0.1", 2323},
      {"0", "127.0.0.1", 0},
      {"0.0.0.0:23", "0.0.0.0", 23},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:2323", "::1", 2323},
      {"[::]:2323", "::", 2323},
      {"", nullptr, 0},
      {"65536", nullptr, 0},
      {"-1", nullptr, 0},
      {"telnet", nullptr, 0},
      {":2323", nullptr, 0},
      {"host:", nullptr, 0},
      {"::1:2323", nullptr, 0},
      {"[::1]2323", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[]:23", nullptr, 0},
  };
  for (const Case& c : cases) {
    // The sentinel values show that a refused text leaves host untouched.
    std::string host = "unchanged";
    int port = -7;
    const std::string err = zv::host::parse_listen_address(c.text, host, port);
    if (c.host == nullptr) {
      EXPECT_NE(err, "") << c.text;
      // The error quotes the refused text in single quotes.
      EXPECT_NE(err.find(std::string("'") + c.text + "'"), std::string::npos) << err;
      EXPECT_EQ(host, "unchanged") << c.text;
    } else {
      EXPECT_EQ(err, "") << c.text;
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
