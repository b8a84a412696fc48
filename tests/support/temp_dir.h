// Temporary directories, the door library's data directory, and small text
// files for tests.
#pragma once

#include <string>

#include <zivevuva/records.h>

namespace zvtest {

// A fresh directory, removed with everything in it at the end of its scope.
// It lies under `base` when given, otherwise under $TMPDIR (or /tmp when
// that is unset); tests whose paths must stay short (a loader command line
// holds 100 bytes) pass "/tmp". Its name starts with `tag`. Throws
// std::runtime_error when it cannot be made (GoogleTest fails the test).
class TempDir {
 public:
  explicit TempDir(const char* tag = "zvtest", const char* base = nullptr);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory, without a final "/".
  const std::string& path() const { return path_; }
  // The directory with a final "/".
  std::string dir() const { return path_ + "/"; }
  // A file in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary directory that the door library takes for its data directory
// (users.dat, the email store): `cfg` is a host configuration in ordinary
// memory, all zero but data_path, which names the directory with its final
// "/". It is installed as zv::cfg for the object's life and taken away at
// its end. Throws std::runtime_error when the directory's name does not fit
// data_path (a long $TMPDIR).
class DataDir : public TempDir {
 public:
  explicit DataDir(const char* tag = "zvdata");
  ~DataDir();
  zv::cfg_rec cfg;
};

// The whole file as bytes in a string; "" when it cannot be read.
std::string read_text(const std::string& path);

// Writes the file anew with `text`. Returns false when it could not.
bool write_text(const std::string& path, const std::string& text);

}  // namespace zvtest
