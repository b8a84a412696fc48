// listen: see listen.h.
#include "listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config.h"
#include "cp437.h"
#include "hostlog.h"
#include "session.h"
#include "telnet.h"
#include "text.h"

namespace zv::host {
namespace {

using clock = std::chrono::steady_clock;

constexpr unsigned char HANGUP_KEY = 0x1d;  // Ctrl-]
constexpr char BUSY[] = "All lines are busy; please call again later.\r\n";
constexpr char NAME_PROMPT[] = "\r\nAccount name: ";
constexpr int LINLEN_MIN = 35;  // the widths the library wraps at
constexpr int LINLEN_MAX = 128;
// A reported window taller than this still gives a page length of 1000.
constexpr int PAGELEN_MAX = 1000;

// Measured on the steady clock, so changes to the wall-clock time do not shorten or stretch any
// timer.
int elapsed_ms(clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count());
}

// "1h02m03s", "4m05s", "6s".
std::string duration_text(int ms) {
  // Whole seconds only: 3723000 ms gives "1h02m03s", 65000 ms gives "1m05s", 999 ms gives "0s".
  const int s = ms / 1000;
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%dh%02dm%02ds", s / 3600, s / 60 % 60, s % 60);
  else if (s >= 60) std::snprintf(buf, sizeof buf, "%dm%02ds", s / 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%ds", s);
  return buf;
}

std::string peer_name(const sockaddr_storage& sa) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // Numeric host and service only, so no name lookup can block here; an address it cannot render
  // is shown as "?".
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  std::string name = sa.ss_family == AF_INET6 ? "[" : "";  // appended: GCC 12 misreports `"[" + std::string(host)`
  name += host;
  name += sa.ss_family == AF_INET6 ? "]:" : ":";
  name += serv;
  return name;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// A size of zero or less leaves that setting as configured. A 200x50 window gives width 128 and
// page length 50; a 20-column window gives width 35.
void fit_window(CallerSettings& c, int cols, int rows) {
  if (cols > 0) c.acct.linlen = static_cast<std::uint32_t>(clamp(cols, LINLEN_MIN, LINLEN_MAX));
  if (rows > 0) c.user.u_pagelen = clamp(rows, 1, PAGELEN_MAX);
}

std::string parse_listen_address(const std::string& text, std::string& host, int& port) {
  std::string h = "127.0.0.1";
  std::string p = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return "'" + text + "': an IPv6 address is written [ADDR]:PORT";
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    // More than one colon outside brackets means an unbracketed IPv6 address, which is refused
    // rather than split at a guess.
    if (text.find(':') != colon) return "'" + text + "': write an IPv6 address in brackets, [ADDR]:PORT";
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // ":23" has an empty host and is refused.
  if (h.empty()) return "'" + text + "': the address before ':' is empty";
  long long v = 0;
  // Port 0 passes; open() then reads back the port the system actually bound.
  if (!to_number(p, 0, 65535, v)) return "'" + text + "': the port must be a number in 0..65535";
  host = h;
  port = static_cast<int>(v);
  return "";
}

// ---- Connections ----

struct Listener::Connection {
  // A connection moves from negotiating to naming (only when names are asked) to door; closing can
  // follow any phase and ends in finish(), after which step() removes it.
  enum class Phase { negotiating, naming, door, closing };

  int fd = -1;
  std::string peer;
  Telnet tn;
  Phase phase = Phase::negotiating;
  // A refused connection never holds a line, and begin_closing() gives the line up, so a line is
  // held only from accept to the start of closing.
  int line = -1;          // the line it holds; -1 none
  clock::time_point connected_at = clock::now();
  clock::time_point phase_at = connected_at;
  clock::time_point last_input = connected_at;
  // Also reset whenever the outgoing buffer is found empty, so the stall timer counts only time
  // during which output waits unsent.
  clock::time_point last_output = connected_at;  // bytes last went out (or the buffer was empty)
  bool warned = false;
  bool resize_unlogged = false;        // a window size given to the line but not logged yet
  clock::time_point resize_logged_at;  // when one was last logged
  bool utf8 = false;      // the caller is shown UTF-8 and types it
  Utf8ToCp437 decoder;
  std::string name;       // the account name being typed
  int name_tries = 0;
  // Already decoded from UTF-8 when utf8 is set, so the session always gets single-byte keys.
  std::string keys;       // the caller's keys not yet given to the session
  bool shut = false;      // closing: our side has been shut down
  std::string end;        // why it ended, for the log
};

Listener::Listener(Session& session, const HostSettings& settings, HostLog& log)
    : session_(session), settings_(settings), log_(log) {}

// Closes the sockets without logging, saying goodbye or hanging up any line.
Listener::~Listener() {
  for (auto& c : conns_)
    if (c->fd >= 0) ::close(c->fd);
  if (fd_ >= 0) ::close(fd_);
}

// Each address getaddrinfo gives is tried in turn and the first that binds and listens is kept;
// when none does, err holds the last failure.
std::string Listener::open(const std::string& where) {
  std::string host;
  int port = 0;
  std::string err = parse_listen_address(where, host, port);
  if (!err.empty()) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return "cannot listen on " + where + ": " + ::gai_strerror(rc);
  err = "cannot listen on " + where + ": no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = "cannot listen on " + where + ": socket: " + std::strerror(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      err = "cannot listen on " + where + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = peer_name(sa);
    port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    fd_ = fd;
    err.clear();
    break;
  }
  ::freeaddrinfo(res);
  if (err.empty()) log_.host("listening for telnet callers on %s", address_.c_str());
  return err;
}

// Counts only connections that hold a line; refused and closing ones hold -1.
int Listener::callers() const {
  int n = 0;
  for (const auto& c : conns_) n += c->line >= 0 ? 1 : 0;
  return n;
}

// Blocks only while there are no connections at all; with any, it returns at once so that step()
// keeps serving them.
void Listener::wait_for_caller(int ms) {
  if (fd_ < 0 || !conns_.empty()) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, ms);
}

Listener::Connection* Listener::holding(int line) const {
  for (const auto& c : conns_)
    if (c->line == line) return c.get();
  return nullptr;
}

// The lowest line the session calls free that no connection holds, so a line is not handed out
// twice while its first caller is still negotiating or typing a name.
int Listener::free_line() const {
  for (int line = 0; line < settings_.lines; ++line)
    if (session_.line_free(line) && holding(line) == nullptr) return line;
  return -1;
}

// ---- The step ----

void Listener::step() {
  if (fd_ >= 0) accept_new();
  // One look at every connection: reading only while it may (see the top),
  // writing while output waits, and always told of a hang-up.
  std::vector<pollfd> fds;
  fds.reserve(conns_.size());
  for (const auto& c : conns_) {
    // Reading pauses while keys wait for the session or unsent output has reached READ_PAUSE, so a
    // caller who types ahead or reads nothing cannot make the host buffer without end; a closing
    // connection always reads so that its end is seen.
    const bool want_read = c->phase == Connection::Phase::closing ||
                           (c->keys.empty() && c->tn.output().size() < READ_PAUSE);
    fds.push_back({c->fd, static_cast<short>(POLLRDHUP | (want_read ? POLLIN : 0) | (c->tn.output().empty() ? 0 : POLLOUT)),
                   0});
  }
  // A zero timeout: the step never blocks here. If poll fails, this step serves no connection.
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) < 0) return;
  // Connections are only added by accept_new(), which ran before fds was built, so fds[i] belongs
  // to conns_[i].
  for (size_t i = 0; i < conns_.size(); ++i) serve(*conns_[i], fds[i].revents);
  // Finished connections are removed only after the loop, so the indices above stay valid while it
  // runs.
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->fd < 0; }),
               conns_.end());
}

void Listener::accept_new() {
  // At most 8 accepts a step, so a burst of connects cannot keep the step from serving existing
  // callers.
  for (int i = 0; i < 8; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing waiting (or a connection that went away at once)
    const std::string peer = peer_name(sa);
    // Over the connection limit the socket is closed without a word; connections still lingering
    // after a refusal count towards the limit too.
    if (static_cast<int>(conns_.size()) >= MAX_CONNECTIONS) {
      log_.host("connection from %s closed: too many connections", peer.c_str());
      ::close(fd);
      continue;
    }
    const int line = free_line();
    if (line < 0) {
      refuse(fd, peer, "all lines busy");
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = peer;
    c->line = line;
    if (!c->tn.ok()) {
      log_.host("connection from %s closed: no memory for its telnet state", peer.c_str());
      ::close(fd);
      continue;
    }
    c->tn.greet();
    log_.line(line, "caller connected from %s", peer.c_str());
    conns_.push_back(std::move(c));
  }
}

// The refused caller is sent the busy notice through an ordinary closing connection, so it is
// written and the socket closed like any other ending; with no line held, nothing more is logged.
void Listener::refuse(int fd, const std::string& peer, const char* why) {
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->peer = peer;
  c->end = why;
  log_.host("connection from %s refused: %s", peer.c_str(), why);
  c->tn.send(BUSY);
  begin_closing(*c);
  conns_.push_back(std::move(c));
}

// Writing first frees room, reading then takes new input, then a hang-up ends the connection;
// phase work, a second write and the timers follow. Each stage may finish the connection, hence
// the repeated fd checks.
void Listener::serve(Connection& c, short revents) {
  if (c.fd < 0) return;
  if ((revents & POLLOUT) != 0) write_to(c);
  if (c.fd < 0) return;
  if ((revents & POLLIN) != 0) read_from(c);
  if (c.fd < 0) return;
  // POLLRDHUP without POLLIN means the peer shut down with nothing left to read; with POLLIN the
  // read takes the remaining bytes and later sees the end itself.
  if ((revents & (POLLHUP | POLLERR)) != 0 || ((revents & POLLRDHUP) != 0 && (revents & POLLIN) == 0)) {
    if (c.phase == Connection::Phase::closing) finish(c);
    else drop(c, "connection dropped");
    return;
  }
  switch (c.phase) {
    case Connection::Phase::negotiating:
      negotiate(c);
      break;
    case Connection::Phase::naming:
      ask_name(c);
      break;
    case Connection::Phase::door:
      resize(c);
      feed_keys(c);
      break;
    case Connection::Phase::closing:
      break;
  }
  if (c.fd < 0) return;
  if (!c.tn.output().empty()) write_to(c);
  if (c.fd < 0) return;
  check_timers(c);
}

void Listener::read_from(Connection& c) {
  char buf[READ_CHUNK];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  // A socket with nothing to read just now, or an interrupted call, is not an ending.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    if (c.phase == Connection::Phase::closing) finish(c);
    else drop(c, n == 0 ? "connection closed by the caller" : "connection lost");
    return;
  }
  // Bytes from a closing connection are read only to notice when it closes, then thrown away.
  if (c.phase == Connection::Phase::closing) return;  // a leaving caller's last bytes
  c.tn.receive(buf, static_cast<size_t>(n));
  if (c.tn.broken()) {
    drop(c, "the caller sent compressed data unasked");
    return;
  }
  if (!c.tn.keys().empty()) {
    c.last_input = clock::now();
    c.warned = false;
    // The keys wait in the connection until the phase takes them.
    std::string& k = c.tn.keys();
    if (c.utf8) {
      // The decoder gets one byte at a time and may keep part of a character until the next read
      // completes it.
      for (const char ch : k) c.decoder.feed(static_cast<unsigned char>(ch), c.keys);
    } else {
      c.keys += k;
    }
    k.clear();
  }
}

void Listener::write_to(Connection& c) {
  std::string& out = c.tn.output();
  // Sends until everything is out or the kernel buffer is full (EAGAIN); any other failure ends
  // the connection.
  while (!out.empty()) {
    const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.erase(0, static_cast<size_t>(n));
      c.last_output = clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (c.phase == Connection::Phase::closing) finish(c);
    else drop(c, "connection lost");
    return;
  }
  if (out.empty()) c.last_output = clock::now();
  // Once a closing connection has sent everything, its write side is shut so the caller sees the
  // end, while reading goes on until the caller closes or LINGER_MS passes.
  if (c.phase == Connection::Phase::closing && out.empty() && !c.shut) {
    ::shutdown(c.fd, SHUT_WR);
    c.shut = true;
  }
}

// The caller's keys go to the session while the door keeps up with them.
void Listener::feed_keys(Connection& c) {
  // Keys go one at a time. A key that posts input (Enter, or any key on a line in hot-key mode)
  // waits while the line's input backlog or the free block pool is at its limit; it and all later
  // keys stay for a later step.
  size_t used = 0;
  for (; used < c.keys.size(); ++used) {
    const auto ch = static_cast<unsigned char>(c.keys[used]);
    // Counted as used, so the key is dropped rather than waiting forever at the head of the queue.
    if (ch == HANGUP_KEY) continue;  // the local terminal's hang-up key; a network caller hangs up by leaving
    const bool posts = ch == '\r' || ch == '\n' || session_.hot_keys(c.line);
    if (posts && (session_.input_backlog(c.line) >= INPUT_BACKLOG_MAX || session_.free_blocks() < POOL_RESERVE))
      break;
    session_.press(c.line, std::string_view(c.keys).substr(used, 1));
    // A key can end the door or the connection, so the rest of the keys are kept unsent once it
    // did.
    if (c.fd < 0 || c.phase != Connection::Phase::door) {
      ++used;
      break;  // the key hung up, or the door ended under it
    }
  }
  c.keys.erase(0, used);
}

// A new window size reaches the line at once, before the keys that came
// with it; it is logged at most every RESIZE_LOG_MS (the last size always
// is).
void Listener::resize(Connection& c) {
  // A resize reporting no width is ignored.
  if (c.tn.take_resize() && c.tn.cols() > 0) {
    session_.resize(c.line, c.tn.cols(), c.tn.rows());
    c.resize_unlogged = true;
  }
  // Only the last size within RESIZE_LOG_MS is logged, and only once that time has passed since
  // the previous log, on some later step.
  if (!c.resize_unlogged || elapsed_ms(c.resize_logged_at) < RESIZE_LOG_MS) return;
  c.resize_unlogged = false;
  c.resize_logged_at = clock::now();
  // A copy of the configured settings, fitted only to log the width and page length a new door
  // would be given for this window.
  auto fitted = std::make_unique<CallerSettings>(settings_.caller);
  fit_window(*fitted, c.tn.cols(), c.tn.rows());
  log_.line(c.line, "window %dx%d: width %u, page length %d", c.tn.cols(), c.tn.rows(), fitted->acct.linlen,
            fitted->user.u_pagelen);
}

void Listener::negotiate(Connection& c) {
  // Keys typed during negotiation are discarded every step, not only at its end.
  c.keys.clear();  // typed before the door is there: thrown away
  // Waits until negotiation has settled, or for at most NEGOTIATION_MS after which the host goes
  // on with what it has.
  if (!c.tn.settled() && elapsed_ms(c.phase_at) < NEGOTIATION_MS) return;
  const TerminalKind kind = classify_terminal(c.tn.terminal());
  const std::string window =
      c.tn.cols() > 0 ? std::to_string(c.tn.cols()) + "x" + std::to_string(c.tn.rows()) : std::string("not told");
  log_.line(c.line, "terminal %s, window %s%s", c.tn.terminal().empty() ? "not told" : c.tn.terminal().c_str(),
            window.c_str(), kind.known ? (kind.cp437 ? ", CP437 as it is" : ", CP437 shown as UTF-8") : "");
  // Clears the pending resize flag, so the size the door starts with is not passed to the session
  // again as a resize.
  c.tn.take_resize();
  if (settings_.ask_name) {
    c.phase = Connection::Phase::naming;
    c.phase_at = clock::now();
    c.tn.send(NAME_PROMPT);
    return;
  }
  start_door(c);
}

void Listener::ask_name(Connection& c) {
  // A minimal line editor: printable ASCII up to ACCOUNT_NAME_MAX is echoed, backspace or DEL
  // erases with "\b \b", other bytes are ignored.
  for (const char ch : c.keys) {
    const auto k = static_cast<unsigned char>(ch);
    if (k == '\r' || k == '\n') {
      const std::string name = trim(c.name);
      if (!name.empty()) {
        c.name = name;
        // Keys typed after the Enter that starts the door are dropped along with the rest.
        c.keys.clear();
        c.tn.send("\r\n");
        start_door(c);
        return;
      }
      // Three Enters on a blank or all-space name end the connection.
      if (++c.name_tries >= 3) {
        drop(c, "no account name given", "\r\nNo name given: goodbye.\r\n");
        return;
      }
      c.name.clear();
      c.tn.send(NAME_PROMPT);
    } else if (k == 0x08 || k == 0x7f) {
      if (!c.name.empty()) {
        c.name.pop_back();
        c.tn.send("\b \b");
      }
    } else if (k >= 0x20 && k < 0x7f && c.name.size() < ACCOUNT_NAME_MAX) {
      c.name.push_back(ch);
      c.tn.send(std::string_view(&ch, 1));
    }
  }
  c.keys.clear();
}

void Listener::start_door(Connection& c) {
  CallerSettings cs = settings_.caller;
  const std::string name = settings_.ask_name ? c.name
                           : cs.acct.acctname[0] != '\0' ? std::string(cs.acct.acctname)
                                                         : "Caller " + std::to_string(c.line);
  std::snprintf(cs.acct.acctname, sizeof cs.acct.acctname, "%s", name.c_str());
  if (settings_.ask_name || cs.acct.realname[0] == '\0')
    std::snprintf(cs.acct.realname, sizeof cs.acct.realname, "%s", name.c_str());
  if (cs.acct.acctnum[0] == '\0') std::snprintf(cs.acct.acctnum, sizeof cs.acct.acctnum, "%d", c.line + 1);
  fit_window(cs, c.tn.cols(), c.tn.rows());
  const TerminalKind kind = classify_terminal(c.tn.terminal());
  // An unrecognised terminal keeps the configured ANSI and character set; a recognised one sets
  // cp437 to 0 for a terminal that shows CP437 as it is and 1 for one shown UTF-8.
  if (kind.known) {
    cs.user.u_ansi = kind.ansi ? 1 : 0;
    cs.cp437 = kind.cp437 ? 0 : 1;
  }
  // Decides from now on whether the caller's keys are decoded from UTF-8.
  c.utf8 = shows_utf8(cs);
  const std::string err = session_.take_caller(c.line, cs);
  if (!err.empty()) {
    log_.line(c.line, "door for %s not started: %s", c.peer.c_str(), err.c_str());
    drop(c, "the door did not start", "\r\nThe door could not be started; sorry.\r\n");
    return;
  }
  c.phase = Connection::Phase::door;
  c.phase_at = c.last_input = clock::now();
  c.warned = false;
}

// Closing connections end after LINGER_MS whatever else happens. During the door, output over
// OUTPUT_MAX or output that has not moved for STALL_MS ends the connection.
void Listener::check_timers(Connection& c) {
  if (c.phase == Connection::Phase::closing) {
    if (elapsed_ms(c.phase_at) >= LINGER_MS) finish(c);
    return;
  }
  if (c.phase == Connection::Phase::door && c.tn.output().size() > OUTPUT_MAX) {
    drop(c, "output backed up: the caller takes nothing");
    return;
  }
  if (c.phase == Connection::Phase::door && !c.tn.output().empty() && elapsed_ms(c.last_output) >= STALL_MS) {
    drop(c, "output stalled: the caller takes nothing");
    return;
  }
  // The idle timer runs in every phase but closing; since last_input starts at the connection, it
  // also limits negotiation and naming.
  const int idle_s = settings_.idle_timeout_s;
  if (idle_s <= 0) return;
  const int idle_ms = elapsed_ms(c.last_input);
  if (idle_ms >= idle_s * 1000) {
    drop(c, "idle too long", "\r\n\r\nYou have been idle too long: goodbye.\r\n");
    return;
  }
  // The warning comes once per idle stretch: with a 600 s timeout and a 60 s warning, it is sent
  // after 540 s, and a key resets warned.
  const int warn_s = std::min(settings_.idle_warning_s, idle_s);
  if (!c.warned && warn_s > 0 && idle_ms >= (idle_s - warn_s) * 1000) {
    c.warned = true;
    char text[128];
    std::snprintf(text, sizeof text, "\r\n\r\nAre you still there? Press a key within %d seconds, or the line hangs up.\r\n",
                  warn_s);
    c.tn.send(text);
    log_.line(c.line, "idle for %s: warned", duration_text(idle_ms).c_str());
  }
}

// ---- Output from the session ----

void Listener::shown(int line, std::string_view bytes) {
  // Output for a line whose caller is not yet, or no longer, in the door phase is dropped.
  Connection* c = holding(line);
  if (c == nullptr || c->phase != Connection::Phase::door) return;
  // Beyond the bound nothing more is kept: the next step hangs up.
  if (c->tn.output().size() <= OUTPUT_MAX) c->tn.send(bytes);
}

// The door ended on its own, so the connection closes without hanging the line up again.
void Listener::line_freed(int line) {
  Connection* c = holding(line);
  if (c == nullptr) return;
  c->end = "the door ended";
  begin_closing(*c);
}

// ---- Ends ----

// The caller has gone or must go: the line is hung up (the door ends in its
// own time) and the connection closes after `goodbye`.
void Listener::drop(Connection& c, const char* why, std::string_view goodbye) {
  // Repeated drops of a closing connection do nothing; only a connection in the door phase has a
  // line for the session to hang up.
  if (c.phase == Connection::Phase::closing) return;
  c.end = why;
  if (c.phase == Connection::Phase::door) session_.hang_up(c.line, why);
  if (!goodbye.empty()) c.tn.send(goodbye);
  begin_closing(c);
}

void Listener::begin_closing(Connection& c) {
  const int line = c.line;
  // Only a connection that held a line logs its end here; a refused one was logged when refused.
  if (line >= 0) {
    log_.line(line, "caller from %s disconnected after %s: %s", c.peer.c_str(),
              duration_text(elapsed_ms(c.connected_at)).c_str(), c.end.c_str());
  }
  c.line = -1;  // the line is the session's again
  c.phase = Connection::Phase::closing;
  c.phase_at = clock::now();
  // When output still waits, write_to() shuts the write side once it has all gone.
  if (c.tn.output().empty() && !c.shut && c.fd >= 0) {
    ::shutdown(c.fd, SHUT_WR);
    c.shut = true;
  }
}

void Listener::finish(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

// Every live connection is dropped with a goodbye naming why, output is pushed for up to LINGER_MS
// in 10 ms pauses until nothing waits, then all sockets and the listening socket are closed.
void Listener::close_all(const char* why) {
  for (auto& c : conns_) {
    if (c->fd < 0 || c->phase == Connection::Phase::closing) continue;
    char text[160];
    std::snprintf(text, sizeof text, "\r\n\r\n%s: goodbye.\r\n", why);
    drop(*c, why, text);
  }
  const auto until = clock::now() + std::chrono::milliseconds(LINGER_MS);
  while (clock::now() < until) {
    bool pending = false;
    for (auto& c : conns_) {
      if (c->fd < 0) continue;
      write_to(*c);
      if (c->fd >= 0 && !c->tn.output().empty()) pending = true;
    }
    if (!pending) break;
    ::usleep(10000);
  }
  for (auto& c : conns_) finish(*c);
  conns_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zv::host
