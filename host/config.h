// config: the reference host's settings file.
//
// Format: one "key = value" a line; "#" starts a comment that runs to the
// end of the line; blank lines are ignored. Keys before the first section
// are the host's; "[line N]" (N in 0..63) starts the settings of the caller
// on line N, which last until the next section. A key given twice keeps its
// last value. Host keys:
//   lines = 2                 number of lines (1..64)
//   door = /path/door ARG     door command when none is given on the command line
//   hangup_grace = 3          seconds a door has to end after a hang-up (0..600)
// Line keys:
//   name = Alice              account name (acct_rec.acctname)
//   ansi = 1                  user_rec.u_ansi (-1..1); 0: escape sequences are removed
//   width = 80                screen width, acct_rec.linlen (1..1000)
//   pagelen = 24              user_rec.u_pagelen (0..1000), 0 = no paging
//   linefeeds = y             acct_rec.linfed (y or n): line feed after each carriage return
//   cp437 = 1                 show CP437 bytes as UTF-8 (0 or 1)
//
// Errors name the file and the line: "host.conf:7: ...".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "records.h"

namespace zv::host {

// The caller on one line, as the host puts it into the segment. Fields the
// host manages itself (user_rec.u_stat, doors_id, door_inq, door_outq) are
// not taken from here.
struct CallerSettings {
  acct_rec acct;  // the caller's account: acct[line]
  user_rec user;  // the line's door state: user[line]
  bool cp437 = false;  // show CP437 bytes as UTF-8
};

struct HostSettings {
  int lines = 1;                  // nchans
  std::vector<std::string> door;  // door command; empty: none configured
  int hangup_grace_ms = 3000;     // from a hang-up to SIGHUP for a door still running
  CallerSettings line[MAX_LINES];
};

// Sets `s` to the defaults: one line, no door, a grace of 3 s, and on every
// line a caller named "Caller N" with ANSI, 80 columns, no paging, line
// feeds after carriage returns and no CP437 translation.
void default_settings(HostSettings& s);

// Reads settings from `in` over what `s` holds. `name` names the text in
// messages. Returns "" when every line was understood, otherwise
// "NAME:LINE: what is wrong" for the first line that was not; `s` may then
// hold the settings read before it. Does not block beyond reading `in`.
std::string parse_config(std::istream& in, const std::string& name, HostSettings& s);

// parse_config on the file `path`; "PATH: cannot read: REASON" when it
// cannot be opened.
std::string load_config(const std::string& path, HostSettings& s);

}  // namespace zv::host
