// A socket in a fixture's folder answers whatever TMPDIR is: a real socket is bound in each
// folder SocketFolder gives, under the usual TMPDIR, under one of 24 bytes (where the
// recorder test's PulseAudio socket was 113 bytes long) and under a very long one.
#include "tests/support/socket_folder.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace vorn::testing_tools {
namespace {

namespace fs = std::filesystem;

// Binds `path` and connects to it; answers whether the connection was taken.
bool socket_answers(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool answered = ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(server, 1) == 0 &&
                  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(client);
  ::close(server);
  ::unlink(path.c_str());
  return answered;
}

struct TmpdirCase {
  std::size_t length;  // of TMPDIR
  bool pulse_moves;    // the PulseAudio folder goes under /tmp
};

class SocketFolders : public ::testing::TestWithParam<TmpdirCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    tmpdir_ = "/tmp";
    if (GetParam().length > tmpdir_.string().size()) {
      base_ = fs::path("/tmp") / ("vorn-sf-" + std::to_string(::getpid()));
      ASSERT_LT(base_.string().size() + 1, GetParam().length);
      tmpdir_ = base_ / std::string(GetParam().length - base_.string().size() - 1, 't');
      fs::create_directories(tmpdir_);
    }
    ASSERT_EQ(tmpdir_.string().size(), GetParam().length);
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    // As the recorder test names it: its process's number is up to 7 digits long.
    std::string pid = std::to_string(::getpid());
    wanted_root_ = fs::temp_directory_path() / ("vorn-gtk-test-" + std::string(7 - pid.size(), '0') + pid);
  }
  void TearDown() override {
    fs::remove_all(wanted_root_);
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    if (!base_.empty()) fs::remove_all(base_);
  }

 protected:
  fs::path wanted_root_;

 private:
  fs::path tmpdir_;
  fs::path base_;
  std::optional<std::string> saved_;
};

TEST_P(SocketFolders, HoldASocketWhateverTmpdirIs) {
  // The recorder test's folders: its PulseAudio daemon's and the program's runtime folder.
  const fs::path wanted = wanted_root_ / "recorder-ATonePlayedJustAfterTheClickIsInTheRecordingWhole-pw";
  std::vector<fs::path> own;
  {
    SocketFolder pulse(wanted / "pulse", std::strlen("native"));
    SocketFolder runtime(wanted / "runtime");
    EXPECT_EQ(pulse.own(), GetParam().pulse_moves) << pulse.path();
    for (const SocketFolder* folder : {&pulse, &runtime}) {
      EXPECT_TRUE(fs::is_directory(folder->path())) << folder->path();
      if (folder->own()) own.push_back(folder->path());
    }
    EXPECT_TRUE(socket_answers(pulse / "native")) << pulse.path();
    EXPECT_TRUE(socket_answers(runtime / std::string(kRuntimeNameRoom, 'r'))) << runtime.path();
  }
  for (const fs::path& folder : own) EXPECT_FALSE(fs::exists(folder)) << folder << " stays after its owner";
}

INSTANTIATE_TEST_SUITE_P(Table, SocketFolders,
                         ::testing::Values(TmpdirCase{4, false}, TmpdirCase{24, true}, TmpdirCase{200, true}),
                         CaseName<&TmpdirCase::length>{});

}  // namespace
}  // namespace vorn::testing_tools
