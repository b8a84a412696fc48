// zv-index: creates, changes, searches, checks and dumps B+tree index files.
//
//   zv-index create FILE [--dups] [--force]
//   zv-index add    FILE KEY RECPTR RECLEN [--dups]
//   zv-index del    FILE KEY [RECPTR] [--dups]
//   zv-index get    FILE KEY [--dups]
//   zv-index list   FILE
//   zv-index check  FILE [--unique]
//   zv-index dump   FILE
//   zv-index --help
//
// The file does not record whether equal keys are allowed: give --dups to
// every command that changes or searches an index made for duplicates.
// Entries print as KEY<TAB>RECPTR<TAB>RECLEN. `create` will not empty an
// existing file unless given --force. Every command but `dump` first checks
// that the file is an index (its header and root keep the format's rules)
// and changes or reads nothing in a file that is not.
//
// Exit status: 0 done or found; 1 not found, key already present, or the
// check found a broken rule; 2 a wrong command line, or a file that cannot
// be opened, is not an index, exists already, or could not be read or
// written whole (the message names the file and the reason).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include <zivevuva/bplus.h>

namespace {

constexpr int STATUS_OK = 0, STATUS_NO = 1, STATUS_ERROR = 2;

const char usage_text[] =
    "usage: zv-index create FILE [--dups] [--force]\n"
    "       zv-index add FILE KEY RECPTR RECLEN [--dups]\n"
    "       zv-index del FILE KEY [RECPTR] [--dups]\n"
    "       zv-index get FILE KEY [--dups]\n"
    "       zv-index list FILE\n"
    "       zv-index check FILE [--unique]\n"
    "       zv-index dump FILE\n"
    "       zv-index --help | --version\n";

// A wrong command line: says what was wrong, then how it is used.
int usage(const char* what, const char* detail = "") {
  std::fprintf(stderr, "zv-index: %s%s\n%s", what, detail, usage_text);
  return STATUS_ERROR;
}

int help() {
  std::fputs(usage_text, stdout);
  std::fputs("\nCreates, changes, searches, checks and dumps B+tree index files. Give --dups\n"
             "for an index that allows equal keys. Exit status: 0 done or found; 1 not\n"
             "found, already present, or a broken rule found by check; 2 an error.\n",
             stdout);
  return STATUS_OK;
}

bool number(const char* s, int32_t* out) {
  if (!*s) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool set_key(zv::index_entry* e, const char* key) {
  std::memset(e, 0, sizeof *e);
  size_t n = std::strlen(key);
  if (n > static_cast<size_t>(zv::INDEX_KEY_MAX)) {
    std::fprintf(stderr, "zv-index: key longer than %d bytes\n", zv::INDEX_KEY_MAX);
    return false;
  }
  std::memcpy(e->key, key, n + 1);
  return true;
}

void print_entry(const zv::index_entry& e) {
  std::printf("%s\t%d\t%d\n", e.key, static_cast<int>(e.recptr), static_cast<int>(e.reclen));
}

// Opens for a command and makes sure that the file is an index; prints why
// it cannot. Nothing is changed in a file that is not one.
bool open_for(const char* file, zv::index_desc* d, int dups) {
  if (zv::open_index(file, d, dups) != 1) {
    std::fprintf(stderr, "zv-index: cannot open %s: %s\n", file, std::strerror(errno));
    return false;
  }
  zv::index_check_report rep;
  int r = zv::check_index_top(d->fd, &rep);
  if (r == 1) return true;
  if (r < 0)
    std::fprintf(stderr, "zv-index: cannot read %s: %s\n", file, rep.detail);
  else
    std::fprintf(stderr, "zv-index: %s is not an index: %s\n", file, rep.detail);
  zv::close_index(d);
  return false;
}

// Closes the index and says whether everything it read and wrote since it
// was opened went through; otherwise names the file and the reason.
bool close_whole(const char* file, zv::index_desc* d, const char* doing) {
  zv::close_index(d);
  int err = zv::index_error(d);
  if (err == 0) return true;
  std::fprintf(stderr, "zv-index: %s %s failed: %s\n", doing, file, std::strerror(err));
  return false;
}

int cmd_create(const char* file, int dups, bool force) {
  if (!force) {
    // Made here first, so that a file that exists is never emptied.
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL, 0664);
    if (fd < 0 && errno == EEXIST) {
      std::fprintf(stderr, "zv-index: %s exists already; give --force to make it again (its keys are lost)\n", file);
      return STATUS_ERROR;
    }
    if (fd >= 0) close(fd);
  }
  zv::index_desc d;
  if (zv::make_index(file, &d, dups) != 1) {
    std::fprintf(stderr, "zv-index: cannot create %s: %s\n", file, std::strerror(zv::index_error(&d)));
    return STATUS_ERROR;
  }
  if (!close_whole(file, &d, "writing")) {
    unlink(file);  // not an index: nothing of worth is lost
    return STATUS_ERROR;
  }
  return STATUS_OK;
}

int cmd_add(const char* file, const char* key, const char* rp, const char* rl, int dups) {
  zv::index_entry e;
  if (!set_key(&e, key)) return STATUS_ERROR;
  if (!number(rp, &e.recptr) || !number(rl, &e.reclen)) {
    std::fprintf(stderr, "zv-index: RECPTR and RECLEN must be 32-bit numbers\n");
    return STATUS_ERROR;
  }
  zv::index_desc d;
  if (!open_for(file, &d, dups)) return STATUS_ERROR;
  int r = zv::add_key(&e, &d);
  if (!close_whole(file, &d, "writing")) {
    std::fprintf(stderr, "zv-index: %s may be damaged now (see zv-index check)\n", file);
    return STATUS_ERROR;
  }
  if (r != 1) {
    std::fprintf(stderr, "zv-index: %s: key already present\n", key);
    return STATUS_NO;
  }
  return STATUS_OK;
}

int cmd_del(const char* file, const char* key, const char* rp, int dups) {
  zv::index_entry e;
  if (!set_key(&e, key)) return STATUS_ERROR;
  if (rp && !number(rp, &e.recptr)) {
    std::fprintf(stderr, "zv-index: RECPTR must be a 32-bit number\n");
    return STATUS_ERROR;
  }
  if (dups && !rp) {
    std::fprintf(stderr, "zv-index: with --dups, del needs the RECPTR of the entry\n");
    return STATUS_ERROR;
  }
  zv::index_desc d;
  if (!open_for(file, &d, dups)) return STATUS_ERROR;
  int r = zv::delete_key(&e, &d);
  if (!close_whole(file, &d, "writing")) {
    std::fprintf(stderr, "zv-index: %s may be damaged now (see zv-index check)\n", file);
    return STATUS_ERROR;
  }
  if (r != 1) {
    std::fprintf(stderr, "zv-index: %s: not found\n", key);
    return STATUS_NO;
  }
  return STATUS_OK;
}

int cmd_get(const char* file, const char* key, int dups) {
  zv::index_entry e;
  if (!set_key(&e, key)) return STATUS_ERROR;
  zv::index_desc d;
  if (!open_for(file, &d, dups)) return STATUS_ERROR;
  int r = zv::locate_key(&e, &d);
  if (!close_whole(file, &d, "reading")) return STATUS_ERROR;
  if (r == 1) {
    print_entry(e);
    return STATUS_OK;
  }
  if (r == 0) print_entry(e);  // what locate_key hands back: the next greater key
  std::fprintf(stderr, "zv-index: %s: not found\n", key);
  return STATUS_NO;
}

int cmd_list(const char* file) {
  zv::index_desc d;
  if (!open_for(file, &d, 0)) return STATUS_ERROR;
  struct stat st;
  long blocks = fstat(d.fd, &st) == 0 ? static_cast<long>(st.st_size) / zv::INDEX_BLOCK_SIZE + 1 : 1;
  // No sound tree holds more keys than its blocks can; a walk that goes on
  // past that is going round a damaged tree.
  long limit = blocks * (zv::INDEX_ENTRIES_SIZE / zv::INDEX_ENTRY_FIXED);
  zv::index_entry e;
  long n = 0;
  int status = STATUS_OK;
  while (zv::next_key(&e, &d) == 1) {
    if (++n > limit) {
      std::fprintf(stderr, "zv-index: %s: more keys than the file can hold; the tree is damaged (try check)\n", file);
      status = STATUS_ERROR;
      break;
    }
    print_entry(e);
  }
  if (!close_whole(file, &d, "reading")) return STATUS_ERROR;
  return status;
}

int cmd_check(const char* file, int dups) {
  int fd = open(file, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "zv-index: cannot open %s: %s\n", file, std::strerror(errno));
    return STATUS_ERROR;
  }
  zv::index_check_report rep;
  int top = zv::check_index_top(fd, &rep);
  int r = top == 1 ? zv::check_index_fd(fd, dups, &rep) : top;
  close(fd);
  if (r == 1) {
    std::printf("%s: sound: %d keys, %d levels, %d blocks, %d free\n", file, static_cast<int>(rep.keys),
                static_cast<int>(rep.levels), static_cast<int>(rep.blocks), static_cast<int>(rep.free_blocks));
    return STATUS_OK;
  }
  if (top == 0)
    std::fprintf(stderr, "zv-index: %s is not an index: %s\n", file, rep.detail);
  else
    std::fprintf(stderr, "zv-index: %s: %s\n", file, rep.detail);
  return r == 0 && top == 1 ? STATUS_NO : STATUS_ERROR;
}

void print_key(const char* k) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(k); *p; ++p) {
    if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\')
      std::putchar(*p);
    else
      std::printf("\\x%02x", *p);
  }
}

void dump_block(const zv::index_block& b, long pos) {
  if (pos != 0 && b.leftptr == zv::INDEX_FREE_MARK) {
    std::printf("block %ld: free, next %d\n", pos, static_cast<int>(b.blkpos));
    return;
  }
  std::printf("block %ld%s: blkpos %d used %d leftptr %d\n", pos, pos == 0 ? " (root)" : "",
              static_cast<int>(b.blkpos), static_cast<int>(b.used), static_cast<int>(b.leftptr));
  if (b.used < 0 || b.used > zv::INDEX_ENTRIES_SIZE) {
    std::printf("  used outside 0..%d: entries not shown\n", zv::INDEX_ENTRIES_SIZE);
    return;
  }
  int32_t off = 0;
  while (off < b.used) {
    if (off + zv::INDEX_ENTRY_FIXED > b.used) {
      std::printf("  [%d] entry runs past used\n", static_cast<int>(off));
      return;
    }
    const char* k = b.entries + off + 12;
    size_t room = static_cast<size_t>(b.used - off - 12);
    const void* z = std::memchr(k, 0, room);
    if (!z) {
      std::printf("  [%d] key without NUL within used\n", static_cast<int>(off));
      return;
    }
    int32_t v[3];
    std::memcpy(v, b.entries + off, sizeof v);
    std::printf("  [%d] childptr %d recptr %d reclen %d key \"", static_cast<int>(off), static_cast<int>(v[0]),
                static_cast<int>(v[1]), static_cast<int>(v[2]));
    print_key(k);
    std::printf("\"\n");
    off += zv::INDEX_ENTRY_FIXED + static_cast<int32_t>(static_cast<const char*>(z) - k);
  }
}

int cmd_dump(const char* file) {
  int fd = open(file, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "zv-index: cannot open %s: %s\n", file, std::strerror(errno));
    return STATUS_ERROR;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return STATUS_ERROR;
  }
  long len = static_cast<long>(st.st_size);
  zv::index_header h;
  if (len < zv::INDEX_HEADER_SIZE || pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    std::fprintf(stderr, "zv-index: %s: shorter than the %d-byte header (%ld bytes)\n", file, zv::INDEX_HEADER_SIZE,
                 len);
    close(fd);
    return STATUS_ERROR;
  }
  long over = len - zv::INDEX_HEADER_SIZE;
  std::printf("file %s: %ld bytes, %ld blocks%s\n", file, len, over / zv::INDEX_BLOCK_SIZE,
              over % zv::INDEX_BLOCK_SIZE ? " and a partial one" : "");
  std::printf("header: free-list head %d, levels %d\n", static_cast<int>(h.freelist), static_cast<int>(h.levels));
  dump_block(h.root, 0);
  zv::index_block b;
  for (long pos = zv::INDEX_HEADER_SIZE; pos + zv::INDEX_BLOCK_SIZE <= len; pos += zv::INDEX_BLOCK_SIZE) {
    if (pread(fd, &b, sizeof b, pos) != static_cast<ssize_t>(sizeof b)) break;
    dump_block(b, pos);
  }
  // The free list, cut short where it leaves the file or comes round again.
  std::printf("free list:");
  int32_t pos = h.freelist;
  long hops = 0, most = over / zv::INDEX_BLOCK_SIZE;
  while (pos != -1) {
    std::printf(" %d", static_cast<int>(pos));
    int32_t next;
    if (pos < zv::INDEX_HEADER_SIZE || pread(fd, &next, sizeof next, pos) != static_cast<ssize_t>(sizeof next)) {
      std::printf(" (outside the file)");
      break;
    }
    if (++hops > most) {
      std::printf(" ... (loops)");
      break;
    }
    pos = next;
  }
  std::printf(pos == -1 ? " end\n" : "\n");
  close(fd);
  return STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) return zv::cli::version({"zv-index", usage_text});
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return help();
  if (argc < 2) return usage("no command given");
  const char* cmd = argv[1];
  struct command {
    const char* name;
    int least, most;       // arguments after FILE
    const char* options;   // the options it takes
    const char* needs;     // what it needs, for the message
  };
  static const command commands[] = {
      {"create", 0, 0, "--dups --force", "FILE"},
      {"add", 3, 3, "--dups", "FILE KEY RECPTR RECLEN"},
      {"del", 1, 2, "--dups", "FILE KEY [RECPTR]"},
      {"get", 1, 1, "--dups", "FILE KEY"},
      {"list", 0, 0, "", "FILE"},
      {"check", 0, 0, "--unique", "FILE"},
      {"dump", 0, 0, "", "FILE"},
  };
  const command* c = nullptr;
  for (const auto& k : commands)
    if (std::strcmp(k.name, cmd) == 0) c = &k;
  if (c == nullptr) return usage("unknown command ", cmd);

  int dups = 0, unique = 0, force = 0;
  const char* args[5] = {};
  int nargs = 0;
  bool options_end = false;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (!options_end && std::strcmp(a, "--") == 0) {
      options_end = true;
      continue;
    }
    if (!options_end && a[0] == '-' && a[1] == '-') {
      if (std::strcmp(a, "--help") == 0) return help();
      if (std::strcmp(a, "--dups") != 0 && std::strcmp(a, "--unique") != 0 && std::strcmp(a, "--force") != 0)
        return usage("unknown option ", a);
      // The option must be one this command takes ("--dups" in "--dups --force").
      const char* at = std::strstr(c->options, a);
      size_t n = std::strlen(a);
      if (at == nullptr || (at[n] != ' ' && at[n] != '\0')) {
        std::fprintf(stderr, "zv-index: %s does not take %s\n%s", cmd, a, usage_text);
        return STATUS_ERROR;
      }
      dups |= std::strcmp(a, "--dups") == 0;
      unique |= std::strcmp(a, "--unique") == 0;
      force |= std::strcmp(a, "--force") == 0;
      continue;
    }
    if (nargs == 5) return usage("too many arguments for ", cmd);
    args[nargs++] = a;
  }
  if (nargs < 1 + c->least || nargs > 1 + c->most) {
    std::fprintf(stderr, "zv-index: %s needs %s\n%s", cmd, c->needs, usage_text);
    return STATUS_ERROR;
  }
  const char* file = args[0];
  const char* const* rest = args + 1;
  if (c == &commands[0]) return cmd_create(file, dups, force);
  if (c == &commands[1]) return cmd_add(file, rest[0], rest[1], rest[2], dups);
  if (c == &commands[2]) return cmd_del(file, rest[0], nargs > 2 ? rest[1] : nullptr, dups);
  if (c == &commands[3]) return cmd_get(file, rest[0], dups);
  if (c == &commands[4]) return cmd_list(file);
  if (c == &commands[5]) return cmd_check(file, unique ? 0 : 1);
  return cmd_dump(file);
}
