// What the writes ask of the disk, in order: an atomic write's temporary file flushed before
// the rename that makes it the target, and the folder flushed after it, so that a power cut
// leaves the old file or the new one whole, never an empty file under the target's name. A
// write that skips either reads back the same until the power goes, so the calls themselves
// are watched: this binary's fsync and rename stand in front of the C library's and note,
// on the thread that armed them, what each was called on.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/atomic_write.h"
#include "temp_dir.h"
#include "tests/support/case_name.h"

namespace {

thread_local std::vector<std::string>* disk_calls = nullptr;

std::string path_of_fd(int fd) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "?" : path.string();
}

template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto* const real = next_definition<int(int)>("fsync");
  if (disk_calls) disk_calls->push_back("fsync " + path_of_fd(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto* const real = next_definition<int(const char*, const char*)>("rename");
  if (disk_calls) disk_calls->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The calls one write made, the folder's own path written "." and a temporary file's random
// name "{temp}".
std::vector<std::string> disk_calls_of(const fs::path& folder, const std::function<void()>& write) {
  std::vector<std::string> calls;
  disk_calls = &calls;
  write();
  disk_calls = nullptr;
  const std::string root = fs::canonical(folder).string();
  std::vector<std::string> shown;
  for (const std::string& call : calls) {
    std::string out;
    std::istringstream words(call);
    for (std::string word; words >> word;) {
      if (word.starts_with(root + "/")) word = word.substr(root.size() + 1);
      if (word == root) word = ".";
      if (is_atomic_temp_name(word)) word = "{temp}";
      out += (out.empty() ? "" : " ") + word;
    }
    shown.push_back(out);
  }
  return shown;
}

struct SyncCase {
  const char* name;
  std::function<void(const fs::path& folder)> write;
  std::vector<std::string> calls;
};
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class DiskSyncs : public ::testing::TestWithParam<SyncCase> {};

TEST_P(DiskSyncs, FlushWhatTheRenameNamesBeforeItAndTheFolderAfter) {
  TempDir dir;
  std::ofstream(dir / "meta.json") << "old";
  EXPECT_EQ(disk_calls_of(dir.path(), [&] { GetParam().write(dir.path()); }), GetParam().calls);
}

const std::vector<std::string> kAtomicWrite = {"fsync {temp}", "rename {temp} meta.json", "fsync ."};

INSTANTIATE_TEST_SUITE_P(
    Table, DiskSyncs,
    ::testing::Values(
        SyncCase{"AtomicWriteOverATarget",
                 [](const fs::path& folder) { ASSERT_TRUE(write_file_atomic(folder / "meta.json", "new")); },
                 kAtomicWrite},
        SyncCase{"AtomicWriteOfANewTarget",
                 [](const fs::path& folder) {
                   fs::remove(folder / "meta.json");
                   ASSERT_TRUE(write_file_atomic(folder / "meta.json", "new", FileAccess::kPrivate));
                 },
                 kAtomicWrite},
        // The caller renames or links it later: it is on the disk before that.
        SyncCase{"TemporarySibling",
                 [](const fs::path& folder) { ASSERT_TRUE(write_temp_sibling(folder / "meta.json", "new")); },
                 {"fsync {temp}"}},
        SyncCase{"PlainWriteSynced",
                 [](const fs::path& folder) {
                   ASSERT_TRUE(write_file_plain(folder / "marker", "x", PlainFile{.sync = true}));
                 },
                 {"fsync marker"}},
        SyncCase{"PlainWrite",
                 [](const fs::path& folder) { ASSERT_TRUE(write_file_plain(folder / "marker", "x", {})); },
                 {}}),
    testing_tools::CaseName<&SyncCase::name>{});

}  // namespace
}  // namespace vorn
