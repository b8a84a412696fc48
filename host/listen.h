// listen: callers over the network. The reference host listens on a TCP
// port; every telnet connection becomes a caller on a free line for as long
// as the door runs.
//
// A connection's life:
//   1. Accepted. When no line is free (every network line has a caller or a
//      door still ending) the caller reads one line, "All lines are busy",
//      and is disconnected. Otherwise the lowest free line is kept for it.
//   2. Negotiation (telnet.h): the host waits until the caller has told its
//      window size and terminal type, or refused to, at most
//      NEGOTIATION_MS.
//   3. With `ask_name` set, the caller types an account name (printable
//      ASCII, up to 31 characters, echoed; backspace edits).
//   4. The caller's settings are the config's [caller] template, with the
//      name typed, the window's width as acct_rec.linlen (35..128) and its
//      height as user_rec.u_pagelen (1..1000), and the terminal type
//      deciding user_rec.u_ansi and whether CP437 is shown as UTF-8 (a type
//      that says nothing known leaves the template's choice). The session
//      starts the door on the line (Session::take_caller). From here the
//      caller's keys go to the session as typed keys; a caller on a UTF-8
//      terminal has its UTF-8 characters turned into their CP437 bytes. A
//      new window size updates the line's records at once (and is logged
//      at most every RESIZE_LOG_MS, so that a caller who sends sizes
//      without end cannot fill the log; the last size always is).
//   5. The end. The door ended: what it sent is written out and the
//      connection closed. The connection dropped, the caller idled past
//      `idle_timeout` (warned `idle_warning` seconds before), or its
//      output stalled: the line is hung up (the session posts 243, then
//      SIGHUP and SIGKILL after the grace time) and the connection closed.
//      The line is free again once its door has ended.
//
// Bounds, so that one caller never holds up the others or grows the host:
//   - sockets are non-blocking; every step reads at most READ_CHUNK bytes a
//     connection, and reads nothing more while the caller's earlier keys
//     wait for the door (INPUT_BACKLOG_MAX input blocks queued for it, or
//     fewer than POOL_RESERVE blocks free in the pool every line shares)
//     or while READ_PAUSE bytes wait to go out to it (replies to a flood of
//     negotiations included): the caller's own TCP window then holds it;
//   - the door's output is always taken off the line's queue at once (the
//     shared pools never fill up behind a slow caller) and waits in the
//     connection's buffer; a caller who lets more than OUTPUT_MAX bytes
//     pile up there, or takes nothing for STALL_MS while output waits, is
//     hung up;
//   - at most MAX_CONNECTIONS connections exist at once; more are closed
//     at once.
// The log names every connection's peer address and line, and the times
// of its connect and disconnect (the log's own stamps, and the length of
// the call).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::host {

class Session;
class HostLog;
struct HostSettings;
struct CallerSettings;

// Where to listen: "[ADDR:]PORT". ADDR is an IPv4 address, a host name, or
// an IPv6 address in brackets ("[::1]:2323"); without it the host listens
// on the loopback address 127.0.0.1 only. PORT is 0..65535 (0: any free
// port). Returns "" and sets host and port, or says what is wrong.
std::string parse_listen_address(const std::string& text, std::string& host, int& port);

// A caller's window of cols x rows into its settings: acct_rec.linlen
// becomes cols within 35..128 (the widths the library wraps at),
// user_rec.u_pagelen rows within 1..1000. A size of 0 (not told) leaves
// the setting as it is.
void fit_window(CallerSettings& c, int cols, int rows);

class Listener {
 public:
  static constexpr int NEGOTIATION_MS = 1500;        // longest wait for the window size and terminal type
  static constexpr std::size_t READ_CHUNK = 4096;     // bytes read from one connection a step
  static constexpr int INPUT_BACKLOG_MAX = 8;         // input blocks waiting for a door before reading stops
  static constexpr int POOL_RESERVE = 64;             // free blocks kept for doors' output and requests
  static constexpr std::size_t READ_PAUSE = 64 * 1024;   // output waiting: read nothing more
  static constexpr std::size_t OUTPUT_MAX = 1024 * 1024;  // output waiting: the caller is hung up
  static constexpr int STALL_MS = 60000;              // output waits this long untaken: hang up
  static constexpr int LINGER_MS = 2000;              // longest a closing connection is kept
  static constexpr int RESIZE_LOG_MS = 1000;          // window sizes are logged at most this often
  static constexpr int MAX_CONNECTIONS = 128;
  static constexpr std::size_t ACCOUNT_NAME_MAX = 31;         // longest account name

  // `session`, `settings` and `log` must outlive the listener.
  Listener(Session& session, const HostSettings& settings, HostLog& log);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket at `where` ("[ADDR:]PORT"). Returns "" or
  // what failed.
  std::string open(const std::string& where);

  // "ADDR:PORT" as bound (the port the system chose for port 0).
  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // One look at every socket: accepts, reads, writes, negotiation and
  // idle timers. Never blocks.
  void step();

  // Bytes the session shows the caller on `line` (to its connection, if
  // one holds the line).
  void shown(int line, std::string_view bytes);

  // The door on `line` has ended: its connection is closed once its output
  // is out.
  void line_freed(int line);

  // Says `why` to every caller, hangs up the lines and closes every
  // connection, waiting at most LINGER_MS for output to go out.
  void close_all(const char* why);

  // Connections that hold a line.
  int callers() const;
  // Connections open, whether they hold a line or are being refused.
  int connections() const { return static_cast<int>(conns_.size()); }

  // With no connection open at all: waits up to ms for a caller to
  // connect (or a signal), so that a host nobody calls sleeps instead of
  // looking around every few milliseconds. Returns at once while any
  // connection is open. Blocks up to ms.
  void wait_for_caller(int ms);

 private:
  struct Connection;

  void accept_new();
  void refuse(int fd, const std::string& peer, const char* why);
  int free_line() const;
  void serve(Connection& c, short revents);
  void read_from(Connection& c);
  void write_to(Connection& c);
  void feed_keys(Connection& c);
  void negotiate(Connection& c);
  void resize(Connection& c);
  void ask_name(Connection& c);
  void start_door(Connection& c);
  void check_timers(Connection& c);
  void drop(Connection& c, const char* why, std::string_view goodbye = {});
  void begin_closing(Connection& c);
  void finish(Connection& c);
  Connection* holding(int line) const;

  Session& session_;
  const HostSettings& settings_;
  HostLog& log_;
  int fd_ = -1;
  std::string address_;
  int port_ = 0;
  std::vector<std::unique_ptr<Connection>> conns_;
};

}  // namespace zv::host
