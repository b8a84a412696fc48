// zivevuva, requests layer: the queue wait, the requests a door sends to
// the host, and the door-id helpers with the wake-up (which falls back on a
// request). Built on the pools and queues (abuf).
#include <zivevuva/zivevuva.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include <zivevuva/semutils.h>
#include "zivevuva_internal.h"

namespace zv {

// ==== Queue waits (WAITS) ====

mdbrec* waitformsg(int q) {
  if (!valid_queue(q) || shm == nullptr) return nullptr;
  for (;;) {
    if (mdbrec* m = dequeue_mdb(q)) return m;
    relinq();
  }
}

namespace {

// Milliseconds on the monotonic clock.
long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The head of a free list, read without the lock: only a hint.
addr32 free_head(pool_item item) {
  const volatile addr32& head = item == pool_item::block ? shm->freemdb : shm->freebuf;
  return head;
}

bool has_caller(int line) {
  if (line < 0) return true;
  if (line >= MAX_LINES) return false;
  const volatile std::int32_t& stat = shm->user[line].u_stat;
  return stat != 0;
}

}  // namespace

bool wait_for_pool(pool_item item, int line) {
  if (shm == nullptr) return false;
  const long long until = now_ms() + static_cast<long long>(POOL_WAIT_SECONDS) * 1000;
  // A host that drains at once is seen at once; a slow one is looked at
  // less and less often.
  unsigned step = POOL_WAIT_FIRST_STEP_USEC;
  for (;;) {
    if (sem_getval(semid, SEM_RUNNING) != 0 || !has_caller(line)) return false;
    if (free_head(item) != 0) return true;
    if (now_ms() >= until) return false;
    ::usleep(step);
    step = step * 2 < POOL_WAIT_STEP_USEC ? step * 2 : POOL_WAIT_STEP_USEC;
  }
}

// ==== end WAITS ====

// ==== Host requests (REQUESTS) ====

namespace {

// The 16-bit fields of a block keep the low 16 bits of the value.
constexpr std::int16_t low16(long v) noexcept { return static_cast<std::int16_t>(v & 0xffff); }

// Puts a filled block on queue q. A block the queue refuses is given back
// (with its buffers) instead of being lost, and the result is then 0, as
// for a request dropped for want of a block. Otherwise message_out's
// result.
int send_block(int q, mdbrec* m) {
  const int r = queue_or_release(q, m);
  return r == QUEUE_REFUSED ? 0 : r;
}

// The same, for the requests that say whether they sent their text.
bool sent(int q, mdbrec* m) { return queue_or_release(q, m) != QUEUE_REFUSED; }

// The common pattern: a block with `code` and `line` on the request queue.
// Returns 0, also when it was dropped or refused.
int simple_request(int code, int line) {
  mdbrec* m = a_mdb();
  if (m == nullptr) return 0;
  m->command = low16(code);
  m->line = low16(line);
  return send_block(REQUEST_QUEUE, m);
}

int request_with_length(int code, int line, long length) {
  mdbrec* m = a_mdb();
  if (m == nullptr) return 0;
  m->command = low16(code);
  m->line = low16(line);
  m->length = low16(length);
  return send_block(REQUEST_QUEUE, m);
}

// A block for a log request: waits while the block pool is dry. Null when
// none could be had.
mdbrec* log_block() {
  for (;;) {
    if (mdbrec* m = a_mdb()) return m;
    if (!wait_for_pool(pool_item::block, -1)) return nullptr;
  }
}

// Stores `len` bytes of text in a log block, waiting while the buffer pool
// is dry; what could not be stored after a wait ran out is left off.
void log_text(const char* text, int len, mdbrec* m) {
  int stored = copy_to_buffers(text, len, m);
  while (stored < len && wait_for_pool(pool_item::buffer, -1)) stored += copy_to_buffers(text + stored, len - stored, m);
}

int echo_code(int mode) {
  if (mode == 0) return MSG_ECHO_OFF;
  if (mode == 2) return MSG_ECHO_MODE2;
  return MSG_ECHO_ON;
}

// Length of a text as an int (texts longer than the pools can hold are cut
// by copy_to_buffers anyway).
int text_length(const char* text) {
  if (text == nullptr) return 0;
  const std::size_t n = std::strlen(text);
  constexpr std::size_t POOL_TEXT_MAX = static_cast<std::size_t>(NUM_BUFFERS) * BUFFER_TEXT;
  return static_cast<int>(n < POOL_TEXT_MAX ? n : POOL_TEXT_MAX);
}

}  // namespace

int bbs_logoff(int line) { return simple_request(MSG_LOGOFF, line); }
int settextmode(int line) { return simple_request(MSG_TEXTMODE, line); }
int setbinarymode(int line) { return simple_request(MSG_BINARYMODE, line); }
int clear_input_buffer(int line) { return simple_request(MSG_CLEARINPUT, line); }
int pid_monitor(int line) { return request_with_length(MSG_PIDMONITOR, line, ::getpid()); }
int pid_monitor_off(int line) { return request_with_length(MSG_PIDMONITOR, line, 0); }
int setecho(int mode) { return simple_request(echo_code(mode), who); }
int setnecho(int line, int mode) { return simple_request(echo_code(mode), line); }
int bbs_save_acct() { return simple_request(MSG_SAVEACCT, who); }

int bbs_sendmsg(int line, int value) {
  mdbrec* m = a_mdb();
  if (m == nullptr) return 0;
  m->command = low16(MSG_SENDMSG);
  m->line = low16(line);
  m->length = low16(value);
  send_block(REQUEST_QUEUE, m);
  relinq();
  return 0;
}

int send_bbslog(const char* text) {
  mdbrec* m = log_block();
  if (m == nullptr) return 0;
  const int len = text_length(text);
  log_text(text, len, m);
  m->line = low16(who);
  m->command = low16(MSG_LOG);
  return sent(REQUEST_QUEUE, m) ? len : 0;
}

int send_lprintf(const char* format, ...) {
  mdbrec* m = log_block();
  if (m == nullptr) return 0;
  int len = 0;
  if (format != nullptr) {
    std::va_list ap;
    va_start(ap, format);
    len = std::vsnprintf(wrkbuf, WRKBUF_SIZE, format, ap);
    va_end(ap);
  }
  if (len < 0) len = 0;                                // formatting failed: send empty
  if (len > WRKBUF_TEXT_MAX) len = WRKBUF_TEXT_MAX;   // vsnprintf cut it to fit
  log_text(wrkbuf, len, m);
  m->line = low16(who);
  m->command = low16(MSG_LOG);
  return send_block(REQUEST_QUEUE, m);
}

int send_message(const char* text, int q, int code) {
  if (!valid_queue(q)) return -1;
  mdbrec* m = a_mdb();
  if (m == nullptr) return 0;
  const int len = text_length(text);
  if (text != nullptr)
    copy_to_buffers(text, len + 1, m);
  else
    copy_to_buffers("", 1, m);
  m->line = low16(who);
  m->command = low16(code);
  return sent(q, m) ? len : 0;
}

int sendtoq(const char* text, int q) { return send_message(text, q, MSG_OUTPUT); }

void waitforempty(int line) {
  if (!valid_queue(inq)) return;
  mdbrec* m = a_mdb();
  if (m == nullptr) return;
  m->line = low16(line);
  m->command = low16(MSG_WAITEMPTY);
  if (!sent(REQUEST_QUEUE, m)) return;  // no request went out: no answer will come
  relinq();
  for (;;) {
    mdbrec* in = waitformsg(inq);
    if (in == nullptr) return;
    const int code = in->command;
    release_mdb(in);
    if (code == MSG_GONE) end_task();
    if (code == MSG_DRAINED) return;
  }
}

int clear_output_buffer(int q) {
  if (!valid_queue(q)) return -1;
  clean_queue(q);
  return relinq();
}

// ==== end REQUESTS ====

// ==== Door processes and signals (PROCESSES) ====

namespace {
constexpr std::size_t DOOR_ID_SIZE = sizeof(user_rec::doors_id);
static_assert(DOOR_ID_SIZE == 21, "doors_id is text[21]");
static_assert(TCB_NAME_MAX + 1 <= static_cast<int>(DOOR_ID_SIZE), "set_tcb_name stays in doors_id");
}  // namespace

void wakeup(int pid) {
  if (pid <= 0) return;
  if (::kill(static_cast<pid_t>(pid), SIGUSR1) == 0 || errno == ESRCH) return;
  if (pid > WAKEUP_PID_MAX || shm == nullptr) return;
  mdbrec* m = a_mdb();
  if (m == nullptr) return;
  m->command = low16(MSG_WAKEUP);
  m->line = low16(who);
  m->flag = low16(pid);
  send_block(REQUEST_QUEUE, m);
}

int check_tcb_names(const char* name) {
  if (name == nullptr || user == nullptr) return 0;
  const int lines = numlines < MAX_LINES ? numlines : MAX_LINES;
  for (int line = 0; line < lines; ++line) {
    if (line == who) continue;
    // The field is read as at most 21 bytes even when it lacks its NUL.
    const char* id = user[line].doors_id;
    const std::size_t n = ::strnlen(id, DOOR_ID_SIZE);
    if (std::strlen(name) == n && ::strncasecmp(id, name, n) == 0) return 1;
  }
  return 0;
}

void set_tcb_name(const char* name) {
  if (myuser == nullptr) return;
  char* id = myuser->doors_id;
  const std::size_t n = name == nullptr ? 0 : ::strnlen(name, TCB_NAME_MAX);
  std::memcpy(id, name == nullptr ? "" : name, n);
  std::memset(id + n, 0, static_cast<std::size_t>(TCB_NAME_MAX) + 1 - n);
}

// ==== end PROCESSES ====

}  // namespace zv
