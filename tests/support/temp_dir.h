// A private temporary directory for one test, removed with its content.
#pragma once

#include <string>

namespace tavo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  /// Writes `content` to Join(name) (creating or truncating it); returns the path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// Reads a whole file; empty when it cannot be read.
std::string Slurp(const std::string& path);

/// The permission bits (07777) of `path`; 0 when it cannot be read.
unsigned ModeOf(const std::string& path);

/// Entries of a directory other than "." and ".." (threads of
/// /proc/self/task, descriptors of /proc/self/fd); -1 when it cannot be read.
int CountEntries(const std::string& dir);

}  // namespace tavo::testing
