#include "src/storage/data_root_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tests/unit/storage/temp_dir.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DataRootLock, TheFirstHoldsItAndASecondIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path root = dir / "morva";
  {
    std::optional<DataRootLock> first(DataRootLock::take(root));
    ASSERT_TRUE(first->held()) << first->message();
    EXPECT_TRUE(fs::is_regular_file(root / kDataRootLockFile)) << "the missing data root is made for its lock";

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
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  EXPECT_TRUE(DataRootLock::take(root).refused()) << "the child holds it";

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(DataRootLock::take(root).held()) << "a kill leaves the lock free";
}

TEST(DataRootLock, ALinkOrAFifoInPlaceOfTheLockIsRefusedAndNotFollowed) {
  TempDir dir;
  const fs::path root = dir / "morva";
  fs::create_directories(root);
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "not the program's";
  fs::create_symlink(elsewhere, root / kDataRootLockFile);
  DataRootLock linked = DataRootLock::take(root);
  EXPECT_TRUE(linked.refused());
  EXPECT_NE(linked.message().find("is a link"), std::string::npos) << linked.message();
  std::ifstream in(elsewhere);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "not the program's");

  fs::remove(root / kDataRootLockFile);
  ASSERT_EQ(::mkfifo((root / kDataRootLockFile).c_str(), 0600), 0);
  DataRootLock fifo = DataRootLock::take(root);  // answers at once: no open waits for a writer
  EXPECT_TRUE(fifo.refused());
  EXPECT_NE(fifo.message().find("is not a regular file"), std::string::npos) << fifo.message();
}

}  // namespace
}  // namespace vorn::storage
