/*
 * Gives the cloud tests a scratch folder that lives as long as its object, and reads back what a
 * test left on disk, both contents and permission bits.
 */
#pragma once
// Small helpers of the cloud tests: a temporary folder, file contents and modes.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/core/clock.h"
#include "src/core/test_hooks.h"

namespace vorn::cloud {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-cloud-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error_code, remove_all reports a failed removal there and does not throw a
    // filesystem error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits, so a private file compares equal to 0600.
  return info.st_mode & 0777;
}

}  // namespace vorn::cloud
