// The installer over real folders: packages made by the tar tool and hand-made hostile ones.
#include "src/update_manager/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/fakes/release_feed.h"
#include "tests/unit/update_manager/tar_writer.h"
#include "tests/unit/update_manager/temp_folder.h"

namespace vorn::update_manager {
namespace {

namespace fs = std::filesystem;
using testing::TarWriter;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of its statement, so the text is written before the
// mode is set. The mode is needed because a file made by ofstream is not executable.
void write_program(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_folder("installer");
    root_ = dir_ / "install";
    write_program(root_ / "versions" / "1.0.0" / "app", "#!/bin/sh\necho old\n");
    // The link target is relative to root_, which is why the tests compare current_target() with
    // "versions/1.0.0" and not with a full path.
    fs::create_directory_symlink("versions/1.0.0", root_ / "current");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts from the program's path inside versions/1.0.0, not from `current`, and is worked out
  // anew for each call.
  Installation installation() const {
    auto located = locate_installation(root_ / "versions" / "1.0.0" / "app");
    EXPECT_TRUE(located) << located.error();
    return *located;
  }
  // Reads the text stored in the link without following it, so it shows exactly what the installer
  // wrote.
  std::string current_target() const { return fs::read_symlink(root_ / "current").string(); }
  // Takes every entry under versions, so a leftover folder there makes the comparison fail.
  // Directory order is unspecified, hence the sort.
  std::vector<std::string> version_folders() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root_ / "versions")) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(InstallerTest, FindsTheInstallationOnlyInTheVersionedLayout) {
  EXPECT_EQ(installation().root, root_);
  EXPECT_EQ(installation().program, "app");
  // This path has no versions/<version> folder above the program, as a plain build folder has
  // none.
  auto loose = locate_installation(dir_ / "build" / "vorn");
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().find("is not an installed release"), std::string::npos) << loose.error();
}

TEST_F(InstallerTest, UnpacksATarOfTheBuildFolderAndSwitchesCurrent) {
  fs::path build = dir_ / "build";
  write_program(build / "app", "#!/bin/sh\necho new\n");
  fs::create_directories(build / "lib");
  std::ofstream(build / "lib" / "libx.so.1") << "library";
  // A relative link that stays inside lib: the kind of link a package may hold, in contrast to
  // those refused in the next test.
  fs::create_symlink("libx.so.1", build / "lib" / "libx.so");
  std::ofstream(build / "notes.txt") << "plain";
  auto package = fakes::tar_folder(build);
  ASSERT_TRUE(package) << package.error();

  auto installed = install_release(installation(), *package, "2.0.0");
  ASSERT_TRUE(installed) << installed.error();
  // The returned path goes through `current`, not through versions/2.0.0, while `previous` is the
  // link text from before the switch.
  EXPECT_EQ(installed->program, root_ / "current" / "app");
  EXPECT_EQ(installed->previous, "versions/1.0.0");
  EXPECT_EQ(current_target(), "versions/2.0.0");
  EXPECT_EQ(read_text(root_ / "current" / "app"), "#!/bin/sh\necho new\n");
  // This read follows two links, `current` and libx.so, so it also shows that the link was
  // unpacked with its target.
  EXPECT_EQ(read_text(root_ / "current" / "lib" / "libx.so"), "library");
  EXPECT_EQ(fs::status(root_ / "current" / "app").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(root_ / "versions" / "2.0.0").permissions(), fs::perms(0755));
  // The old version stays beside it; no staging is left.
  EXPECT_EQ(version_folders(), (std::vector<std::string>{"1.0.0", "2.0.0"}));
}

// Most of the archives begin with a valid `app`, so the refusal is due to the bad entry and not to
// a missing program.
TEST_F(InstallerTest, RefusesHostileArchivesAndLeavesTheOldVersionInPlace) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  const std::string program = "#!/bin/sh\n";
  // Links are judged by where they lead on disk, not by their text alone. With x -> "." the path
  // x/x/.. looks like x, but x is the program folder itself, so the final ".." reaches its parent.
  // For lib/up the first ".." leads from lib to the program folder and the second one leaves it.
  // In the truncated case a 512-byte header is followed by only 288 of the 1,010 content bytes;
  // the message names byte 0, where the entry starts.
  const Case cases[] = {
      {"absolute path", TarWriter().file("app", program, 0755).file("/tmp/evil", "x").finish(),
       "invalid update package: the entry /tmp/evil leaves the program folder"},
      {"parent folder", TarWriter().file("app", program, 0755).file("lib/../../evil", "x").finish(),
       "invalid update package: the entry lib/../../evil leaves the program folder"},
      {"absolute link", TarWriter().file("app", program, 0755).link("etc", "/etc").finish(),
       "invalid update package: the link etc points outside the program folder"},
      {"link that climbs out", TarWriter().file("app", program, 0755).link("lib/up", "../../outside").finish(),
       "invalid update package: the link lib/up points outside the program folder"},
      {"link that leaves through another link",
       TarWriter().file("app", program, 0755).link("x", ".").link("y", "x/x/..").finish(),
       "invalid update package: the link y points outside the program folder"},
      {"entry behind a link", TarWriter().file("app", program, 0755).link("lib", "sub").file("lib/a", "x").finish(),
       "invalid update package: the entry lib/a lies behind the link lib"},
      {"hard link", TarWriter().file("app", program, 0755).hard_link("copy", "app").finish(),
       "invalid update package: hard link copy is not allowed"},
      {"no program", TarWriter().file("readme", "x").finish(), "invalid update package: it holds no program app"},
      {"program not executable", TarWriter().file("app", program, 0644).finish(),
       "invalid update package: it holds no program app"},
      {"truncated", TarWriter().file("app", program + std::string(1000, '#'), 0755).finish().substr(0, 800),
       "invalid update package: truncated entry at byte 0"},
  };
  for (const auto& c : cases) {
    // Every case uses the same version name, and the folder list is checked after each, so remains
    // of one case cannot pass unnoticed into the next.
    auto installed = install_release(installation(), c.archive, "2.0.0");
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_EQ(current_target(), "versions/1.0.0") << c.name;
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"1.0.0"})) << c.name;
  }
}

TEST_F(InstallerTest, AnInstallCutShortLeavesTheOldVersionAndTheNextOneClearsUp) {
  // `app` is the last of three entries, so a cut after the second leaves a folder without a
  // program.
  std::string archive =
      TarWriter().file("lib/a", "a").file("lib/b", "b").file("app", "#!/bin/sh\necho new\n", 0755).finish();
  // A type of its own, so that EXPECT_THROW cannot be satisfied by some other exception.
  struct Cut {};
  InstallHooks hooks;
  int written = 0;
  hooks.after_entry = [&written](const TarEntry&) {
    if (++written == 2) throw Cut{};  // as if the process died here
  };
  EXPECT_THROW((void)install_release(installation(), archive, "2.0.0", hooks), Cut);
  EXPECT_EQ(current_target(), "versions/1.0.0");
  EXPECT_EQ(read_text(root_ / "current" / "app"), "#!/bin/sh\necho old\n");

  // Same version again, without the hook. What the cut install left behind must not block this
  // one, and the folder list below shows that none of it remains.
  auto installed = install_release(installation(), archive, "2.0.0");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(version_folders(), (std::vector<std::string>{"1.0.0", "2.0.0"}));
}

// The new program is started once with --version before `current` is switched: one that
// cannot start is never switched to, nothing of it stays, and a good package installs next.
TEST_F(InstallerTest, AProgramThatDoesNotStartIsNeverSwitchedTo) {
  // 200 bytes keep the ELF magic at the start but not the rest of the program, so the system
  // recognises the format and still refuses to run it.
  std::string elf = read_text("/proc/self/exe").substr(0, 200);  // an ELF file cut short
  struct Case {
    const char* name;
    std::string program;
    std::string error;
    // The check's limit: the default, which only a program that never answers reaches.
    std::chrono::milliseconds limit = kProgramCheckLimit;
  };
  const std::string prefix = "invalid update package: its program does not start: `app --version` ";
  // A missing interpreter gives "No such file" although `app` itself exists. Output on stderr is
  // added to the exit code in the message. `$$` is the shell's own process id, so that script ends
  // itself with SIGSEGV, signal 11. `exec` makes sleep take the place of the shell, so the process
  // that was started is the one that never answers; its limit of 300 ms appears as 0.3 s.
  const Case cases[] = {
      {"missing interpreter", "#!/nonexistent/interpreter\n",
       prefix + "could not be run: No such file or directory (os error 2)"},
      {"cut ELF file", elf, prefix + "could not be run: Exec format error (os error 8)"},
      {"fails", "#!/bin/sh\necho \"cannot load libvorn.so\" >&2\nexit 127\n",
       prefix + "ended with exit code 127: cannot load libvorn.so"},
      {"killed", "#!/bin/sh\nkill -SEGV $$\n", prefix + "was ended by signal 11"},
      {"never answers", "#!/bin/sh\nexec sleep 1000\n", prefix + "did not answer within 0.3 s",
       std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    InstallHooks hooks;
    hooks.check_limit = c.limit;
    auto installed = install_release(installation(), TarWriter().file("app", c.program, 0755).finish(), "2.0.0", hooks);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_EQ(current_target(), "versions/1.0.0") << c.name;
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"1.0.0"})) << c.name;
  }
  // Uses the version name of the failed cases, so it also shows that they do not block a later
  // install.
  auto good = install_release(installation(), TarWriter().file("app", "#!/bin/sh\necho new\n", 0755).finish(), "2.0.0");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(current_target(), "versions/2.0.0");
}

TEST_F(InstallerTest, RefusesVersionsThatAreNotFolderNames) {
  std::string archive = TarWriter().file("app", "#!/bin/sh\n", 0755).finish();
  // The version becomes a folder name under versions. ".." would name the installation root, and
  // the slashes would lead to another level.
  for (const char* version : {"", "..", "../1.0.0", "1.0/2", ".hidden"}) {
    auto installed = install_release(installation(), archive, version);
    ASSERT_FALSE(installed) << version;
    EXPECT_EQ(installed.error(), std::string("invalid update version: ") + version);
  }
  // A well-formed name, but its folder holds the installed program, so it has an error of its own.
  auto same = install_release(installation(), archive, "1.0.0");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "version 1.0.0 is already the installed version");
}

}  // namespace
}  // namespace vorn::update_manager
