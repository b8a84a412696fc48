// session: one run of the reference host: the host engine, a door on every
// line that has a caller, and the callers themselves.
//
// A caller is either the local terminal (interactive: the terminal on
// standard input is the caller on line 0, in raw mode) or a script (every
// line the script names gets a caller who follows its steps). What a caller
// is shown passes through show(); what a caller types passes through
// press(). Between the two sits the line discipline of a host:
//   - typed text goes to the door as one 202 block when Enter is pressed,
//     echoed as the door asked (on, off, stars); backspace and delete edit
//     the line; other control characters and the escape sequences of
//     cursor and function keys never reach the door;
//   - while the line's user_rec.hotkeys is 1 (one_key() sets it while it
//     waits), each key goes to the door at once as a 202 block of its own,
//     Enter as an empty one, echoed without a line end;
//   - a block that ends a page (its page flag set) holds the line's output
//     behind a "more" prompt: Enter (or any other key) continues, N goes on
//     without prompts until the caller next sends the door input, S drops
//     the rest of the line's queued output (its blocks go back to the
//     pools); the prompt is erased after the answer;
//   - bytes from 0x80 up are shown as their CP437 characters in UTF-8 when
//     the caller's settings ask for it.
//
// Requests on queue 128: 218 goes to the log with the line; 210 is
// answered (by the engine) with 244 once the line's output is out; 205 and
// a hang-up post 243 to the door, and a door still running after the
// configured grace gets SIGHUP, two seconds later SIGKILL; 239 sends SIGUSR1
// to the process named (never to 0 or 1); 240/241/242 set the line's echo
// on, off, stars; 213 forgets the caller's half-typed line; the rest is
// logged with the line it names. When a door ends its line is freed (caller
// flag and door id cleared); output it queued is still shown.
//
// Verdict. Every unmet expectation is a Failure: a script step that timed
// out or can no longer be met (an expect whose door ended with its output
// all shown), a door that did not end with status 0 (or with what the
// script's exit step names), a door that could not be started, a
// transcript that could not be written, the session's time limit. The door
// program's standard output and error reach the log as they come, tagged
// with the line.
//
// Screens: every local and scripted caller's line also feeds a terminal
// emulator (screen.h)
// of the caller's size with exactly the bytes the caller is shown, in the
// character set the caller's terminal reads (UTF-8 where the host
// translates CP437, CP437 where it sends the bytes raw). Script steps check
// its rows and cells and save it; with a snapshot directory every caller's
// screen is written there at every snap step and when the session ends, as
// HTML and as plain text: line<N>-<NAME>.html / .txt, the last one
// line<N>-end.html / .txt. A failed screen step logs the screen beside
// what was expected.
//
// Network callers (SessionOptions::listen, listen.h). The lines that
// neither the local terminal nor a script holds take telnet callers as
// they come: the listener calls take_caller() when one connects, passes its
// keys to press(), and gets what the caller is shown and the end of each
// door. Such a line is free again once its door has ended; every door's end
// is judged as it happens. These lines keep no transcript and no screen. A listening session does not end when its doors
// do: it runs until a stop signal (its normal end when it only listens),
// its time limit, or the end of the local caller's door.
//
// The loop (run()) repeats its named steps until every door has ended,
// every script is done and no "more" prompt waits (and the log has been
// quiet for a moment, so that late requests are served), or a stop signal
// came: serve the engine, serve the network, log the doors' output, read
// the local terminal, run the scripts, chase doors that outlive a hang-up,
// check the time limit.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "engine.h"
#include "hostlog.h"
#include "screen.h"
#include "script.h"

namespace zv::host {

struct SessionOptions {
  std::vector<std::string> door;  // the door command, run on every line with a caller
  bool interactive = false;       // the local terminal is the caller on line 0
  int limit_s = 120;              // the whole session's time limit; 0: none
  std::string out_dir;            // scripted: where the transcripts go (created); "" for none
  bool private_ipc = false;       // run in an IPC namespace of its own
  bool reuse = false;             // take over an existing host segment
  std::string snapshot_dir;       // where the screens' snapshots go (created); "" for none
  std::string listen;             // "[ADDR:]PORT": telnet callers on the other lines; "" none
};

// The size of a caller's screen: `linlen` columns (80 when outside 35..128,
// as line output takes it) and `u_pagelen` rows (24 without paging), at
// most MAX_SCREEN_SIZE each.
struct ScreenSize {
  int rows = 24;
  int cols = 80;
};
ScreenSize caller_screen_size(const CallerSettings& caller);

// Checks that every screen and screen-at step of `script` names a row and
// column within its caller's screen. Returns "" or "NAME:LINE: what is
// wrong" for the first step that does not.
std::string check_screen_steps(const HostSettings& settings, const Script& script);

class Listener;

// An unmet expectation: where in the script ("NAME:LINE", empty when not
// tied to a script), the line (-1 for the session), and what was expected
// and what happened.
struct Failure {
  Failure() = default;
  Failure(std::string where_, int line_, std::string what_, std::string screen_ = "")
      : where(std::move(where_)), line(line_), what(std::move(what_)), screen(std::move(screen_)) {}
  std::string where;
  int line = -1;
  std::string what;
  std::string screen;  // a failed screen step: the caller's screen then, one row a line (see screen_dump)
};

// The screen as it is, for a person: a heading with its size and the
// cursor, then every row numbered from 1, trailing blanks removed, the row
// `mark` (from 1; 0 for none) marked with ">":
//       the screen (24 rows of 80 columns; cursor at row 8, column 14):
//          1 | Main menu
//       >  5 |          Gold and red
// Each line is indented by two blanks and ends in "\n".
std::string screen_dump(const Screen& s, int mark);

// "NAME:LINE: line N: what" (or without the parts that are empty).
std::string describe(const Failure& f);

class Session {
 public:
  using clock = std::chrono::steady_clock;

  // `script` and `log` must outlive the session; `settings` is copied.
  Session(const HostSettings& settings, const Script& script, const SessionOptions& opt, HostLog& log);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the transcript and snapshot directories, starts the host (segment, semaphores,
  // lines) and a door for every caller. Returns "" or why the session could
  // not start (a door program that cannot be executed included); the host
  // is then stopped again.
  std::string start();

  // Runs the session until it is over (see the top). `stop` points to a flag
  // a signal handler sets to the signal's number; it ends the loop.
  void run(const volatile std::sig_atomic_t* stop);

  // Puts the local terminal back, checks how the doors ended, writes the
  // transcripts (scripted) and the end snapshots (with a snapshot
  // directory), logs the verdict and stops the host. Call once, after
  // run().
  void finish();

  const std::vector<Failure>& failures() const { return failures_; }
  int stopped_by() const { return stopped_by_; }  // the signal that stopped run(), 0 when none
  // Only network callers: a stop signal is this session's normal end.
  bool only_network() const { return net_only_; }

  // Keys typed by the caller on `line`, as a terminal sends them; the
  // hang-up key (Ctrl-]) hangs up.
  void press(int line, std::string_view keys);

  // Called with every byte string a caller is shown, after the host's own
  // handling (front ends add terminals or recorders here).
  std::function<void(int line, std::string_view bytes)> on_show;

  // The caller on the line has gone (or must go): 243 to the door, then
  // SIGHUP and SIGKILL if it does not end in time. `why` goes to the log.
  void hang_up(int line, const char* why);

  // ---- Callers who come and go (the network listener; session_net.cpp) ----

  int lines() const { return settings_.lines; }

  // Whether the line can take a network caller now: neither the local
  // terminal nor a script holds it, and no door of an earlier caller still
  // runs on it.
  bool line_free(int line) const;

  // Puts the caller `c` on the free line and starts the door: the line's
  // records in the segment are written from `c` as at the start, and what
  // an earlier caller left (queued blocks, echo mode, prompts) is cleared.
  // Returns "" or why the door did not start (the line stays free).
  std::string take_caller(int line, const CallerSettings& c);

  // The caller's window changed: its width and height become the line's
  // acct_rec.linlen and user_rec.u_pagelen at once, as fit_window()
  // (listen.h) brings them into range.
  void resize(int line, int cols, int rows);

  // Input blocks waiting on the door input queue of the line (its door has
  // not read them yet). Takes the queue lock for a moment.
  int input_backlog(int line);

  // Free message blocks in the pool all lines share.
  int free_blocks();

  // Whether the line's door waits for hot keys (user_rec.hotkeys is 1).
  bool hot_keys(int line);

  // Where the session listens ("ADDR:PORT"), "" when it does not.
  std::string listen_address() const;

 private:
  struct LineState {
    bool used = false;
    pid_t door = -1;
    bool door_done = false;
    DoorEnd end;               // how the door ended
    bool end_checked = false;  // an exit step has judged it
    size_t logged = 0;         // bytes of the door's output already logged
    std::string raw;    // what the caller was shown, as shown
    std::string plain;  // the same without escape sequences, line ends as "\n"
    int esc = 0;        // plain-text filter: 0 text, 1 after ESC, 2 in CSI
    bool last_cr = false;
    int echo = 1;       // 0 off, 1 on, 2 stars
    std::string typed;  // the line being typed
    bool last_typed_cr = false;
    int key_esc = 0;    // input filter: 0 keys, 1 after ESC, 2 in CSI, 3 after ESC O
    bool more = false;  // a "more" prompt waits for a key
    bool nonstop = false;  // no "more" prompts until the caller sends input
    bool hung = false;
    int kill_stage = 0;  // 0 243 posted, 1 SIGHUP sent, 2 SIGKILL sent
    clock::time_point hung_at;
    // The script.
    const LineScript* script = nullptr;
    size_t step = 0;
    bool step_begun = false;
    clock::time_point step_at;
    size_t cursor = 0;  // where the next expectation looks in plain
    std::optional<Screen> screen;  // what the caller's terminal shows
    bool script_done = true;
    clock::time_point done_at;
  };

  // Start.
  std::string start_host();
  void configure_lines();
  std::string start_doors();
  void enter_raw_mode();

  // The loop's steps.
  bool stop_requested();
  void serve_engine();
  void log_door_output(bool all);
  void log_door_output(int line, bool all);
  void read_local_terminal();
  void run_scripts();
  void chase_hung_doors();
  void check_time_limit();
  bool over();

  // The engine's hooks.
  void on_output(int line, const OutputBlock& b);
  void on_request(const Request& r);
  void on_door_exit(pid_t pid, int status);

  // Callers (session_io.cpp).
  void show(int line, const std::string& bytes);
  void show_hint();
  void add_plain(LineState& l, const std::string& bytes);
  bool filter_key(LineState& l, unsigned char c);
  void type_byte(int line, unsigned char c);
  void type_hot_key(int line, unsigned char c);
  void answer_more(int line, unsigned char c);
  void send_input(int line, const std::string& text);
  std::string newline(int line) const;

  // Network callers (session_net.cpp).
  std::string start_listening();
  void serve_network();
  bool nobody_on();
  void judge_door_end(int line);

  // Scripts.
  void advance(int line);
  int expect_step(int line, const Step& st, int ms);
  int exit_step(int line, const Step& st, int ms);
  int screen_step(int line, const Step& st, int ms);
  std::string screen_text(int line, const Step& st) const;
  // Records the failure, logs it (with the screen, when given) and hangs
  // the caller up.
  void fail(int line, const std::string& where, const std::string& what, const std::string& screen = "");
  std::string last_seen(int line) const;

  // End.
  void check_door_ends();
  void write_transcripts();
  // The line's screen as DIR/line<N>-<name>.html and .txt; a file that
  // cannot be written is logged and counts as a failure.
  void save_snapshot(int line, const std::string& name);
  void restore_terminal();

  bool line_ok(int line) const;

  HostSettings settings_;  // a copy: a network caller's settings replace its line's
  const Script& script_;
  SessionOptions opt_;
  HostLog& log_;
  Engine engine_;
  LineState lines_[MAX_LINES];
  std::vector<int> callers_;
  std::vector<Failure> failures_;
  clock::time_point t0_;
  clock::time_point last_request_;
  bool all_done_ = false;
  clock::time_point all_done_at_;
  bool timed_out_ = false;
  int stopped_by_ = 0;
  const volatile std::sig_atomic_t* stop_ = nullptr;
  termios saved_tty_{};
  bool tty_raw_ = false;
  std::unique_ptr<Listener> net_;
  bool net_line_[MAX_LINES] = {};  // lines for network callers
  bool net_only_ = false;          // no local or scripted caller: only network ones
};

}  // namespace zv::host
