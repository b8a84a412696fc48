// fileio: the host's account file users.dat (record layout at the top of
// fileio.h), and the locked opening and closing shared with the email store.
#include <zivevuva/fileio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zivevuva/zivevuva.h>

namespace zv {

int f_open_lock_tries = F_OPEN_LOCK_TRIES;
unsigned f_open_lock_pause_usec = F_OPEN_LOCK_PAUSE_USEC;

namespace {

constexpr std::size_t SCAN_BUFFER = 16 * ACCT_REC_SIZE;  // stream buffer of a whole-file scan

void pause_usec(unsigned usec) {
  timespec ts{static_cast<time_t>(usec / 1000000u), static_cast<long>(usec % 1000000u) * 1000L};
  ::nanosleep(&ts, nullptr);  // a signal may cut it short; the caller retries anyway
}

int last_lock_error = 0;  // what f_lock_error() reports

// Takes the exclusive lock on fd: flock waits while another process holds a
// lock. A wait cut short by a signal is asked again after a pause, within
// the bound; any other failure means locks cannot work on this file and is
// final at once. Returns true when the lock is held; otherwise the error is
// in last_lock_error.
bool lock_exclusive(int fd) {
  const int tries = f_open_lock_tries < 1 ? 1 : f_open_lock_tries;
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    const int err = errno;
    const bool held_elsewhere = err == EINTR || err == EWOULDBLOCK;
    if (!held_elsewhere || attempt >= tries) {
      last_lock_error = err;
      return false;
    }
    pause_usec(f_open_lock_pause_usec);
  }
}

// Puts a lock (when asked) on a freshly opened stream; on failure the stream
// is closed. Returns the stream or null.
std::FILE* finish_open(std::FILE* fp, int lock, int* fd_out) {
  if (fp == nullptr) return nullptr;
  int fd = -1;
  if (lock != 0) {
    fd = ::fileno(fp);
    if (!lock_exclusive(fd)) {
      std::fclose(fp);
      errno = last_lock_error;
      return nullptr;
    }
  }
  if (fd_out != nullptr) *fd_out = fd;
  return fp;
}

// Opens (creating when missing, never truncating) a file for writing with
// the open(2) flags given, as a stream of `mode`.
std::FILE* open_no_truncate(const char* path, int flags, const char* mode) {
  const int fd = ::open(path, flags | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* fp = ::fdopen(fd, mode);
  if (fp == nullptr) ::close(fd);
  return fp;
}

// A locked stream, unlocked and closed at the end of the scope unless
// released by hand with close().
class locked_file {
 public:
  locked_file(std::FILE* fp, int fd) : fp_(fp), fd_(fd) {}
  ~locked_file() { close(); }
  locked_file(const locked_file&) = delete;
  locked_file& operator=(const locked_file&) = delete;
  std::FILE* get() const { return fp_; }
  explicit operator bool() const { return fp_ != nullptr; }
  int fd() const { return fd_; }
  // Returns f_close's result (1 when buffered data reached the file).
  int close() {
    if (fp_ == nullptr) return 1;
    const int ok = f_close(fp_, fd_);
    fp_ = nullptr;
    return ok;
  }

 private:
  std::FILE* fp_;
  int fd_;
};

locked_file open_locked(const char* path, const char* mode) {
  int fd = -1;
  std::FILE* fp = f_open(path, mode, 1, &fd);
  return locked_file(fp, fp != nullptr ? fd : -1);
}

bool users_file(char (&name)[DATA_NAME_SIZE]) { return data_file_name(name, sizeof name, "users.dat") != 0; }

// Whole-text comparison without regard to case against a fixed field that
// may lack its NUL.
template <std::size_t N>
bool equals_nocase(const char* text, const char (&field)[N]) {
  const std::size_t len = ::strnlen(field, N);
  return std::strlen(text) == len && ::strncasecmp(text, field, len) == 0;
}

// A fixed field as a NUL-terminated text.
template <std::size_t N>
struct field_text {
  char s[N + 1];
  explicit field_text(const char (&field)[N]) {
    const std::size_t len = ::strnlen(field, N);
    std::memcpy(s, field, len);
    s[len] = '\0';
  }
};

// The record number that acctnum gives (acctnum n is record n-1), or -1 when
// it does not read as a decimal number of at least 1 (leading white space
// and a sign allowed, as atoi reads it) or is too large for a position.
long record_of_acctnum(const acct_rec& acct) {
  const field_text<sizeof acct.acctnum> num(acct.acctnum);
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(num.s, &end, 10);
  if (end == num.s || errno == ERANGE || n < 1 || n > INT_MAX) return -1;
  return n - 1;
}

bool reserved_name(const acct_rec& acct) {
  return equals_nocase("visitor", acct.acctname) || equals_nocase("network", acct.acctname);
}

// Writes all `n` bytes at `pos`, going on after short writes and signals.
// Returns false (errno set) when a write fails.
bool pwrite_all(int fd, const void* data, std::size_t n, off_t pos) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, pos);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    pos += w;
  }
  return true;
}

// Writes one account record at record `recno` of the locked users.dat
// behind `fd`, straight to the descriptor. When the write fails part-way
// the file is put back as it was: the bytes of the old file that the
// record covered are written again and a grown file is cut back to its old
// size. Returns false (errno from the failed write) when the record was not
// written.
bool write_record(int fd, const acct_rec& acct, long recno) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const off_t old_size = st.st_size;
  const off_t pos = static_cast<off_t>(recno) * ACCT_REC_SIZE;

  // What the record will cover of the old file (a record inside it, or a
  // partial record at its end).
  acct_rec old;
  std::size_t covered = 0;
  if (pos < old_size) {
    const off_t left = old_size - pos;
    covered = left < ACCT_REC_SIZE ? static_cast<std::size_t>(left) : sizeof old;
    for (std::size_t got = 0; got < covered;) {
      const ssize_t r = ::pread(fd, reinterpret_cast<char*>(&old) + got, covered - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // nothing written yet
      got += static_cast<std::size_t>(r);
    }
  }
  if (pwrite_all(fd, &acct, sizeof acct, pos)) return true;
  const int err = errno;
  // Best effort: the failure that stopped the write may stop these too.
  if (covered > 0) static_cast<void>(pwrite_all(fd, &old, covered, pos));
  if (pos + ACCT_REC_SIZE > old_size) static_cast<void>(::ftruncate(fd, old_size));
  errno = err;
  return false;
}

// Opens users.dat for update under the lock, creating it when missing and
// never emptying it. Returns the stream (lock descriptor in *fd) or null.
std::FILE* open_users_for_update(const char* path, int* fd) {
  last_lock_error = 0;
  return finish_open(open_no_truncate(path, O_RDWR, "rb+"), 1, fd);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The rules that account names and real names share; `empty_ok` for a real
// name. Null when the text keeps them.
const char* name_text_fault(const char* name, bool empty_ok) {
  if (name == nullptr) return "is missing";
  const std::size_t len = std::strlen(name);
  if (len == 0) return empty_ok ? nullptr : "is empty";
  if (len >= sizeof acct_rec{}.acctname) return "is longer than 31 characters";
  bool blank = true;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_control(c)) return "contains a control character";
    if (c != ' ') blank = false;
  }
  if (blank) return "is blank";
  if (name[0] == ' ' || name[len - 1] == ' ') return "begins or ends with a space";
  return nullptr;
}

}  // namespace

std::FILE* f_open(const char* path, const char* mode, int lock, int* fd_out) {
  last_lock_error = 0;
  if (path == nullptr || mode == nullptr) return nullptr;
  return finish_open(std::fopen(path, mode), lock, fd_out);
}

int f_close(std::FILE* stream, int fd) {
  int flushed = 1;
  if (stream != nullptr && std::fflush(stream) != 0) flushed = 0;
  if (fd != -1 && ::flock(fd, LOCK_UN) != 0) {
    std::printf("Error: %s (%d)\n", std::strerror(errno), fd);
    std::fflush(stdout);
  }
  if (stream != nullptr && std::fclose(stream) != 0) flushed = 0;
  return flushed;
}

int f_lock_error() { return last_lock_error; }

unsigned file_size(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  return static_cast<unsigned>(st.st_size);
}

int data_file_name(char* out, std::size_t size, const char* file) {
  if (out == nullptr || size == 0 || file == nullptr || cfg == nullptr) return 0;
  const int path_len = static_cast<int>(::strnlen(cfg->data_path, sizeof cfg->data_path));
  const int n = std::snprintf(out, size, "%.*s%s", path_len, cfg->data_path, file);
  return (n >= 0 && static_cast<std::size_t>(n) < size) ? 1 : 0;
}

int find_user_name(const char* name) {
  last_lock_error = 0;
  if (name == nullptr) return -1;
  char path[DATA_NAME_SIZE];
  if (!users_file(path)) return -1;
  const long n = std::strtol(name, nullptr, 10);
  if (n > 0) {
    const long records = static_cast<long>(file_size(path)) / ACCT_REC_SIZE;
    if (n > records) return -1;
    acct_rec acct{};
    if (load_user_account(&acct, static_cast<int>(n - 1)) == 0) return -1;
    return acct.acct_status == ACCT_FREE ? -1 : static_cast<int>(n - 1);
  }
  // The whole file may be read: a larger stream buffer (on the stack, set
  // before the first read, declared before the stream so that it outlives
  // it) takes it in fewer, larger reads.
  char iobuf[SCAN_BUFFER];
  locked_file f = open_locked(path, "rb");
  if (!f) return -1;
  std::setvbuf(f.get(), iobuf, _IOFBF, sizeof iobuf);
  acct_rec acct;
  for (int index = 0; std::fread(&acct, sizeof acct, 1, f.get()) == 1; ++index) {
    if (acct.acct_status == ACCT_FREE) continue;
    if (equals_nocase(name, acct.acctname) || equals_nocase(name, acct.realname)) return index;
  }
  return -1;
}

int load_user_account(acct_rec* acct, int recno) {
  last_lock_error = 0;
  if (acct == nullptr) return 0;
  char path[DATA_NAME_SIZE];
  if (!users_file(path)) return 0;
  locked_file f = open_locked(path, "rb");
  if (!f) return 0;
  // A negative record has no position: nothing is read.
  if (recno >= 0 && ::fseeko(f.get(), static_cast<off_t>(recno) * ACCT_REC_SIZE, SEEK_SET) == 0) {
    const std::size_t got = std::fread(acct, 1, sizeof *acct, f.get());
    static_cast<void>(got);  // a short read changes only the bytes it got
  }
  return 1;
}

int save_user_account(const acct_rec* acct) {
  last_lock_error = 0;
  if (acct == nullptr) return 0;
  if (::strnlen(acct->acctname, sizeof acct->acctname) == 0 || reserved_name(*acct)) return 0;
  const long recno = record_of_acctnum(*acct);
  if (recno < 0) return 0;
  char path[DATA_NAME_SIZE];
  if (!users_file(path)) return 0;

  // Open for update, creating a missing file, without ever emptying one.
  int fd = -1;
  std::FILE* fp = open_users_for_update(path, &fd);
  if (fp == nullptr) {
    const int err = errno;
    const field_text<sizeof acct->acctname> name(acct->acctname);
    char line[sizeof name.s + 32];
    std::snprintf(line, sizeof line, "Error saving %s's account.", name.s);
    send_bbslog(line);
    errno = err;
    return 0;
  }
  // The record goes straight to the descriptor; the stream holds nothing.
  locked_file f(fp, fd);
  if (!write_record(fd, *acct, recno)) {
    const int err = errno;
    f.close();
    errno = err;
    return 0;
  }
  return f.close();
}

const char* account_name_fault(const char* name) {
  if (const char* fault = name_text_fault(name, false)) return fault;
  acct_rec probe{};
  std::memcpy(probe.acctname, name, std::strlen(name));
  if (reserved_name(probe)) return "is reserved";
  if (std::strtol(name, nullptr, 10) > 0) return "begins with a number, which is taken for an account number";
  return nullptr;
}

const char* real_name_fault(const char* realname) { return name_text_fault(realname, true); }

int add_user_account(acct_rec* acct) {
  last_lock_error = 0;
  if (acct == nullptr) return ADD_USER_BAD_NAME;
  const field_text<sizeof acct->acctname> name(acct->acctname);
  const field_text<sizeof acct->realname> real(acct->realname);
  if (account_name_fault(name.s) != nullptr || real_name_fault(real.s) != nullptr) return ADD_USER_BAD_NAME;
  char path[DATA_NAME_SIZE];
  if (!users_file(path)) {
    errno = EINVAL;
    return ADD_USER_FAILED;
  }
  int fd = -1;
  std::FILE* fp = open_users_for_update(path, &fd);
  if (fp == nullptr) return ADD_USER_FAILED;
  locked_file f(fp, fd);

  // One pass under the lock: the name must be new, and the first free
  // record (or the end) is where the account goes.
  char iobuf[SCAN_BUFFER];
  std::setvbuf(f.get(), iobuf, _IOFBF, sizeof iobuf);
  long slot = -1;
  long index = 0;
  acct_rec rec;
  for (; std::fread(&rec, sizeof rec, 1, f.get()) == 1; ++index) {
    if (rec.acct_status == ACCT_FREE) {
      if (slot < 0) slot = index;
      continue;
    }
    if (equals_nocase(name.s, rec.acctname) || equals_nocase(name.s, rec.realname)) return ADD_USER_TAKEN;
  }
  if (std::ferror(f.get())) {
    errno = EIO;
    return ADD_USER_FAILED;
  }
  if (slot < 0) slot = index;
  if (slot >= INT_MAX) {
    errno = EFBIG;
    return ADD_USER_FAILED;
  }
  std::memset(acct->acctnum, 0, sizeof acct->acctnum);
  std::snprintf(acct->acctnum, sizeof acct->acctnum, "%d", static_cast<int>(slot) + 1);  // at most 10 digits
  if (!write_record(fd, *acct, slot)) {
    const int err = errno;
    f.close();
    errno = err;
    return ADD_USER_FAILED;
  }
  return f.close() == 1 ? static_cast<int>(slot) : ADD_USER_FAILED;
}

int find_user_slot() {
  last_lock_error = 0;
  char path[DATA_NAME_SIZE];
  if (!users_file(path)) return 0;
  char iobuf[SCAN_BUFFER];  // as in find_user_name
  locked_file f = open_locked(path, "rb");
  if (!f) return 0;
  std::setvbuf(f.get(), iobuf, _IOFBF, sizeof iobuf);
  acct_rec acct;
  int index = 0;
  for (; std::fread(&acct, sizeof acct, 1, f.get()) == 1; ++index)
    if (acct.acct_status == ACCT_FREE) return index;
  return index;
}

int copy_file(const char* source, char* target) {
  last_lock_error = 0;
  if (source == nullptr || target == nullptr) return 0;
  locked_file in = open_locked(source, "rb");
  if (!in) return 0;
  strlwr(target);

  // Opened without truncation: the target is emptied only under its lock,
  // and not at all when it is the source itself (locking it a second time
  // would wait for ever, and emptying it would lose the source).
  std::FILE* out_fp = open_no_truncate(target, O_WRONLY, "wb");
  if (out_fp == nullptr) return 0;
  struct stat src_st, dst_st;
  if (::fstat(::fileno(in.get()), &src_st) != 0 || ::fstat(::fileno(out_fp), &dst_st) != 0 ||
      (src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino)) {
    std::fclose(out_fp);
    return 0;
  }
  int out_fd = -1;
  out_fp = finish_open(out_fp, 1, &out_fd);
  if (out_fp == nullptr) return 0;
  locked_file out(out_fp, out_fd);
  if (S_ISREG(dst_st.st_mode) && ::ftruncate(out_fd, 0) != 0) return 0;

  bool ok = true;
  char chunk[4096];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
    if (got > 0 && std::fwrite(chunk, 1, got, out.get()) != got) {
      ok = false;
      break;
    }
    if (got < sizeof chunk) {
      if (std::ferror(in.get())) ok = false;
      break;
    }
  }
  const int flushed = out.close();  // target first, then source
  in.close();
  return ok && flushed ? 1 : 0;
}

}  // namespace zv
