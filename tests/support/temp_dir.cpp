/*
 * Makes and removes the temporary directories behind TempDir and DataDir, and reads or writes
 * whole files as bytes. DataDir builds on TempDir: the base constructor makes the directory first,
 * then DataDir copies that name, with its final "/", into its own zeroed cfg and installs that as
 * zv::cfg.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <zivevuva/zivevuva.h>

namespace zvtest {

TempDir::TempDir(const char* tag, const char* base) {
  if (base == nullptr || *base == '\0') {
    base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
  }
  // mkdtemp replaces the six X's; base "/tmp" and tag "zvtest" give "/tmp/zvtest.XXXXXX".
  const std::string tmpl = std::string(base) + "/" + tag + ".XXXXXX";
  // mkdtemp writes the name into its argument, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory under " + std::string(base));
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

DataDir::DataDir(const char* tag) : TempDir(tag) {
  std::memset(&cfg, 0, sizeof cfg);
  const std::string data = dir();
  // The ">=" leaves room for the NUL that memcpy copies with the name.
  if (data.size() >= sizeof cfg.data_path)
    throw std::runtime_error("the temporary directory " + data + " is too long for data_path (set TMPDIR shorter)");
  std::memcpy(cfg.data_path, data.c_str(), data.size() + 1);
  zv::cfg = &cfg;
}

DataDir::~DataDir() {
  // It is cleared only while it still points at this object's cfg, so a newer DataDir's setting
  // stays.
  if (zv::cfg == &cfg) zv::cfg = nullptr;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return !out.fail();
}

}  // namespace zvtest
