// script: the callers' scripts of the reference host.
//
// Format: "#" at the start of a line (after blanks) makes it a comment;
// blank lines are ignored. "[line N]" (N in 0..63) starts the steps of the
// caller on line N; each line names one section at most. Steps, one a line:
//   expect SECONDS TEXT   wait up to SECONDS (0..3600) until the caller has
//                         seen TEXT, looking behind what earlier expectations
//                         matched
//   send TEXT             type TEXT, then Enter
//   key TEXT              type the bytes of TEXT only
//   pause MS              wait MS milliseconds (0..3600000)
//   hangup                the caller hangs up
//   exit SECONDS [END]    wait up to SECONDS (0..3600) until the door ended,
//                         and check how: END is an exit status (0..255) or
//                         a signal name such as SIGSEGV; without END the door
//                         must exit with status 0
//   screen ROW TEXT       wait until row ROW of the caller's screen reads
//                         TEXT (both without trailing blanks; TEXT may be
//                         empty: the row is blank)
//   screen-at ROW COL TEXT  wait until the cells of row ROW from column COL
//                         on begin with TEXT (blanks count)
//   snap NAME             save the caller's screen now as NAME
//   screen-wait SECONDS   how long the screen steps after it wait (0..3600;
//                         10 until the first screen-wait of a line)
// TEXT is the rest of the line after the one blank behind the verb (expect:
// behind the number; screen and screen-at: behind the last number), with
// the escapes \r \n \t \e (escape) \\ and \xHH. Screen steps compare
// characters as the screen shows them, so their TEXT is UTF-8: CP437 box
// lines are written as the characters they show ("╔═╗"). ROW and COL count
// from 1, as the cursor positions of ANSI sequences do: "ESC [ 5 ; 10 H"
// writes at row 5, column 10. NAME is 1..64 letters, digits, "_", "-" or "."
// (not first), other than "end" (the snapshot taken when the session ends),
// and used once per line.
//
// Errors name the file and the line: "session.script:7: ...".
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace zv::host {

enum class Op { expect, send, key, pause, hangup, exit, screen, screen_at, snap };

// How long a screen step waits until the first screen-wait of a line.
inline constexpr int SCREEN_WAIT_MS = 10000;

// The snapshot zv-host takes of every caller's screen at the end; no snap
// step may take its name.
inline constexpr char END_SNAPSHOT[] = "end";

// How a door ended: an exit status, or the signal that killed it.
struct DoorEnd {
  bool signaled = false;
  int value = 0;  // exit status 0..255, or signal number
  bool operator==(const DoorEnd&) const = default;
};

// "status 3" or "signal 11 (SIGSEGV)".
std::string describe(const DoorEnd& end);

// The name of signal `sig` ("SIGSEGV"), or "" for one without a name here.
std::string signal_name(int sig);

struct Step {
  Op op = Op::pause;
  int ms = 0;          // expect, exit, screen, screen_at: how long to wait; pause: how long to pause
  std::string text;    // expect, send, key, screen, screen_at: the text, escapes resolved; snap: the name
  int row = 0;         // screen, screen_at: the row, from 1
  int col = 0;         // screen_at: the column, from 1
  DoorEnd end;         // exit: how the door must end
  std::string where;   // "NAME:LINE" of the step, for messages
};

struct LineScript {
  std::string where;        // "NAME:LINE" of its [line N]
  std::vector<Step> steps;
};

struct Script {
  std::map<int, LineScript> lines;  // by line number
};

// `s` with the escapes \r \n \t \e \\ and \xHH resolved; a backslash before
// any other character stands for that character, a lone backslash at the end
// for itself, and \x without two hex digits for "\x".
std::string unescape(const std::string& s);

// Reads a script from `in` into `script` (which it clears first). `name`
// names the text in messages and in the steps' `where`. Returns "" or
// "NAME:LINE: what is wrong" for the first line that was not understood.
std::string parse_script(std::istream& in, const std::string& name, Script& script);

// parse_script on the file `path`; "PATH: cannot read: REASON" when it
// cannot be opened.
std::string load_script(const std::string& path, Script& script);

}  // namespace zv::host
