// zivevuva, top layer: attaching to the host, line output and input, and
// sending email. Built on the lower files of the library (the layers are
// listed in CMakeLists.txt).
#include <zivevuva/zivevuva.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include <zivevuva/fileio.h>
#include <zivevuva/semutils.h>
#include <zivevuva/wrap.h>
#include "zivevuva_internal.h"

namespace zv {

// ==== Attaching to the host (ATTACH) ====

namespace {

// True when the 16-byte terminal field of a line holds exactly `name`: the
// same bytes, then a NUL or the end of the field. A name that cannot fit
// the field never matches, and the field is never read past its end.
bool names_terminal(const char (&field)[sizeof(line_def_struct::ttyname)], const char* name) {
  const std::size_t n = std::strlen(name);
  if (n > sizeof field) return false;
  if (std::memcmp(field, name, n) != 0) return false;
  return n == sizeof field || field[n] == '\0';
}

}  // namespace

int check_active() { return sem_getval(semid, SEM_RUNNING) == 0 ? 1 : 0; }

int is_active() {
  semid = sem_open(SEMSET_KEY, SEMSET_COUNT);
  if (semid == -1) return 0;
  return check_active();
}

void not_installed(const char* text) {
  std::printf(NOT_RUNNING_FORMAT, text != nullptr ? text : "");
  end_task();
}

void common_startup() {
  if (is_active() == 0) not_installed(NOT_RUNNING_SEMAPHORE);
  const int id = ::shmget(static_cast<key_t>(SEGMENT_KEY), SEGMENT_SIZE, SHMGET_FLAGS);
  if (id == -1) not_installed(NOT_RUNNING_SHMGET);
  // Exactly SEGMENT_ADDR (no SHM_RND): every link in the segment is an
  // absolute address, so a door that cannot map it there must not go on.
  void* p = ::shmat(id, reinterpret_cast<void*>(SEGMENT_ADDR), 0);
  if (p == reinterpret_cast<void*>(-1)) not_installed(NOT_RUNNING_SHMAT);
  shm = static_cast<shared_mem_structure*>(p);
  // A process that may not raise its priority goes on at the one it has.
  [[maybe_unused]] const int ignored = ::nice(ATTACH_PRIORITY);
}

int init() {
  common_startup();
  const char* tty = ::ttyname(STDIN_FILENO);
  numlines = shm->nchans;
  // The per-line arrays have MAX_LINES entries whatever nchans claims.
  const int searched = numlines < MAX_LINES ? numlines : MAX_LINES;
  who = 0;
  while (who < searched) {
    const line_def_struct& l = shm->linctrl[who];
    if (l.active != 0 && tty != nullptr && names_terminal(l.ttyname, tty)) break;
    ++who;
  }
  if (who >= searched) {
    who = numlines;  // the log line goes out before any line is known
    send_bbslog(TERMINAL_NOT_FOUND);
    end_task();
  }
  acnt = &shm->acct[0];
  user = &shm->user[0];
  cfg = &shm->cfg;
  myuser = &shm->user[who];
  myacct = &shm->acct[who];
  inq = myuser->door_inq;
  outq = myuser->door_outq;
  if (zivevuva_debug != 0) qprintf(STARTUP_FORMAT, mod_ver);
  return who;
}

int util_init() {
  common_startup();
  who = 0;
  inq = shm->user[0].door_inq;
  outq = shm->user[0].door_outq;
  acnt = &shm->acct[0];
  user = &shm->user[0];
  cfg = &shm->cfg;
  myuser = &shm->user[0];
  myacct = &shm->acct[0];
  numlines = shm->nchans;
  return 0;
}

int getversion(char* dst) {
  if (dst == nullptr || shm == nullptr) return 0;
  const std::size_t n = ::strnlen(shm->version, sizeof shm->version - 1);
  std::memcpy(dst, shm->version, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

// ==== end ATTACH ====

// ==== Line output (OUTPUT) ====

namespace {

// Staging buffer of transmit: pieces are cut straight into it behind the
// bytes already staged (at most OUTPUT_BLOCK_MAX), one piece takes at most
// OUTPUT_PIECE_MAX + WRAP_DST_EXTRA bytes.
char stagebuf[STAGEBUF_SIZE];
static_assert(OUTPUT_BLOCK_MAX + OUTPUT_PIECE_MAX + WRAP_DST_EXTRA <= STAGEBUF_SIZE,
              "a full stage and one more piece fit the staging buffer");
static_assert(OUTPUT_BLOCK_MAX <= 8 * BUFFER_TEXT, "an output block fits eight buffers");

// A width the wrapper is given: the stored one when it lies in 35..128.
constexpr bool usable_linlen(std::uint32_t w) noexcept { return w >= LINLEN_MIN && w <= LINLEN_MAX; }

// Formats into wrkbuf, cut to fit; returns the length up to the first NUL.
int format_into_wrkbuf(const char* format, std::va_list ap) {
  wrkbuf[0] = '\0';
  if (format == nullptr) return 0;
  if (std::vsnprintf(wrkbuf, WRKBUF_SIZE, format, ap) < 0) wrkbuf[0] = '\0';
  wrkbuf[WRKBUF_SIZE - 1] = '\0';
  return static_cast<int>(std::strlen(wrkbuf));
}

}  // namespace

namespace {

// Output blocks built for one queue and not queued yet, oldest first,
// linked through fptr. They go to the queue together: every
// OUTPUT_BATCH_BLOCKS blocks, before any wait for the pools, and at the end.
struct outgoing {
  int queue;
  int line;  // whose caller a wait is for; -1 when the queue is no line
  mdbrec* first = nullptr;
  mdbrec* last = nullptr;
  int count = 0;
  bool gave_up = false;  // a wait ran out: from now on a dry pool drops text at once
  int result = 0;        // the last queueing result (queue_mdb's, or QUEUE_REFUSED)
};

outgoing outgoing_to(int queue) {
  outgoing o{};
  o.queue = queue;
  o.line = shm != nullptr && queue < shm->nchans && queue < MAX_LINES ? queue : -1;
  return o;
}

// Queues the blocks held, if any. Blocks the queue refuses are given back.
void send_held(outgoing& o) {
  if (o.first == nullptr) return;
  o.result = queue_or_release(o.queue, o.first);
  o.first = o.last = nullptr;
  o.count = 0;
}

void hold(outgoing& o, mdbrec* m) {
  if (o.last != nullptr)
    o.last->fptr = to_addr(m);
  else
    o.first = m;
  o.last = m;
  if (++o.count >= OUTPUT_BATCH_BLOCKS) send_held(o);
}

// A pool is dry: queues what is held, so that the host can drain it, then
// waits for the pool. False when the text must be dropped: the wait ran out
// or the line lost its caller (now or in an earlier wait of this text).
bool wait_for(outgoing& o, pool_item item) {
  send_held(o);
  if (o.gave_up) return false;
  if (!wait_for_pool(item, o.line)) o.gave_up = true;
  return !o.gave_up;
}

// Builds MSG_OUTPUT blocks with `bytes` bytes of `data` and holds them for
// the queue: one block, or more when the buffer pool runs dry part-way (each
// carries what it got; the page flag goes on the last). Returns false when
// text had to be dropped.
bool put_output(outgoing& o, const char* data, int bytes, bool page_end) {
  if (data == nullptr) bytes = 0;
  int done = 0;
  for (;;) {
    mdbrec* m = a_mdb();
    if (m == nullptr) {
      if (!wait_for(o, pool_item::block)) return false;
      continue;
    }
    const int stored = done < bytes ? copy_to_buffers(data + done, bytes - done, m) : 0;
    if (stored == 0 && done < bytes) {  // not one buffer: nothing to send in this block
      d_mdb(m);
      if (!wait_for(o, pool_item::buffer)) return false;
      continue;
    }
    done += stored;
    m->command = static_cast<std::int16_t>(MSG_OUTPUT);
    m->line = static_cast<std::int16_t>(o.queue);
    m->flag = done == bytes && page_end ? 1 : 0;
    hold(o, m);
    if (done == bytes) return true;
    if (!wait_for(o, pool_item::buffer)) return false;
  }
}

// True when `p` holds more visible output: a character that takes a column
// or a line end, as the wrapper would cut it. Line feeds and escape
// sequences (ESC "[" up to a letter, a carriage return or the end) are not.
bool visible_output_follows(const char* p) {
  const auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (const auto* s = reinterpret_cast<const unsigned char*>(p); *s != '\0';) {
    if (*s == '\n') {
      ++s;
    } else if (*s == 27 && s[1] == '[') {
      while (*s != '\0' && *s != '\r' && !letter(*s)) ++s;
      if (letter(*s)) ++s;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

int btuxct(int queue, const char* data, int length) {
  if (!valid_queue(queue)) return -1;
  const bool page_end = length >= PAGE_MARK;
  int bytes = length % PAGE_MARK;
  if (bytes < 0) bytes = 0;
  if (bytes > OUTPUT_BLOCK_MAX) bytes = OUTPUT_BLOCK_MAX;
  outgoing o = outgoing_to(queue);
  put_output(o, data, bytes, page_end);
  send_held(o);
  return o.result == QUEUE_REFUSED ? -1 : o.result;  // 0 also when nothing could be sent
}

void transmit(int line, const char* text) {
  if (shm == nullptr || text == nullptr) return;
  if (line < 0 || line >= shm->nchans || line >= MAX_LINES) return;
  user_rec& u = shm->user[line];
  acct_rec& a = shm->acct[line];
  if (u.u_stat == 0) return;
  if (!usable_linlen(a.linlen)) a.linlen = LINLEN_DEFAULT;
  const int after_cr = a.linfed == 'y' ? '\n' : 0;

  outgoing out = outgoing_to(line);
  const char* p = text;
  int staged = 0;
  int page_count = 0;
  while (*p != '\0') {
    const char* rest = p;
    int n;
    if (p[0] == '!' && p[1] == '|') {
      page_count = 0;
      n = wrap(p, stagebuf + staged, RIP_WIDTH, &rest, 1, after_cr, OUTPUT_PIECE_MAX, 1);
    } else {
      // Width and ANSI are read afresh for every piece: the host may change
      // them while a long text goes out.
      const std::uint32_t w = a.linlen;
      const int width = static_cast<int>(usable_linlen(w) ? w : LINLEN_DEFAULT);
      n = wrap(p, stagebuf + staged, width, &rest, u.u_ansi != 0 ? 1 : 0, after_cr,
               OUTPUT_PIECE_MAX, 1);
    }
    if (rest == p) break;  // the wrapper always consumes; never spin
    p = rest;
    if (n == 0) continue;
    if (staged + n > OUTPUT_BLOCK_MAX) {
      put_output(out, stagebuf, staged, false);
      std::memmove(stagebuf, stagebuf + staged, static_cast<std::size_t>(n));
      staged = 0;
    }
    staged += n;
    const int pagelen = u.u_pagelen;
    if (pagelen != 0) {
      ++page_count;
      // A page ends here only when more is to be seen: trailing line feeds
      // and escape sequences give the caller nothing to page to.
      if (page_count >= pagelen - 1 && visible_output_follows(p)) {
        put_output(out, stagebuf, staged, true);
        staged = 0;
        page_count = 0;
      }
    }
  }
  if (staged > 0) put_output(out, stagebuf, staged, false);
  send_held(out);
}

int qprintf(const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  const int len = format_into_wrkbuf(format, ap);
  va_end(ap);
  transmit(who, wrkbuf);
  return len;
}

int qnprintf(int line, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  const int len = format_into_wrkbuf(format, ap);
  va_end(ap);
  transmit(line, wrkbuf);
  return len;
}

void send(const char* text) { transmit(who, text); }

void sendtoline(int line, const char* text) { transmit(line, text); }

void qputs(const char* text) {
  transmit(who, text);
  transmit(who, "\r");
}

void broadcast(const char* text, const int* lines) {
  if (lines == nullptr) return;
  for (int i = 0; i < numlines; ++i) {
    const int l = lines[i];
    if (l < 0 || l >= numlines) return;
    transmit(l, text);
  }
}

void setpagelen(int length) {
  if (myuser != nullptr) myuser->u_pagelen = length;
}

void setnpagelen(int line, int length) {
  if (shm == nullptr || line < 0 || line >= MAX_LINES) return;
  shm->user[line].u_pagelen = length;
}

// ==== end OUTPUT ====

// ==== Line input (INPUT) ====

namespace {

// Copies a MSG_INPUT text into buf (at most size - 1 bytes and a NUL), gives
// the block back and returns the length up to the first NUL.
int take_text(mdbrec* m, char* buf, int size) {
  int len = 0;
  if (buf != nullptr && size >= 1) {
    const int n = copy_from_buffers(buf, size - 1, m);
    buf[n] = '\0';
    len = static_cast<int>(std::strlen(buf));
  }
  release_mdb(m);
  return len;
}

// What one look at an input queue found.
enum class looked { nothing, text, gone, dropped };

// Takes one block off q without waiting. A text is copied into buf; any
// block is given back.
looked look_once(int q, char* buf, int size, int* len) {
  mdbrec* m = recvmsg(q);
  if (m == nullptr) return looked::nothing;
  const int code = m->command;
  if (code == MSG_INPUT) {
    *len = take_text(m, buf, size);
    return looked::text;
  }
  release_mdb(m);
  return code == MSG_GONE ? looked::gone : looked::dropped;
}

// The timed loop of tqgets and tnqgets: MSG_INPUT, MSG_GONE or -1.
int timed_read(int q, char* buf, int size, int seconds, int* len) {
  const std::time_t deadline = std::time(nullptr) + seconds;
  for (;;) {
    switch (look_once(q, buf, size, len)) {
      case looked::text: return MSG_INPUT;
      case looked::gone: return MSG_GONE;
      case looked::dropped:  // nothing read: pause and look at the time, as for an empty queue
      case looked::nothing: break;
    }
    relinq();
    if (std::time(nullptr) >= deadline) return -1;
  }
}

constexpr int upper(int c) noexcept { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace

int qgets(char* buf, int size) {
  if (shm == nullptr || !valid_queue(inq)) return -1;
  for (;;) {
    mdbrec* m = waitformsg(inq);
    if (m == nullptr) return -1;
    const int code = m->command;
    if (code == MSG_INPUT) return take_text(m, buf, size);
    release_mdb(m);
    if (code == MSG_GONE) end_task();
  }
}

int tqgets(char* buf, int size, int seconds) {
  int len = 0;
  const int r = timed_read(inq, buf, size, seconds, &len);
  if (r == MSG_GONE) end_task();
  return r == MSG_INPUT ? len : -1;
}

int tnqgets(char* buf, int size, int seconds, int queue) {
  if (!valid_queue(queue)) return -1;
  int len = 0;
  return timed_read(queue, buf, size, seconds, &len);
}

int one_key(const char* keys, const char* prompt, const char* dflt) {
  if (shm == nullptr || myuser == nullptr || !valid_queue(inq)) return 0;
  const std::int32_t saved_hotkeys = myuser->hotkeys;
  const char saved_global = myuser->process_global_comands;
  myuser->hotkeys = 1;
  myuser->process_global_comands = 1;
  const char* accepted = keys != nullptr ? keys : "";
  const int fallback = dflt != nullptr ? static_cast<unsigned char>(dflt[0]) : 0;
  qprintf("%s", prompt != nullptr ? prompt : "");
  for (;;) {
    mdbrec* m = waitformsg(inq);
    if (m == nullptr) break;
    const int code = m->command;
    if (code != MSG_INPUT) {
      release_mdb(m);
      if (code == MSG_GONE) end_task();
      continue;
    }
    unsigned char first = 0;
    copy_from_buffers(&first, 1, m);
    release_mdb(m);
    const int key = upper(first != 0 ? first : fallback);
    // The key 0 matches the end of the list: an empty answer with no
    // default is always accepted.
    if (std::strchr(accepted, key) != nullptr) {
      myuser->hotkeys = saved_hotkeys;
      myuser->process_global_comands = saved_global;
      return key;
    }
    qprintf("%s", prompt != nullptr ? prompt : "");
  }
  myuser->hotkeys = saved_hotkeys;
  myuser->process_global_comands = saved_global;
  return 0;
}

// ==== end INPUT ====

// ==== Sending email (EMAIL) ====

namespace {

// Writes all `n` bytes at the descriptor's place (an append on an "ab"
// stream), going on after short writes and signals. Returns false on error.
bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Size of an open file, or -1.
long long open_file_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int send_email(email_record* record, char* text) {
  if (record == nullptr || text == nullptr) return 0;
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '\n') *p = '\r';

  char idx_name[DATA_NAME_SIZE], dat_name[DATA_NAME_SIZE];
  if (!data_file_name(idx_name, sizeof idx_name, "email.idx") ||
      !data_file_name(dat_name, sizeof dat_name, "email.dat"))
    return 0;

  int idx_fd = -1, dat_fd = -1;
  std::FILE* idx = f_open(idx_name, "ab", 1, &idx_fd);
  if (idx == nullptr) return 0;
  std::FILE* dat = f_open(dat_name, "ab", 1, &dat_fd);
  if (dat == nullptr) {
    f_close(idx, idx_fd);
    return 0;
  }

  // Both locks held: the ends of the files are where this letter goes. The
  // appends go straight to the descriptors, so nothing lingers in a stream
  // buffer to reach the file after a cut-back or after the locks are gone.
  //
  // The text goes first and the record after it, so a process killed on
  // the way leaves at most text that no record names (the next letter goes
  // after it), never a record that names text not yet written. A kill in
  // the middle of the record's own write can leave part of a record at the
  // end of email.idx: it names nothing whole, and is cut off here, under
  // the locks, before the place of the next record is taken.
  long long idx_size = open_file_size(idx_fd);
  const long long dat_size = open_file_size(dat_fd);
  constexpr long long REC = sizeof(email_record);
  bool ok = idx_size >= 0 && dat_size >= 0;
  if (ok && idx_size % REC != 0) {
    idx_size -= idx_size % REC;
    ok = ::ftruncate(idx_fd, static_cast<off_t>(idx_size)) == 0;
  }
  const std::size_t len = std::strlen(text);
  ok = ok && idx_size <= INT32_MAX - REC && static_cast<long long>(len) <= INT32_MAX - dat_size;
  if (ok) {
    record->location = static_cast<std::int32_t>(idx_size);
    record->offset = static_cast<std::int32_t>(dat_size);
    record->length = static_cast<std::int32_t>(len);
    record->timesent = static_cast<std::int32_t>(std::time(nullptr));
    unsigned char raw[sizeof(email_record)];
    std::memcpy(raw, record, sizeof raw);
    raw[EMAIL_ALIGN_BYTE] = 0;
    ok = write_all(dat_fd, text, len) && write_all(idx_fd, raw, sizeof raw);
    if (!ok) {
      // Keep the two files in step: both go back to where they were.
      const int a = ::ftruncate(idx_fd, static_cast<off_t>(idx_size));
      const int b = ::ftruncate(dat_fd, static_cast<off_t>(dat_size));
      static_cast<void>(a);
      static_cast<void>(b);
    }
  }
  f_close(idx, idx_fd);
  f_close(dat, dat_fd);
  return ok ? 1 : 0;
}

// ==== end EMAIL ====

}  // namespace zv
