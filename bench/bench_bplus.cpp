// The B+tree index beside SQLite and LMDB on the same 100,000 random keys of
// 8 to 40 bytes: building by insertion, random point lookups, a full ordered
// walk and random deletes; and getmsg beside an SQLite lookup of the same
// label in a message-text library of 5,000 labels.
//
// The peers: SQLite gets a WITHOUT ROWID table with a case-insensitive text
// primary key, synchronous off, one transaction per phase and prepared
// statements, and its default page cache (2000 KiB). LMDB gets one file
// (MDB_NOSUBDIR), no syncing (MDB_NOSYNC), a case-insensitive key order
// (mdb_set_compare) and one transaction per phase; it reads through a
// memory map, so its figures are the floor of a lookup without system calls.
// Memory: the index's cache of unchanged blocks and SQLite's page cache get
// the same budget, 8192 KiB by default, enough for either to hold its whole
// store (--cache_kib=N to change both; 0 turns the index's cache off and
// leaves SQLite its default 2000 KiB; --cache_kib=builtin runs the index with
// its built-in cache of 256 blocks). Every phase opens its store afresh, and
// the index forgets its cached blocks at every open, so no phase starts warm.
//
// Each phase runs in rounds, the engines taking turns within a round, so
// that a busy machine slows all of them alike; a figure is the median of
// its rounds. Files live in a temporary directory ($TMPDIR or /tmp). After
// the runs a table prints operations per second, the ratios, the goal of
// each figure and whether this run met it. Speed is only measured here, never
// in a test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "message_library.h"
#include <zivevuva/bplus.h>
#include <zivevuva/dbfutl.h>
#include <zivevuva/zivevuva.h>

#ifdef ZV_HAVE_SQLITE3
#include <sqlite3.h>
#endif
#ifdef ZV_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

constexpr int kKeys = 100000;
constexpr int kRounds = 5;
constexpr int kLabels = 5000;
constexpr int kMsgLookups = 100000;

// Phases are timed by the process's CPU time (user and system) unless
// --wall is given: every engine here works from the page cache, so what it
// costs is CPU time, and on a shared machine that figure moves far less
// with the load than the wall clock does.
bool use_wall = false;

struct clock_type {
  using time_point = double;
  static double now() {
    timespec ts;
    clock_gettime(use_wall ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

struct Data {
  std::string dir;
  std::vector<std::string> keys;     // in insertion order
  std::vector<int> lookup_order;     // a permutation
  std::vector<int> delete_order;     // another permutation
  std::string built_index, built_db, built_lmdb;
  std::vector<std::string> labels, texts, label_lookups;
  long cache_kib = 8192;  // -1: the index's built-in cache
  std::vector<unsigned char> cache_mem;
  zv::index_cache_info cache_info{};  // of the last lookup round
};

Data& data() {
  static Data d;
  return d;
}

double seconds_since(clock_type::time_point t0) { return clock_type::now() - t0; }

// Rates of every round: rates[phase][engine].
std::map<std::string, std::map<std::string, std::vector<double>>> rates;

void record(benchmark::State& state, const char* phase, const char* engine, long ops, double seconds) {
  state.SetIterationTime(seconds);
  state.SetItemsProcessed(ops);
  rates[phase][engine].push_back(ops / seconds);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// ---------------------------------------------------------------- the index

void give_cache() {
  Data& d = data();
  if (d.cache_kib < 0) {
    zv::index_cache_default();
    return;
  }
  if (d.cache_kib == 0) {
    zv::index_cache_memory(nullptr, 0);
    return;
  }
  if (d.cache_mem.empty()) d.cache_mem.resize(static_cast<size_t>(d.cache_kib) * 1024);
  zv::index_cache_memory(d.cache_mem.data(), d.cache_mem.size());  // empty again
}

zv::index_entry entry(const std::string& k, int i) {
  zv::index_entry e;
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.key, k.data(), k.size());
  e.recptr = i;
  e.reclen = static_cast<int32_t>(k.size());
  return e;
}

void build_index(const std::string& name) {
  zv::index_desc d;
  zv::make_index(name.c_str(), &d, 0);
  int i = 0;
  for (auto& k : data().keys) {
    zv::index_entry e = entry(k, i++);
    zv::add_key(&e, &d);
  }
  zv::close_index(&d);
}

void BM_Bplus_Build(benchmark::State& state) {
  std::string name = data().dir + "/build.idx";
  for (auto _ : state) {
    auto t0 = clock_type::now();
    build_index(name);
    record(state, "build", "bplus", kKeys, seconds_since(t0));
  }
  if (access(data().built_index.c_str(), F_OK) != 0) copy_file(name, data().built_index);
}

void ensure_built_index() {
  if (access(data().built_index.c_str(), F_OK) != 0) build_index(data().built_index);
}

void BM_Bplus_Lookup(benchmark::State& state) {
  ensure_built_index();
  long found = 0;
  for (auto _ : state) {
    give_cache();  // empty at the start of the round
    zv::index_desc d;
    zv::open_index(data().built_index.c_str(), &d, 0);
    auto t0 = clock_type::now();
    for (int i : data().lookup_order) {
      zv::index_entry e = entry(data().keys[static_cast<size_t>(i)], 0);
      found += zv::find_key(&e, &d);
    }
    double s = seconds_since(t0);
    zv::index_cache_stats(&data().cache_info);
    zv::close_index(&d);
    record(state, "lookup", "bplus", kKeys, s);
  }
  if (found != kKeys) state.SkipWithError("a key was not found");
}

void BM_Bplus_Walk(benchmark::State& state) {
  ensure_built_index();
  for (auto _ : state) {
    give_cache();  // the same budget as SQLite's page cache, empty
    zv::index_desc d;
    zv::open_index(data().built_index.c_str(), &d, 0);
    auto t0 = clock_type::now();
    zv::index_entry e;
    long n = 0;
    zv::first_key(&d);
    while (zv::next_key(&e, &d) == 1) ++n;
    double s = seconds_since(t0);
    zv::close_index(&d);
    if (n != kKeys) state.SkipWithError("walk missed keys");
    record(state, "walk", "bplus", n, s);
  }
}

void BM_Bplus_Delete(benchmark::State& state) {
  ensure_built_index();
  std::string name = data().dir + "/delete.idx";
  long removed = 0;
  for (auto _ : state) {
    copy_file(data().built_index, name);
    zv::index_desc d;
    zv::open_index(name.c_str(), &d, 0);
    auto t0 = clock_type::now();
    for (int i : data().delete_order) {
      zv::index_entry e = entry(data().keys[static_cast<size_t>(i)], 0);
      removed += zv::delete_key(&e, &d);
    }
    zv::close_index(&d);
    record(state, "delete", "bplus", kKeys, seconds_since(t0));
  }
  if (removed != kKeys) state.SkipWithError("a key was not deleted");
}

// The message-text library: the six files in the temporary directory, the
// same texts for every flavour, labels looked up in another case.
void make_library() {
  Data& d = data();
  zvbench::MessageLibrary lib = zvbench::make_message_library(d.dir, kLabels, kMsgLookups);
  d.labels = std::move(lib.labels);
  d.texts = std::move(lib.texts);
  d.label_lookups = std::move(lib.lookups);
}

void BM_Getmsg(benchmark::State& state) {
  static zv::cfg_rec home{};
  std::strcpy(home.bbs_path, "./");  // the run works from inside the directory
  zv::cfg = &home;
  char buf[1100];
  long bytes = 0;
  for (auto _ : state) {
    give_cache();
    zv::opnmsg();
    auto t0 = clock_type::now();
    for (const std::string& l : data().label_lookups) {
      std::memcpy(buf, "MAX:1024", 9);
      bytes += zv::getmsg(0, l.c_str(), buf);
    }
    double s = seconds_since(t0);
    zv::close_msg_file();
    record(state, "getmsg", "bplus", kMsgLookups, s);
  }
  benchmark::DoNotOptimize(bytes);
}

#ifdef ZV_HAVE_SQLITE3

sqlite3* open_db(const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3_open: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  std::string cache = "PRAGMA cache_size=-" + std::to_string(std::max(data().cache_kib, 2000L));
  sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

void build_db(const std::string& name) {
  std::filesystem::remove(name);
  sqlite3* db = open_db(name);
  sqlite3_exec(db,
               "CREATE TABLE idx(key TEXT PRIMARY KEY COLLATE NOCASE, recptr INTEGER, reclen INTEGER) "
               "WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = prepare(db, "INSERT INTO idx VALUES(?1, ?2, ?3)");
  int i = 0;
  for (auto& k : data().keys) {
    sqlite3_bind_text(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_int(ins, 2, i++);
    sqlite3_bind_int(ins, 3, static_cast<int>(k.size()));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_Sqlite_Build(benchmark::State& state) {
  std::string name = data().dir + "/build.db";
  for (auto _ : state) {
    auto t0 = clock_type::now();
    build_db(name);
    record(state, "build", "sqlite", kKeys, seconds_since(t0));
  }
  if (access(data().built_db.c_str(), F_OK) != 0) copy_file(name, data().built_db);
}

void ensure_built_db() {
  if (access(data().built_db.c_str(), F_OK) != 0) build_db(data().built_db);
}

void BM_Sqlite_Lookup(benchmark::State& state) {
  ensure_built_db();
  long found = 0;
  for (auto _ : state) {
    sqlite3* db = open_db(data().built_db);
    sqlite3_stmt* sel = prepare(db, "SELECT recptr, reclen FROM idx WHERE key = ?1");
    auto t0 = clock_type::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i : data().lookup_order) {
      const std::string& k = data().keys[static_cast<size_t>(i)];
      sqlite3_bind_text(sel, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(sel) == SQLITE_ROW) ++found;
      sqlite3_reset(sel);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double s = seconds_since(t0);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    record(state, "lookup", "sqlite", kKeys, s);
  }
  if (found != kKeys) state.SkipWithError("a key was not found");
}

void BM_Sqlite_Walk(benchmark::State& state) {
  ensure_built_db();
  for (auto _ : state) {
    sqlite3* db = open_db(data().built_db);
    sqlite3_stmt* sel = prepare(db, "SELECT key, recptr, reclen FROM idx ORDER BY key");
    auto t0 = clock_type::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    long n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(sel, 0));
      ++n;
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double s = seconds_since(t0);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    if (n != kKeys) state.SkipWithError("walk missed rows");
    record(state, "walk", "sqlite", n, s);
  }
}

void BM_Sqlite_Delete(benchmark::State& state) {
  ensure_built_db();
  std::string name = data().dir + "/delete.db";
  long removed = 0;
  for (auto _ : state) {
    copy_file(data().built_db, name);
    sqlite3* db = open_db(name);
    sqlite3_stmt* del = prepare(db, "DELETE FROM idx WHERE key = ?1");
    auto t0 = clock_type::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i : data().delete_order) {
      const std::string& k = data().keys[static_cast<size_t>(i)];
      sqlite3_bind_text(del, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_step(del);
      removed += sqlite3_changes(db);
      sqlite3_reset(del);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double s = seconds_since(t0);
    sqlite3_finalize(del);
    sqlite3_close(db);
    record(state, "delete", "sqlite", kKeys, s);
  }
  if (removed != kKeys) state.SkipWithError("a row was not deleted");
}

// The same labels and texts in a table, looked up as getmsg looks them up:
// one prepared statement, the text copied out up to the same limit.
void BM_Sqlite_Label(benchmark::State& state) {
  const std::string path = data().dir + "/msg.sqlite";
  if (!std::filesystem::exists(path)) {
    sqlite3* db = open_db(path);
    sqlite3_exec(db, "CREATE TABLE msg(label TEXT PRIMARY KEY COLLATE NOCASE, text BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = prepare(db, "INSERT INTO msg VALUES(?, ?)");
    for (int i = 0; i < kLabels; ++i) {
      const std::string& l = data().labels[static_cast<size_t>(i)];
      const std::string& t = data().texts[static_cast<size_t>(i)];
      sqlite3_bind_text(ins, 1, l.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  char buf[1100];
  long bytes = 0;
  for (auto _ : state) {
    sqlite3* db = open_db(path);
    sqlite3_stmt* q = prepare(db, "SELECT text FROM msg WHERE label = ?");
    auto t0 = clock_type::now();
    for (const std::string& l : data().label_lookups) {
      sqlite3_bind_text(q, 1, l.c_str(), static_cast<int>(l.size()), SQLITE_STATIC);
      if (sqlite3_step(q) == SQLITE_ROW) {
        int n = sqlite3_column_bytes(q, 0);
        if (n > 1024) n = 1024;
        std::memcpy(buf, sqlite3_column_blob(q, 0), static_cast<size_t>(n));
        bytes += n;
      }
      sqlite3_reset(q);
    }
    double s = seconds_since(t0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    record(state, "getmsg", "sqlite", kMsgLookups, s);
  }
  benchmark::DoNotOptimize(bytes);
}

#endif

#ifdef ZV_HAVE_LMDB

// Keys in the index's order: strcasecmp in the POSIX locale, a prefix first.
int lmdb_order(const MDB_val* a, const MDB_val* b) {
  size_t n = std::min(a->mv_size, b->mv_size);
  int c = strncasecmp(static_cast<const char*>(a->mv_data), static_cast<const char*>(b->mv_data), n);
  if (c != 0) return c;
  return a->mv_size < b->mv_size ? -1 : a->mv_size > b->mv_size ? 1 : 0;
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

Lmdb open_lmdb(const std::string& name) {
  Lmdb l;
  lmdb_check(mdb_env_create(&l.env), "env_create");
  lmdb_check(mdb_env_set_mapsize(l.env, size_t{1} << 30), "set_mapsize");
  lmdb_check(mdb_env_open(l.env, name.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0664), "env_open");
  MDB_txn* txn;
  lmdb_check(mdb_txn_begin(l.env, nullptr, 0, &txn), "txn_begin");
  lmdb_check(mdb_dbi_open(txn, nullptr, 0, &l.dbi), "dbi_open");
  lmdb_check(mdb_set_compare(txn, l.dbi, lmdb_order), "set_compare");
  lmdb_check(mdb_txn_commit(txn), "commit");
  return l;
}

void close_lmdb(Lmdb& l) { mdb_env_close(l.env); }

void remove_lmdb(const std::string& name) {
  std::filesystem::remove(name);
  std::filesystem::remove(name + "-lock");
}

struct LmdbValue {
  int32_t recptr, reclen;
};

void build_lmdb(const std::string& name) {
  remove_lmdb(name);
  Lmdb l = open_lmdb(name);
  MDB_txn* txn;
  lmdb_check(mdb_txn_begin(l.env, nullptr, 0, &txn), "txn_begin");
  int i = 0;
  for (auto& k : data().keys) {
    LmdbValue v{i++, static_cast<int32_t>(k.size())};
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{sizeof v, &v};
    lmdb_check(mdb_put(txn, l.dbi, &key, &val, MDB_NOOVERWRITE), "put");
  }
  lmdb_check(mdb_txn_commit(txn), "commit");
  close_lmdb(l);
}

void BM_Lmdb_Build(benchmark::State& state) {
  std::string name = data().dir + "/build.lmdb";
  for (auto _ : state) {
    auto t0 = clock_type::now();
    build_lmdb(name);
    record(state, "build", "lmdb", kKeys, seconds_since(t0));
  }
  if (access(data().built_lmdb.c_str(), F_OK) != 0) copy_file(name, data().built_lmdb);
}

void ensure_built_lmdb() {
  if (access(data().built_lmdb.c_str(), F_OK) != 0) build_lmdb(data().built_lmdb);
}

void BM_Lmdb_Lookup(benchmark::State& state) {
  ensure_built_lmdb();
  long found = 0;
  for (auto _ : state) {
    Lmdb l = open_lmdb(data().built_lmdb);
    auto t0 = clock_type::now();
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
    for (int i : data().lookup_order) {
      const std::string& k = data().keys[static_cast<size_t>(i)];
      MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
      if (mdb_get(txn, l.dbi, &key, &val) == MDB_SUCCESS) {
        LmdbValue v;
        std::memcpy(&v, val.mv_data, sizeof v);
        benchmark::DoNotOptimize(v);
        ++found;
      }
    }
    mdb_txn_abort(txn);
    double s = seconds_since(t0);
    close_lmdb(l);
    record(state, "lookup", "lmdb", kKeys, s);
  }
  if (found != kKeys) state.SkipWithError("a key was not found");
}

void BM_Lmdb_Walk(benchmark::State& state) {
  ensure_built_lmdb();
  for (auto _ : state) {
    Lmdb l = open_lmdb(data().built_lmdb);
    auto t0 = clock_type::now();
    MDB_txn* txn;
    MDB_cursor* cur;
    lmdb_check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
    lmdb_check(mdb_cursor_open(txn, l.dbi, &cur), "cursor_open");
    MDB_val key, val;
    long n = 0;
    while (mdb_cursor_get(cur, &key, &val, MDB_NEXT) == MDB_SUCCESS) {
      benchmark::DoNotOptimize(key.mv_data);
      ++n;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    double s = seconds_since(t0);
    close_lmdb(l);
    if (n != kKeys) state.SkipWithError("walk missed keys");
    record(state, "walk", "lmdb", n, s);
  }
}

void BM_Lmdb_Delete(benchmark::State& state) {
  ensure_built_lmdb();
  std::string name = data().dir + "/delete.lmdb";
  long removed = 0;
  for (auto _ : state) {
    remove_lmdb(name);
    copy_file(data().built_lmdb, name);
    Lmdb l = open_lmdb(name);
    auto t0 = clock_type::now();
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(l.env, nullptr, 0, &txn), "txn_begin");
    for (int i : data().delete_order) {
      const std::string& k = data().keys[static_cast<size_t>(i)];
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      removed += mdb_del(txn, l.dbi, &key, nullptr) == MDB_SUCCESS;
    }
    lmdb_check(mdb_txn_commit(txn), "commit");
    close_lmdb(l);
    record(state, "delete", "lmdb", kKeys, seconds_since(t0));
  }
  if (removed != kKeys) state.SkipWithError("a key was not deleted");
}

#endif

void make_data() {
  Data& d = data();
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zv-bench-bplus-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  d.dir = buf.data();
  if (chdir(d.dir.c_str()) != 0) {  // the message library is found from here
    std::perror("chdir");
    std::exit(1);
  }
  std::mt19937_64 rng(20240611);
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::set<std::string> folded;
  while (static_cast<int>(d.keys.size()) < kKeys) {
    std::string k(8 + rng() % 33, ' ');
    for (auto& c : k) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string f = k;
    for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded.insert(f).second) d.keys.push_back(k);
  }
  for (int i = 0; i < kKeys; ++i) d.lookup_order.push_back(i);
  d.delete_order = d.lookup_order;
  std::shuffle(d.lookup_order.begin(), d.lookup_order.end(), rng);
  std::shuffle(d.delete_order.begin(), d.delete_order.end(), rng);
  d.built_index = d.dir + "/built.idx";
  d.built_db = d.dir + "/built.db";
  d.built_lmdb = d.dir + "/built.lmdb";
  make_library();
}

void register_all() {
  struct Phase {
    const char* name;
    void (*bplus)(benchmark::State&);
    void (*sqlite)(benchmark::State&);
    void (*lmdb)(benchmark::State&);
  };
  const Phase phases[] = {
#if defined(ZV_HAVE_SQLITE3) && defined(ZV_HAVE_LMDB)
      {"build", BM_Bplus_Build, BM_Sqlite_Build, BM_Lmdb_Build},
      {"lookup", BM_Bplus_Lookup, BM_Sqlite_Lookup, BM_Lmdb_Lookup},
      {"walk", BM_Bplus_Walk, BM_Sqlite_Walk, BM_Lmdb_Walk},
      {"delete", BM_Bplus_Delete, BM_Sqlite_Delete, BM_Lmdb_Delete},
      {"getmsg", BM_Getmsg, BM_Sqlite_Label, nullptr},
#elif defined(ZV_HAVE_SQLITE3)
      {"build", BM_Bplus_Build, BM_Sqlite_Build, nullptr},
      {"lookup", BM_Bplus_Lookup, BM_Sqlite_Lookup, nullptr},
      {"walk", BM_Bplus_Walk, BM_Sqlite_Walk, nullptr},
      {"delete", BM_Bplus_Delete, BM_Sqlite_Delete, nullptr},
      {"getmsg", BM_Getmsg, BM_Sqlite_Label, nullptr},
#else
      {"build", BM_Bplus_Build, nullptr, nullptr},
      {"lookup", BM_Bplus_Lookup, nullptr, nullptr},
      {"walk", BM_Bplus_Walk, nullptr, nullptr},
      {"delete", BM_Bplus_Delete, nullptr, nullptr},
      {"getmsg", BM_Getmsg, nullptr, nullptr},
#endif
  };
  auto reg = [](const std::string& name, void (*fn)(benchmark::State&)) {
    if (fn == nullptr) return;
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (const Phase& p : phases)
    for (int r = 1; r <= kRounds; ++r) {
      std::string round = "/round" + std::to_string(r);
      reg(std::string(p.name) + "/bplus" + round, p.bplus);
      reg(std::string(p.name) + "/sqlite" + round, p.sqlite);
      reg(std::string(p.name) + "/lmdb" + round, p.lmdb);
    }
}

// The goals of each figure: the least ratio to SQLite; the LMDB column
// only says how close the index comes.
struct Goal {
  const char* phase;
  const char* label;
  double versus_sqlite;
};
const Goal goals[] = {
    {"build", "build (add_key)", 0.7},
    {"lookup", "lookup (find_key)", 2.0},
    {"walk", "walk (next_key)", 2.0},
    {"delete", "delete (delete_key)", 0.5},
    {"getmsg", "getmsg vs SQLite label", 3.0},
};

std::string ratio_text(double a, double b) {
  if (a <= 0 || b <= 0) return "n/a";
  char t[32];
  std::snprintf(t, sizeof t, "%.2fx", a / b);
  return t;
}

void print_table() {
  const Data& d = data();
  std::printf("\n%d random keys of 8 to 40 bytes (getmsg: %d labels, %d lookups); median of %d rounds of %s time; "
              "files in %s\n",
              kKeys, kLabels, kMsgLookups, kRounds, use_wall ? "wall" : "CPU", d.dir.c_str());
  std::printf("index cache of unchanged blocks: %d blocks (%s); SQLite page cache %ld KiB; "
              "last lookup round: %ld block hits, %ld misses\n",
              static_cast<int>(d.cache_info.capacity), d.cache_kib < 0 ? "built in" : d.cache_kib == 0 ? "off" : "--cache_kib",
              std::max(d.cache_kib, 2000L), d.cache_info.hits, d.cache_info.misses);
  std::printf("%-24s %12s %12s %12s %9s %9s  %-12s %s\n", "phase", "bplus ops/s", "sqlite ops/s", "lmdb ops/s",
              "/sqlite", "/lmdb", "goal", "met");
  for (const Goal& g : goals) {
    auto& r = rates[g.phase];
    double b = median(r["bplus"]), s = median(r["sqlite"]), l = median(r["lmdb"]);
    char goal[24];
    std::snprintf(goal, sizeof goal, ">= %.1fx sqlite", g.versus_sqlite);
    const char* met = s > 0 ? (b / s >= g.versus_sqlite ? "yes" : "NO") : "n/a";
    std::printf("%-24s %12.0f %12.0f %12.0f %9s %9s  %-12s %s\n", g.label, b, s, l, ratio_text(b, s).c_str(),
                ratio_text(b, l).c_str(), goal, met);
  }
}

// Takes --cache_kib=N|builtin and --wall out of the arguments before the
// benchmark library reads them.
void take_own_flags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--cache_kib=builtin") == 0)
      data().cache_kib = -1;
    else if (std::strncmp(argv[i], "--cache_kib=", 12) == 0)
      data().cache_kib = std::atol(argv[i] + 12);
    else if (std::strcmp(argv[i], "--wall") == 0)
      use_wall = true;
    else
      argv[out++] = argv[i];
  }
  *argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  take_own_flags(&argc, argv);
  make_data();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  std::error_code ec;
  std::filesystem::remove_all(data().dir, ec);
  return 0;
}
