#pragma once
// Folders that hold UNIX sockets: a daemon's runtime folder, a program's XDG_RUNTIME_DIR. A
// socket's address holds 108 bytes, the path's closing NUL among them; a longer path is cut
// short, the daemon binds the cut name and nobody finds it. A fixture's folders lie under
// TMPDIR, which may be long, so each folder that gets sockets goes through SocketFolder:
// where the fixture wants it when the longest socket path in it fits, else a short folder of
// its own under /tmp.
#include <stdlib.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorn::testing_tools {

// The longest path a socket's address holds.
inline constexpr std::size_t kSocketPathMax = 107;
// What a runtime folder keeps free for the names put in it ("app.vorn.desktop.sock",
// "pulse/native", "dconf/user", "at-spi/bus_0", ...).
inline constexpr std::size_t kRuntimeNameRoom = 40;

class SocketFolder {
 public:
  // `wanted` (made with its parents, owner-only) when `longest_name` more bytes after it
  // and a '/' fit a socket's path; else a fresh "/tmp/vorn-XXXXXX", removed with this.
  // Throws std::filesystem::filesystem_error when neither can be made.
  explicit SocketFolder(const std::filesystem::path& wanted, std::size_t longest_name = kRuntimeNameRoom) {
    if (wanted.string().size() + 1 + longest_name <= kSocketPathMax) {
      path_ = wanted;
      std::filesystem::create_directories(path_);
    } else {
      std::string pattern = "/tmp/vorn-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr)
        throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
      path_ = pattern;
      own_ = true;
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  ~SocketFolder() {
    std::error_code ignored;
    if (own_) std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // True when the wanted place was too long and this is a folder of its own under /tmp.
  bool own() const { return own_; }

 private:
  std::filesystem::path path_;
  bool own_ = false;
};

}  // namespace vorn::testing_tools
