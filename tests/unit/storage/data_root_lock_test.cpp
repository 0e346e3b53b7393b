/*
 * Checks that one holder at a time can take the lock file of a data root, and what happens when
 * the lock cannot be taken. Two tests follow the lock through its release, once by the holder's
 * destructor and once by the death of a holding process. The parameterized test puts something
 * else in the lock's place, or makes the root read-only, then compares the state, the message and
 * what is left on disk.
 */
#include "src/storage/data_root_lock.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/missing_tool.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DataRootLock, TheFirstHoldsItAndASecondIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path root = dir / "morva";
  {
    // Held in an optional so that reset can run the destructor while the test goes on.
    std::optional<DataRootLock> first(DataRootLock::take(root));
    ASSERT_TRUE(first->held()) << first->message();
    EXPECT_TRUE(fs::is_regular_file(root / kDataRootLockFile)) << "the missing data root is made for its lock";

    // This take comes from the same process, so the lock must also conflict within one process;
    // classic fcntl record locks, which belong to the process, would let it through.
    DataRootLock second = DataRootLock::take(root);
    EXPECT_TRUE(second.refused());
    EXPECT_NE(second.message().find("another vorn is running on the data root " + root.string()), std::string::npos)
        << second.message();

    first.reset();
    EXPECT_TRUE(DataRootLock::take(root).held()) << "the lock goes with its holder";
  }
}

TEST(DataRootLock, AKilledHolderLeavesNoStaleLock) {
  TempDir dir;
  const fs::path root = dir / "morva";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DataRootLock held = DataRootLock::take(root);
    char c = held.held() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child never leaves this loop, so its lock's destructor does not run and only the kill
    // can free the lock. It also keeps the child from returning into the test runner.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  // Waits until the child has tried to take the lock. The parent has closed its own write end, so
  // if the child dies early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  EXPECT_TRUE(DataRootLock::take(root).refused()) << "the child holds it";

  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; the child's descriptors are surely closed once waitpid has reaped
  // it, so the next take must come after this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(DataRootLock::take(root).held()) << "a kill leaves the lock free";
}

// What stands in the lock's place. Anything but a regular file is refused (the program
// cannot tell who else uses the data root) and left as it is, a read-only data root
// included; only a data root where no lock can be made at all lets the program go on.
struct InPlace {
  std::string name;
  std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;  // nothing: no lock yet
  bool read_only = false;  // the data root is a read-only file system, mounted after `make`
  DataRootLockState expected;
  std::string said;  // a part of the message
};
void PrintTo(const InPlace& c, std::ostream* os) { *os << c.name; }

class InPlaceOfTheLock : public ::testing::TestWithParam<InPlace> {
 protected:
  // Runs before dir_ is destroyed, so the read-only mount is gone when the temporary folder is
  // removed. MNT_DETACH unmounts even if something still has a file open there.
  void TearDown() override {
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }
  fs::path root() const { return dir_ / "morva"; }
  void mount_read_only() {
    // A tmpfs over the data root with what was made there copied in, then made read-only.
    const fs::path made = dir_ / "made";
    // Moved aside first, because a mount on the root would hide what the case made there.
    fs::rename(root(), made);
    fs::create_directories(root());
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=1m") != 0)
      VORN_SKIP_FOR_MISSING_TOOL("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
    // Set right after the mount, so that TearDown unmounts even if the copy or the remount below
    // fails.
    mounted_ = true;
    // Must come before the remount, which refuses writes. std::filesystem::copy reports an error
    // for a FIFO or a socket, so the read-only cases use just a folder, a file or nothing.
    fs::copy(made, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(::mount(nullptr, root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
  }

  TempDir dir_;
  bool mounted_ = false;
};

TEST_P(InPlaceOfTheLock, RefusesTheStartOrLetsItGoOnAsItsKindSays) {
  const InPlace& c = GetParam();
  fs::create_directories(root());
  const fs::path lock = root() / kDataRootLockFile, elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "not the program's";
  if (c.make) c.make(lock, elsewhere);
  if (c.read_only) {
    mount_read_only();
    // A skip or a fatal failure inside the helper only returns from the helper, so the test has to
    // stop here itself.
    if (IsSkipped() || HasFatalFailure()) return;
  }
  std::error_code ec;
  // Looks at the link itself, not its target. Where nothing stands, the type is not_found, and the
  // check after the take then demands that nothing was created.
  const fs::file_status before = fs::symlink_status(lock, ec);

  DataRootLock taken = DataRootLock::take(root());  // answers at once: no open waits for a writer
  EXPECT_EQ(taken.state(), c.expected) << taken.message();
  EXPECT_EQ(taken.refused(), c.expected != DataRootLockState::kUnavailable) << taken.message();
  EXPECT_NE(taken.message().find(c.said), std::string::npos) << taken.message();
  EXPECT_EQ(fs::symlink_status(lock, ec).type(), before.type()) << "what stands there stays";
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the program's") << "a link is not followed";
}

// A relative target that is not created, which leaves the link dangling.
const fs::path kGone = "gone";

INSTANTIATE_TEST_SUITE_P(
    Kinds, InPlaceOfTheLock,
    ::testing::Values(
        InPlace{"link", [](const fs::path& lock, const fs::path& to) { fs::create_symlink(to, lock); }, false,
                DataRootLockState::kNotAFile, "is a link"},
        InPlace{"dangling_link", [](const fs::path& lock, const fs::path&) { fs::create_symlink(kGone, lock); }, false,
                DataRootLockState::kNotAFile, "is a link"},
        InPlace{"fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
                false, DataRootLockState::kNotAFile, "is a FIFO, not a regular file"},
        InPlace{"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, false,
                DataRootLockState::kNotAFile, "is a folder, not a regular file"},
        InPlace{"folder_with_files",
                [](const fs::path& lock, const fs::path&) {
                  fs::create_directory(lock);
                  std::ofstream(lock / "inside") << "x";
                },
                false, DataRootLockState::kNotAFile, "is a folder, not a regular file"},
        InPlace{"socket",
                [](const fs::path& lock, const fs::path&) {
                  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  sockaddr_un address{};
                  address.sun_family = AF_UNIX;
                  // sun_path is a fixed array and strcpy checks no length; strictly less leaves
                  // room for the terminating zero.
                  ASSERT_LT(lock.string().size(), sizeof(address.sun_path));
                  std::strcpy(address.sun_path, lock.c_str());
                  // bind creates the socket file, and it stays after the descriptor is closed.
                  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << errno;
                  ::close(fd);
                },
                false, DataRootLockState::kNotAFile, "is a socket, not a regular file"},
        InPlace{"folder_on_a_read_only_root", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
                true, DataRootLockState::kNotAFile, "is a folder, not a regular file"},
        InPlace{"nothing_on_a_read_only_root", nullptr, true, DataRootLockState::kUnavailable, "Read-only file system"},
        InPlace{"file_on_a_read_only_root", [](const fs::path& lock, const fs::path&) { std::ofstream(lock) << ""; },
                true, DataRootLockState::kUnavailable, "Read-only file system"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::storage
