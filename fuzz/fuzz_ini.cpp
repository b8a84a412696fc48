// libFuzzer target: the loader's INI reader and screen sender. The input is
// the text of the game's INI file (and of a screen file). It is looked up
// for PATH, for the empty key and for a key longer than a piece, read by
// init_ini_file, and sent as a screen (with no host attached, the output
// goes nowhere). Every value must be the one the reading rules give, taken
// here from a string model of the file's pieces; values stay inside their
// buffers (each of exactly its documented size) and NUL-terminated.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ini.h"

namespace {

// The pieces a line reader with a buffer of INI_LINE_SIZE bytes sees, each
// as the text up to its first NUL.
std::vector<std::string> pieces(const uint8_t* data, std::size_t size) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < size) {
    std::size_t n = 0;
    while (i + n < size && n < static_cast<std::size_t>(zv::INI_PIECE_MAX)) {
      ++n;
      if (data[i + n - 1] == '\n') break;
    }
    std::string piece(reinterpret_cast<const char*>(data + i), n);
    out.push_back(piece.substr(0, piece.find('\0')));
    i += n;
  }
  return out;
}

bool same_letters(const std::string& piece, const std::string& key) {
  if (piece.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(piece[i]) != fold(key[i])) return false;
  }
  return true;
}

// The value of the first piece that begins with `key` and holds a "=":
// what follows the "=", less one line feed at the end and then one carriage
// return. False when no piece answers.
bool model_value(const std::vector<std::string>& ps, const std::string& key, std::string& value) {
  for (const std::string& p : ps) {
    if (!same_letters(p, key)) continue;
    const std::size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    value = p.substr(eq + 1);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return true;
  }
  return false;
}

void check_text(const char* field, std::size_t size, const char* what) {
  if (::strnlen(field, size) == size) zvfuzz::broken("%s has no NUL in its %zu bytes", what, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = zvfuzz::scratch_dir(100);
  if (zv::datapath[0] != '/') std::snprintf(zv::datapath, sizeof zv::datapath, "%s", dir.c_str());
  zvfuzz::write_file(dir + "tavrine.ini", data, size);
  const std::vector<std::string> ps = pieces(data, size);

  const std::string keys[] = {"PATH", "", std::string(zv::INI_PIECE_MAX + 5, 'p')};
  for (const std::string& key : keys) {
    auto targ = std::make_unique<char[]>(zv::INI_VALUE_SIZE);
    std::memset(targ.get(), 'x', zv::INI_VALUE_SIZE);
    const char* got = zv::get_ini_var(targ.get(), key.c_str(), "tavrine");
    std::string want;
    const bool found = model_value(ps, key, want);
    check_text(targ.get(), zv::INI_VALUE_SIZE, "the value");
    if (found ? (got != targ.get() || want != targ.get()) : (got == targ.get() || *got != '\0' || targ[0] != '\0'))
      zvfuzz::broken("key \"%s\": got \"%s\", the rules give %s\"%s\"", key.c_str(),
                     zvfuzz::printable(got, std::strlen(got)).c_str(), found ? "" : "nothing, ",
                     zvfuzz::printable(want.data(), want.size()).c_str());
  }

  auto rec = std::make_unique<zv::ini_file>();
  std::memset(rec.get(), 'x', sizeof *rec);
  const int ok = zv::init_ini_file("tavrine", rec.get());
  std::string path;
  model_value(ps, "PATH", path);
  check_text(rec->app, sizeof rec->app, "app");
  check_text(rec->path, sizeof rec->path, "path");
  if (std::strcmp(rec->app, "tavrine") != 0) zvfuzz::broken("app is \"%s\"", rec->app);
  if (ok != (path.empty() ? 0 : 1)) zvfuzz::broken("init_ini_file gave %d for a PATH of \"%s\"", ok, path.c_str());
  if (ok == 1) {
    check_text(rec->pathApp, sizeof rec->pathApp, "pathApp");
    if (path.back() != '/') path += '/';
    const std::string path_app = path + "tavrine";
    if (path != rec->path || (path_app.size() < sizeof rec->pathApp ? path_app : "") != rec->pathApp)
      zvfuzz::broken("path \"%s\" and pathApp \"%s\" for a PATH of \"%s\"", rec->path, rec->pathApp, path.c_str());
  } else if (rec->path[0] != '\0') {
    zvfuzz::broken("path \"%s\" set when init_ini_file gave 0", rec->path);
  }

  zv::disp_screen(dir.c_str(), "tavrine.ini");
  return 0;
}
