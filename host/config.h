// config: the reference host's settings file.
//
// Format: one "key = value" a line; "#" starts a comment that runs to the
// end of the line; blank lines are ignored. Keys before the first section
// are the host's; "[line N]" (N in 0..63) starts the settings of the caller
// on line N, which last until the next section; "[caller]" starts the
// template of the callers who connect over the network (zv-host --listen),
// which takes the same keys as a line and ask_name. A key given twice
// keeps its last value.
//
// Host keys:
//   lines = 2                 number of lines (1..64)
//   door = /path/door ARG     door command when none is given on the command line
//   hangup_grace = 3          seconds a door has to end after a hang-up (0..600)
//   cfg.FIELD = VALUE         a field of the host's cfg_rec, for instance
//                             data_path = /srv/bbs/data/  (the "cfg." may be left out)
//   idle_timeout = 600        network callers: seconds without a key before the
//                             line hangs up (0..86400, 0 = never)
//   idle_warning = 60         ... and how many seconds before that they are warned (0..86400)
// Line keys:
//   name = Alice              account name (acct_rec.acctname)
//   ansi = 1                  user_rec.u_ansi (-1..1); 0: escape sequences are removed
//   width = 80                screen width, acct_rec.linlen (1..1000)
//   pagelen = 24              user_rec.u_pagelen (0..1000), 0 = no paging
//   linefeeds = y             acct_rec.linfed (y or n): line feed after each carriage return
//   cp437 = 1                 show CP437 bytes as UTF-8 (0 or 1; default: 1 when ansi is not 0)
//   acct.FIELD = VALUE        a field of the caller's acct_rec, e.g. realname, priv_level
//   user.FIELD = VALUE        a field of the line's user_rec, e.g. time_left_today
// The "acct." or "user." may be left out when only one of the records has
// the field. Array fields take an index: lastmsgscan[3] = 17.
// Template key ([caller] only):
//   ask_name = 1              ask each network caller for an account name (0 or 1)
// A template without a name gives the caller on line N the name "Caller N"
// (also the real name) and the account number N+1.
//
// Values by the field's type: whole numbers in the field's range; texts up
// to the field's size less one; paths (the *_path fields) get a final "/"
// when they lack one; one-byte fields take a number 0..255 or one
// character that is not a digit; dates (creat_date, log_time, ...) take
// seconds since 1970, "now", or a local date "YYYY-MM-DD" with an optional
// "HH:MM"; birthday takes "YYYY-MM-DD", stored as written in its bit
// fields. The fields the host manages itself (user_rec.doors_id, u_stat,
// door_inq, door_outq), the reserved areas and cfg_rec.kt/kt_d are not
// settable.
//
// A NUL byte in a line (before its comment) is refused: the records hold
// NUL-terminated texts. Errors name the file and the line: "host.conf:7: ...".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <zivevuva/records.h>

namespace zv::host {

// The caller on one line, as the host puts it into the segment. Fields the
// host manages itself (user_rec.u_stat, doors_id, door_inq, door_outq) are
// not taken from here.
struct CallerSettings {
  acct_rec acct{};  // the caller's account: acct[line]
  user_rec user{};  // the line's door state: user[line]
  int cp437 = -1;   // show CP437 bytes as UTF-8: 1 yes, 0 no, -1 when u_ansi is not 0
};

struct HostSettings {
  int lines = 1;                  // nchans
  std::vector<std::string> door;  // door command; empty: none configured
  int hangup_grace_ms = 3000;     // from a hang-up to SIGHUP for a door still running
  cfg_rec cfg{};                  // the host's configuration: cfg
  CallerSettings line[MAX_LINES];
  CallerSettings caller;          // template of the network callers ([caller])
  bool ask_name = false;          // network callers type their account name
  int idle_timeout_s = 600;       // network callers: hang up after this long without a key; 0 never
  int idle_warning_s = 60;        // ... warned this long before
};

// Sets `s` to the defaults: one line, no door, a grace of 3 s, every path of
// cfg "./" and the sysop "Sysop"; on every line N a caller named
// "Caller N" (also the real name), account number N+1, security level 10,
// 100 credits, 60 minutes left today, created and logged on now, with ANSI
// (and so CP437 shown as UTF-8), 80 columns, line feeds after carriage
// returns, 24 lines a page in the account but no paging by the host
// (u_pagelen 0). The network callers' template is the same caller without
// name, real name and account number; they hang up after 600 s without a
// key, warned 60 s before.
void default_settings(HostSettings& s);

// Reads settings from `in` over what `s` holds. `name` names the text in
// messages. Returns "" when every line was understood, otherwise
// "NAME:LINE: what is wrong" for the first line that was not; `s` may then
// hold the settings read before it. A line whose name was set but not its
// real name gets the name as real name too. Does not block beyond reading
// `in`.
std::string parse_config(std::istream& in, const std::string& name, HostSettings& s);

// parse_config on the file `path`; "PATH: cannot read: REASON" when it
// cannot be opened.
std::string load_config(const std::string& path, HostSettings& s);

// Whether the caller on the line is shown CP437 bytes as UTF-8.
bool shows_utf8(const CallerSettings& c);

}  // namespace zv::host
