// zv-users: looks at and adds to the host's account file, through the same
// functions that doors use (so under the same locks).
//
//   zv-users DATADIR list               every record of DATADIR/users.dat
//   zv-users DATADIR show N|NAME        one account, found as doors find it
//   zv-users DATADIR add NAME [REALNAME] a new account in the first free record
//
// Record k (from 0) holds account number k+1; list shows both numbers, and
// the N of show is the account number, as doors take it.
//
// Texts from the file are shown with control characters and backslashes
// escaped (\xNN, \\) and bytes 0x80-0xFF as their CP437 characters in
// UTF-8, so a damaged record cannot send raw control codes to the terminal.
//
// Exit status: 0 done; 1 a failure (no such account, the name already
// taken, users.dat cannot be opened, locked or written); 2 a wrong command
// line (unknown command, a DATADIR that cannot be entered, a name that no
// account may have).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "cli.h"
#include "cp437.h"
#include <zivevuva/fileio.h>
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;

constexpr int done = 0, failed = 1, misuse = 2;

constexpr cli::program ZV_USERS{
    "zv-users",
    "usage: zv-users DATADIR list\n"
    "       zv-users DATADIR show N|NAME\n"
    "       zv-users DATADIR add NAME [REALNAME]\n"
    "       zv-users --help | --version\n"
    "\n"
    "Looks at and adds to DATADIR/users.dat, the host's account file, under the\n"
    "same lock as the host and its doors. Record k (counted from 0) holds\n"
    "account number k+1.\n"
    "  list   every record: account number, record number, the account number\n"
    "         stored in it (acctnum), names and status\n"
    "  show   one account, found as doors find it: N is the account number as\n"
    "         list shows it (record number + 1); a NAME is matched, whatever\n"
    "         its case, against the accounts' names, then their real names\n"
    "  add    a new account in the first free record (or at the end); NAME has\n"
    "         1 to 31 characters, no control characters, no space at either end,\n"
    "         does not begin with a number, and is not visitor or network\n"
    "Exit status: 0 done, 1 failed (no such account, name taken, file cannot be\n"
    "opened, locked or written), 2 wrong command line.\n"};

// Bytes as safe text for a terminal: control characters and the backslash
// escaped, bytes 0x80-0xFF as their CP437 characters.
std::string shown(std::string_view raw) {
  std::string out;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += ch;
    }
  }
  return host::cp437_to_utf8(out);
}

// A fixed field (which may fill its field without a NUL) as safe text.
template <std::size_t N>
std::string text(const char (&field)[N]) {
  return shown(std::string_view(field, ::strnlen(field, N)));
}

const char* status_text(const acct_rec& a) {
  if (a.acct_status == ACCT_FREE) return "free";
  if (a.acctname[0] == '\0') return "empty";
  return "in use";
}

std::string users_path;  // DATADIR/users.dat, for messages

// The message for a call into the account file that failed: a lock that
// could not be had, or the error of opening, reading or writing the file.
int file_failure(int err) {
  if (f_lock_error() != 0)
    std::fprintf(stderr, "zv-users: cannot lock %s: %s\n", users_path.c_str(), std::strerror(f_lock_error()));
  else
    std::fprintf(stderr, "zv-users: cannot use %s: %s\n", users_path.c_str(), std::strerror(err));
  return failed;
}

// The first column is the number show takes.
void list_header() {
  std::printf("%7s  %6s  %-11s  %-31s  %-31s  %s\n", "account", "record", "acctnum", "name", "real name", "status");
}

int list() {
  char path[DATA_NAME_SIZE];
  data_file_name(path, sizeof path, "users.dat");
  if (::access(path, R_OK) != 0) {
    std::fprintf(stderr, "zv-users: cannot open %s: %s\n", users_path.c_str(), std::strerror(errno));
    return failed;
  }
  const unsigned size = file_size(path);
  const int records = static_cast<int>(size / ACCT_REC_SIZE);
  for (int k = 0; k < records; ++k) {
    acct_rec a{};
    errno = 0;
    if (load_user_account(&a, k) == 0) return file_failure(errno);
    if (k == 0) list_header();
    std::printf("%7d  %6d  %-11s  %-31s  %-31s  %s\n", k + 1, k, text(a.acctnum).c_str(), text(a.acctname).c_str(),
                text(a.realname).c_str(), status_text(a));
  }
  if (records == 0) list_header();
  std::printf("%s", cli::count(records, "record", "records").c_str());
  if (size % ACCT_REC_SIZE != 0)
    std::printf(", and %s of a partial record at the end", cli::count(size % ACCT_REC_SIZE, "byte", "bytes").c_str());
  std::printf("\n");
  return done;
}

int show(const char* which) {
  errno = 0;
  const int k = find_user_name(which);
  if (k < 0) {
    if (f_lock_error() != 0) return file_failure(0);
    // Read as doors read it: a text that begins with a number > 0 is an
    // account number.
    const long number = std::strtol(which, nullptr, 10);
    if (number > 0)
      std::fprintf(stderr, "zv-users: no account number %ld (record %ld is free or missing)\n", number, number - 1);
    else
      std::fprintf(stderr, "zv-users: no account named %s\n", shown(which).c_str());
    return failed;
  }
  acct_rec a{};
  errno = 0;
  if (load_user_account(&a, k) == 0) return file_failure(errno);
  char created[32] = "-";
  if (a.creat_date != 0) {
    const std::time_t t = a.creat_date;
    std::tm tm{};
    if (::localtime_r(&t, &tm) != nullptr) std::strftime(created, sizeof created, "%Y-%m-%d %H:%M", &tm);
  }
  std::printf("account:      %d (record %d)\n", k + 1, k);
  std::printf("acctnum:      %s\n", text(a.acctnum).c_str());
  std::printf("name:         %s\n", text(a.acctname).c_str());
  std::printf("real name:    %s\n", text(a.realname).c_str());
  std::string address;
  for (const std::string& part : {text(a.street), text(a.city), text(a.state), text(a.zip)})
    if (!part.empty()) address += (address.empty() ? "" : ", ") + part;
  std::printf("address:      %s\n", address.c_str());
  std::printf("phone:        %s\n", text(a.phone).c_str());
  std::printf("status:       %d\n", a.acct_status);
  std::printf("privilege:    %d\n", a.priv_level);
  std::printf("credits:      %d\n", a.credits);
  std::printf("logons:       %u (total %u)\n", a.logons, a.totlogons);
  std::printf("line length:  %u\n", a.linlen);
  std::printf("created:      %s\n", created);
  std::printf("internet:     %s\n", text(a.inet_name).c_str());
  return done;
}

int add(const char* name, const char* realname) {
  if (const char* fault = account_name_fault(name)) {
    std::fprintf(stderr, "zv-users: the name \"%s\" %s\n", shown(name).c_str(), fault);
    return misuse;
  }
  if (const char* fault = real_name_fault(realname)) {
    std::fprintf(stderr, "zv-users: the real name \"%s\" %s\n", shown(realname).c_str(), fault);
    return misuse;
  }
  acct_rec a;
  std::memset(&a, 0, sizeof a);
  std::memcpy(a.acctname, name, std::strlen(name));
  std::memcpy(a.realname, realname, std::strlen(realname));
  a.creat_date = static_cast<std::int32_t>(std::time(nullptr));
  errno = 0;
  const int slot = add_user_account(&a);
  if (slot == ADD_USER_TAKEN) {
    std::fprintf(stderr, "zv-users: an account already answers to the name %s\n", name);
    return failed;
  }
  if (slot < 0) return file_failure(errno);
  std::printf("added %s as account %d (record %d)\n", name, slot + 1, slot);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = cli::standard_options(ZV_USERS, argc, argv); status >= 0) return status;
  if (argc >= 2 && argv[1][0] == '-') return cli::usage_error(ZV_USERS, "unknown option '%s'", argv[1]);
  if (argc < 2) return cli::usage_error(ZV_USERS, "no data directory given");
  if (argc < 3) return cli::usage_error(ZV_USERS, "no command given");
  const std::string cmd = argv[2];
  if (cmd == "list" && argc != 3) return cli::usage_error(ZV_USERS, "list takes no more arguments");
  if (cmd == "show" && argc != 4) return cli::usage_error(ZV_USERS, "show takes N (an account number) or a NAME");
  if (cmd == "add" && argc != 4 && argc != 5) return cli::usage_error(ZV_USERS, "add takes NAME and maybe REALNAME");
  if (cmd != "list" && cmd != "show" && cmd != "add")
    return cli::usage_error(ZV_USERS, "unknown command '%s'", shown(cmd).c_str());
  // The library finds users.dat through cfg->data_path; a field of 30 bytes
  // cannot hold every directory name, so work from inside the directory.
  if (::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "zv-users: cannot enter %s: %s\n", argv[1], std::strerror(errno));
    return misuse;
  }
  users_path = std::string(argv[1]) + (std::string_view(argv[1]).ends_with('/') ? "" : "/") + "users.dat";
  static cfg_rec local{};
  std::strcpy(local.data_path, "./");
  cfg = &local;
  if (cmd == "list") return list();
  if (cmd == "show") return show(argv[3]);
  return add(argv[3], argc == 5 ? argv[4] : "");
}
