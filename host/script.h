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
//   exit SECONDS          wait up to SECONDS (0..3600) until the door ended
// TEXT is the rest of the line after the one blank behind the verb (expect:
// behind the number), with the escapes \r \n \t \e (escape) \\ and \xHH.
//
// Errors name the file and the line: "session.script:7: ...".
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace zv::host {

enum class Op { expect, send, key, pause, hangup, exit };

struct Step {
  Op op = Op::pause;
  int ms = 0;          // expect and exit: how long to wait; pause: how long to pause
  std::string text;    // expect, send, key: the text, escapes resolved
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
