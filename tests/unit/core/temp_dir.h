/*
 * Gives a test a randomly named folder that lives exactly as long as the object holding it, and a
 * helper that reads a file back byte for byte.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "src/core/text.h"

namespace vorn::testing_support {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vorn-core-" + random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The owner's rights come back first, so a test may have taken them from the folder. Both
    // calls report into ec, because a filesystem error must not throw out of a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorn::testing_support
