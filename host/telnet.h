// telnet: the telnet protocol of one network caller, on top of libtelnet.
//
// What the host asks for when a caller connects (greet()):
//   WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO SUPPRESS-GO-AHEAD   the caller's
//       terminal sends every key at once and leaves echoing to the host;
//   WILL BINARY, DO BINARY    eight-bit bytes both ways, no NVT rules;
//   DO NAWS                   the caller's window size, now and on every
//                             resize;
//   DO TERMINAL-TYPE          the caller's terminal program, asked once
//                             the caller agrees (SEND, then IS NAME).
// Every other option the caller offers or asks for is refused. libtelnet
// keeps the state of each option (RFC 1143), so repeated or contradicting
// negotiations never start a loop.
//
// libtelnet starts inflating a caller's input as soon as the caller sends
// the COMPRESS2 start marker, although the host never agreed to it: a few
// bytes could then unfold into megabytes of keys. The host takes that as a
// broken connection (broken() turns true and every later byte is ignored);
// input is handed to libtelnet in small slices so that at most one slice is
// inflated before that.
//
// Input. receive() takes bytes from the network: commands and
// subnegotiations are consumed, data bytes become the caller's keys. A
// carriage return followed by NUL or line feed (what terminals send for
// Enter) is one carriage return; Erase Character becomes backspace (0x08).
// The keys of one receive() never outnumber the bytes given, and the
// protocol replies it produces are a few bytes per command, so a caller
// who floods the host can only make it work as fast as it reads.
//
// Output. send() escapes IAC (0xFF) bytes; while the caller has not agreed
// to binary transmission toward it, a carriage return that no line feed
// follows goes out as CR NUL, as the NVT rules want.
//
// Terminal types. classify_terminal() says what a TERMINAL-TYPE name
// means for a door: whether the terminal shows ANSI sequences, and whether
// it shows the PC character set (CP437) itself or needs UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace zv::host {

// What a terminal program shows, judged by its TERMINAL-TYPE name.
struct TerminalKind {
  bool known = false;  // the name is one of the families below
  bool ansi = true;    // ANSI escape sequences are understood
  bool cp437 = false;  // bytes 0x80..0xFF are shown as CP437 characters
};

// The families, by the name's start, case ignored:
//   BBS terminals, shown CP437 bytes as they are, with ANSI:
//     ANSI, ANSI-BBS, PC-ANSI, PCANSI, SCOANSI, SYNCTERM, NETRUNNER,
//     MTELNET, CTERM, QODEM;
//   terminals without escape sequences (no ANSI, UTF-8 for the rest):
//     DUMB, UNKNOWN, NETWORK, TTY;
//   everything else (XTERM, PUTTY, RXVT, SCREEN, TMUX, LINUX, VT100, ...):
//     ANSI with the CP437 characters translated to UTF-8.
// An empty name is not known (the host's settings decide).
TerminalKind classify_terminal(std::string_view name);

class Telnet {
 public:
  // Longest terminal-type name kept; longer answers are cut.
  static constexpr std::size_t TERMINAL_NAME_MAX = 40;

  Telnet();
  ~Telnet();
  Telnet(const Telnet&) = delete;
  Telnet& operator=(const Telnet&) = delete;

  // Whether libtelnet gave a state tracker (false only when memory ran
  // out); a Telnet without one ignores everything.
  bool ok() const { return t_ != nullptr; }

  // Queues the host's opening negotiations (see the top).
  void greet();

  // Takes `n` bytes from the network. Keys go to keys(), replies to
  // output(). Never blocks.
  void receive(const char* data, std::size_t n);

  // Queues `bytes` for the caller (escaped as described at the top).
  void send(std::string_view bytes);

  // Bytes for the network, in order; the owner writes them and erases
  // what went out.
  std::string& output() { return out_; }

  // The caller's keys received so far; the owner erases what it took.
  std::string& keys() { return keys_; }

  // The caller's window as NAWS reported it last; 0 when not (yet) told.
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // Whether a NAWS report came since the last call.
  bool take_resize();

  // The first TERMINAL-TYPE name the caller gave, upper-cased, printable
  // ASCII only, at most TERMINAL_NAME_MAX characters; "" when none.
  const std::string& terminal() const { return terminal_; }

  // Whether the caller has told both its window size and its terminal type
  // (or withdrawn an option it had agreed to), so that a door can start
  // with what it said. libtelnet reports no event when a caller refuses
  // an option at once, so the owner also stops waiting after a while.
  bool settled() const { return naws_ != Answer::pending && ttype_ != Answer::pending; }

  // Binary transmission agreed toward the caller / from the caller.
  bool binary_out() const { return binary_out_; }
  bool binary_in() const { return binary_in_; }

  // The caller turned on compression it was never offered (see the top):
  // the owner should hang up.
  bool broken() const { return broken_; }

  // Protocol errors libtelnet reported (bad sequences, overlong
  // subnegotiations); each was skipped.
  int errors() const { return errors_; }

 private:
  enum class Answer { pending, given, refused };

  static void on_event(telnet_t* t, telnet_event_t* ev, void* self);
  void event(telnet_event_t& ev);
  void data(const char* p, std::size_t n);
  void option(unsigned char telopt, bool enabled, bool his_side);
  void subnegotiation(unsigned char telopt, const char* p, std::size_t n);
  void terminal_type(const char* name);

  telnet_t* t_ = nullptr;
  std::string out_;
  std::string keys_;
  bool after_cr_ = false;  // the last data byte was a carriage return
  int cols_ = 0;
  int rows_ = 0;
  bool resized_ = false;
  std::string terminal_;
  Answer naws_ = Answer::pending;
  Answer ttype_ = Answer::pending;
  bool binary_out_ = false;
  bool binary_in_ = false;
  int errors_ = 0;
  bool broken_ = false;
};

}  // namespace zv::host
