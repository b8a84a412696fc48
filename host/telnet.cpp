// telnet: see telnet.h.
#include "telnet.h"

#include <libtelnet.h>

#include <algorithm>
#include <cctype>

namespace zv::host {
namespace {

// What the host agrees to when the caller asks (us: options the host
// performs; him: options the caller performs). Everything else is refused.
const telnet_telopt_t OPTIONS[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// Bytes handed to libtelnet at a time (see "broken" in telnet.h).
constexpr std::size_t RECEIVE_SLICE = 64;

// Erase Character from the caller is turned into this byte, so a door sees the same key that a
// local backspace would give.
constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';
constexpr unsigned char BACKSPACE = 0x08;

// Only `s` is upper-cased, so every prefix passed in must already be upper case; "syncterm-256"
// matches "SYNCTERM".
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// The BBS families are tried before the plain ones, and matching is by prefix: "ANSI-BBS" falls
// under "ANSI". A name in neither list, such as "XTERM", keeps the defaults: ANSI on, CP437 off.
TerminalKind classify_terminal(std::string_view name) {
  static constexpr std::string_view BBS[] = {"ANSI",    "PC-ANSI",   "PCANSI", "SCOANSI", "SYNCTERM",
                                             "NETRUNNER", "MTELNET", "CTERM",  "QODEM"};
  static constexpr std::string_view PLAIN[] = {"DUMB", "UNKNOWN", "NETWORK", "TTY"};
  TerminalKind k;
  // An empty name returns the defaults untouched, leaving the choice to the host's settings.
  if (name.empty()) return k;
  k.known = true;
  for (const std::string_view b : BBS)
    if (starts_with_nocase(name, b)) {
      k.cp437 = true;
      return k;
    }
  for (const std::string_view p : PLAIN)
    if (starts_with_nocase(name, p)) {
      k.ansi = false;
      return k;
    }
  return k;
}

// `this` is libtelnet's user data, so every event comes back to this object; that is why copying
// is deleted. A null result (no memory) makes every method a no-op.
Telnet::Telnet() { t_ = telnet_init(OPTIONS, &Telnet::on_event, 0, this); }

Telnet::~Telnet() {
  if (t_ != nullptr) telnet_free(t_);
}

// Nothing is written here: each negotiation comes back through TELNET_EV_SEND and is appended to
// out_ for the owner to write. ECHO gets only WILL because the host, not the caller, echoes.
void Telnet::greet() {
  if (t_ == nullptr) return;
  telnet_negotiate(t_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(t_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(t_, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(t_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(t_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(t_, TELNET_DO, TELNET_TELOPT_NAWS);
  telnet_negotiate(t_, TELNET_DO, TELNET_TELOPT_TTYPE);
}

// broken_ is checked before every slice, so once a compression start marker turns it on, the rest
// of the input is dropped. For example, 200 bytes go in as 64, 64, 64 and 8.
void Telnet::receive(const char* data, std::size_t n) {
  for (std::size_t off = 0; off < n && t_ != nullptr && !broken_; off += RECEIVE_SLICE)
    telnet_recv(t_, data + off, std::min(RECEIVE_SLICE, n - off));
}

// telnet_send escapes IAC on both paths. In binary mode the bytes otherwise go out unchanged.
void Telnet::send(std::string_view bytes) {
  if (t_ == nullptr || broken_ || bytes.empty()) return;
  if (binary_out_) {
    telnet_send(t_, bytes.data(), bytes.size());
    return;
  }
  // NVT: a carriage return is followed by a line feed or a NUL.
  std::size_t from = 0;
  // A CR already followed by LF passes through. Any other CR ends a piece and gets a NUL after it:
  // "A\rB" goes out as "A\r", NUL, "B", and a trailing CR as CR NUL.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != CR) continue;
    if (i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) == LF) continue;
    telnet_send(t_, bytes.data() + from, i + 1 - from);
    static const char nul = '\0';
    telnet_send(t_, &nul, 1);
    from = i + 1;
  }
  if (from < bytes.size()) telnet_send(t_, bytes.data() + from, bytes.size() - from);
}

// Clearing the flag means each NAWS report is seen once, however often cols() and rows() are read.
bool Telnet::take_resize() {
  const bool r = resized_;
  resized_ = false;
  return r;
}

void Telnet::on_event(telnet_t*, telnet_event_t* ev, void* self) { static_cast<Telnet*>(self)->event(*ev); }

void Telnet::event(telnet_event_t& ev) {
  switch (ev.type) {
    case TELNET_EV_DATA:
      if (!broken_) data(ev.data.buffer, ev.data.size);
      return;
    // Protocol replies and escaped output both land in out_, in the order libtelnet produced them.
    case TELNET_EV_SEND:
      out_.append(ev.data.buffer, ev.data.size);
      return;
    case TELNET_EV_IAC:
      if (ev.iac.cmd == TELNET_EC && !broken_) keys_.push_back(static_cast<char>(BACKSPACE));
      return;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
      // WILL and WONT speak of the caller's side, while DO and DONT speak of the host's.
      option(ev.neg.telopt, ev.type == TELNET_EV_WILL, true);
      return;
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
      option(ev.neg.telopt, ev.type == TELNET_EV_DO, false);
      return;
    case TELNET_EV_SUBNEGOTIATION:
      subnegotiation(ev.sub.telopt, ev.sub.buffer, ev.sub.size);
      return;
    case TELNET_EV_TTYPE:
      // Only IS carries a name; a SEND from the caller is ignored.
      if (ev.ttype.cmd == TELNET_TTYPE_IS) terminal_type(ev.ttype.name);
      return;
    case TELNET_EV_COMPRESS:
      // A zero state (compression ending) changes nothing; any start marks the connection broken.
      if (ev.compress.state != 0) broken_ = true;
      return;
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
      ++errors_;
      return;
    default:
      return;  // ZMP, ENVIRON, MSSP: options the host never agreed to
  }
}

// Data bytes: Enter arrives as CR NUL or CR LF (or a lone CR); it becomes
// one CR.
void Telnet::data(const char* p, std::size_t n) {
  // after_cr_ lasts across calls, so a CR at the end of one receive and a NUL at the start of the
  // next still collapse. "\r\r\n" gives "\r\r".
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const bool after_cr = after_cr_;
    after_cr_ = c == CR;
    if (after_cr && (c == 0 || c == LF)) continue;
    keys_.push_back(static_cast<char>(c));
  }
}

void Telnet::option(unsigned char telopt, bool enabled, bool his_side) {
  switch (telopt) {
    case TELNET_TELOPT_BINARY:
      (his_side ? binary_in_ : binary_out_) = enabled;
      return;
    case TELNET_TELOPT_NAWS:
      // Only a pending answer turns to refused, so a WONT after a NAWS report leaves it as given.
      if (his_side && !enabled && naws_ == Answer::pending) naws_ = Answer::refused;
      return;
    case TELNET_TELOPT_TTYPE:
      if (!his_side) return;
      if (enabled) {
        // SEND is asked only while no name has arrived, so a repeated WILL does not ask again.
        if (terminal_.empty()) telnet_ttype_send(t_);
      } else if (ttype_ == Answer::pending) {
        ttype_ = Answer::refused;
      }
      return;
    default:
      return;
  }
}

void Telnet::subnegotiation(unsigned char telopt, const char* p, std::size_t n) {
  // Any other size is ignored. The payload is width then height, each high byte first: bytes 0 80
  // 0 24 give 80 columns and 24 rows.
  if (telopt != TELNET_TELOPT_NAWS || n != 4) return;
  const auto b = [p](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(p[i])); };
  cols_ = b(0) << 8 | b(1);
  rows_ = b(2) << 8 | b(3);
  naws_ = Answer::given;
  resized_ = true;
}

void Telnet::terminal_type(const char* name) {
  // The first IS answer wins; later names are ignored.
  if (name == nullptr || ttype_ == Answer::given) return;
  std::string t;
  // Only bytes 0x21..0x7E are kept, upper-cased, until 40 are kept: "xterm-256color" becomes
  // "XTERM-256COLOR".
  for (const char* q = name; *q != '\0' && t.size() < TERMINAL_NAME_MAX; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c > 0x20 && c < 0x7f) t.push_back(static_cast<char>(std::toupper(c)));
  }
  terminal_ = t;
  ttype_ = Answer::given;
}

}  // namespace zv::host
