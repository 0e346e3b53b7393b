/*
 * Installs an update package beside the running version and can restart into it.
 * `locate_installation` derives the root folder and program name that `install_release` and
 * `relaunch` work with. The package is unpacked and checked in a hidden staging folder, renamed to
 * its version's folder, and put into use by replacing the `current` link. Until that replacement,
 * `current` still names the old version, so an earlier failure costs only the staging folder. The
 * link's former text travels in `InstalledRelease`, which lets `relaunch` go back when the new
 * program does not start.
 */
#include "src/update_manager/installer.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/update_manager/program_check.h"

namespace vorn::update_manager {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersions = "versions";
constexpr const char* kCurrent = "current";
constexpr const char* kStagingPrefix = ".staging-";

// Takes the error number as an argument, since later calls, even the formatting here, may change
// errno.
Status os_fail(std::string_view what, const fs::path& path, int err) {
  return fail(fmt::format("{} {}: {}", what, path.string(), errno_message(err)));
}

// At least eight hex digits, 255 giving "000000ff". A clash with an existing name is not
// overwritten: the symlink call that uses the name fails.
std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

// A version names a folder: letters, digits, '.', '-', '+' only, and never "." or "..".
bool safe_folder_name(std::string_view name) {
  // Refusing a leading dot also keeps a version from looking like a staging folder, which the next
  // install would delete. "1.2.0-rc.1+5" passes; "1.2/3" fails on the slash.
  if (name.empty() || name.starts_with('.')) return false;
  return name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") ==
         std::string_view::npos;
}

// A relative path of plain names: no root, no "..", no "." inside, no empty parts.
bool plain_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  // A trailing slash yields an empty last part, so "lib/" is refused while "lib" passes.
  for (const auto& part : path) {
    std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

// Where a link's target leads, worked out on the names alone, relative to the folder root;
// nullopt when it climbs above the root.
std::optional<fs::path> lexical_target(const fs::path& link, const std::string& target) {
  fs::path target_path(target);
  if (target.empty() || target_path.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  // Starts from the link's own folder, as a relative target is resolved from there. For the link
  // lib/a/x, "../b" gives lib/b, while "../../../b" runs out of parts at the third ".." and is
  // refused.
  for (const auto& part : link.parent_path()) parts.push_back(part.string());
  for (const auto& part : target_path) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else {
      parts.push_back(name);
    }
  }
  fs::path out;
  for (const auto& p : parts) out /= p;
  return out;
}

// Compares whole path parts, so /a/b1 is not within /a/b, as a text prefix test would claim. A
// path is within itself.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

// Into the fresh staging folder only: nothing may be there yet, not even a link.
Status write_file(const fs::path& path, std::string_view data, uint32_t mode) {
  // The mask drops set-id bits and write access for group and others, and the owner can read and
  // write whatever the archive says: 0777 becomes 0755, 0444 becomes 0644. A file listed twice
  // fails at its second entry.
  auto written = write_file_plain(path, data, PlainFile{.mode = (mode & 0755) | 0600, .exclusive = true});
  if (!written) return os_fail(written.error().opened ? "write" : "create", path, written.error().err);
  return ok();
}

Status sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_fail("open", folder, errno);
  // syncfs covers every file written into the folder's file system, not only the folder.
  int rc = ::syncfs(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_fail("sync", folder, err);
  return ok();
}

// Writes the archive's entries below `staging`.
class Unpacker {
 public:
  // The hooks are kept by reference and must outlive the unpacker.
  Unpacker(fs::path staging, const InstallHooks& hooks) : staging_(std::move(staging)), hooks_(hooks) {}

  Status take(const TarEntry& entry) {
    if (entry.path.empty() || entry.path == ".") return ok();  // the archive's own top folder
    fs::path relative(entry.path);
    if (!plain_relative(relative))
      return fail(fmt::format("invalid update package: the entry {} leaves the program folder", entry.path));
    // Tests each parent folder, for lib/x/y first lib/x and then lib. Creating or writing below a
    // link would follow it and land wherever it leads.
    for (fs::path prefix = relative.parent_path(); !prefix.empty(); prefix = prefix.parent_path())
      if (links_.contains(prefix))
        return fail(
            fmt::format("invalid update package: the entry {} lies behind the link {}", entry.path, prefix.string()));
    fs::path target = staging_ / relative;
    std::error_code ec;
    // An archive may list a file before its folder, or without it; the missing parents are made
    // here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", target.parent_path().string(), error_message(ec)));
    Status written = write_entry(entry, relative, target);
    if (!written) return written;
    if (hooks_.after_entry) hooks_.after_entry(entry);
    return ok();
  }

  // Links checked where they really lead, now that every entry is in place.
  Status check_links() const {
    std::error_code ec;
    // The base is resolved as well; otherwise a link somewhere above the installation would make
    // every resolved path look foreign.
    fs::path base = fs::weakly_canonical(staging_, ec);
    for (const auto& link : links_) {
      // The check on names alone misses links that pass through other links. With a/b/d pointing
      // to "../..", a link e to "a/b/d/.." reads as a/b, but d really leads to the top folder and
      // ".." then leaves it.
      fs::path resolved = fs::weakly_canonical(staging_ / link, ec);
      if (ec || !within(resolved, base))
        return fail(
            fmt::format("invalid update package: the link {} points outside the program folder", link.string()));
    }
    return ok();
  }

 private:
  Status write_entry(const TarEntry& entry, const fs::path& relative, const fs::path& target) {
    switch (entry.kind) {
      case TarEntry::Kind::kFolder:
        if (::mkdir(target.c_str(), 0755) != 0) {
          int err = errno;
          // An existing folder is fine, since an earlier entry below it may have created it.
          // `symlink_status` does not follow links, so a link of that name is not taken for a
          // folder.
          if (err != EEXIST || !fs::is_directory(fs::symlink_status(target))) return os_fail("create", target, err);
        }
        return ok();
      case TarEntry::Kind::kFile:
        return write_file(target, entry.data, entry.mode);
      case TarEntry::Kind::kLink:
        if (!lexical_target(relative, entry.link_target))
          return fail(fmt::format("invalid update package: the link {} points outside the program folder", entry.path));
        if (::symlink(entry.link_target.c_str(), target.c_str()) != 0) return os_fail("create link", target, errno);
        // From here on `take` refuses entries below this path, and `check_links` will resolve it.
        links_.insert(relative);
        return ok();
    }
    return ok();
  }

  fs::path staging_;
  const InstallHooks& hooks_;
  std::set<fs::path> links_;
};

// Clears what an interrupted install left behind; removal errors are ignored. It deletes every
// staging folder, so installs must not overlap: a second one would remove the folder the first is
// filling.
void remove_leftover_staging(const fs::path& versions) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(versions, ec)) {
    if (item.path().filename().string().starts_with(kStagingPrefix)) fs::remove_all(item.path(), ec);
  }
}

Status check_program(const fs::path& folder, const std::string& program) {
  fs::path path = folder / program;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0)
    return fail(fmt::format("invalid update package: it holds no program {}", program));
  return ok();
}

// Points `current` at `target` (as the link's text, "versions/<version>") with one rename of
// a fresh link over it.
Status switch_current(const fs::path& root, const std::string& target) {
  // The new link is made under a temporary name because symlink cannot replace an existing one.
  // The rename swaps it in atomically, so `current` names either the old or the new version at
  // every moment.
  fs::path fresh = root / fmt::format(".current-{}", random_suffix());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) return os_fail("create link", fresh, errno);
  fs::path current = root / kCurrent;
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return os_fail("switch", current, err);
  }
  // Flushes the renamed link, so the switch outlasts a power cut.
  return sync_folder(root);
}

}  // namespace

// The kernel gives the real file with links already followed, so a program started through
// `current` is reported inside its version folder, the layout `locate_installation` expects.
Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("read /proc/self/exe: {}", error_message(ec)));
  return path;
}

Result<Installation> locate_installation(const fs::path& executable) {
  // /opt/vorn/versions/1.2.0/vorn gives the root /opt/vorn and the program "vorn". A copy run from
  // elsewhere has no parent named "versions" or no `current` link, and is refused.
  fs::path version_folder = executable.parent_path();
  fs::path versions = version_folder.parent_path();
  fs::path root = versions.parent_path();
  std::error_code ec;
  if (versions.filename() != kVersions || !fs::is_symlink(root / kCurrent, ec))
    return fail(fmt::format("this copy of vorn is not an installed release ({}); install the new version by hand",
                            executable.string()));
  return Installation{root, executable.filename().string()};
}

Result<InstalledRelease> install_release(const Installation& installation, std::string_view package,
                                         std::string_view version, const InstallHooks& hooks) {
  if (!safe_folder_name(version)) return fail(fmt::format("invalid update version: {}", version));
  fs::path versions = installation.root / kVersions;
  remove_leftover_staging(versions);

  // Staging lies inside the versions folder so that the later rename stays on one file system.
  // mkdtemp writes the final name into this buffer.
  std::string pattern = (versions / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_fail("create", versions, errno).error());  // 0700
  fs::path staging(pattern);
  // For failures up to the rename into place; after it the staging name no longer exists, and
  // errors are returned directly.
  auto discard = [&staging](Status failure) -> Result<InstalledRelease> {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return fail(failure.error());
  };

  Unpacker unpacker(staging, hooks);
  if (auto read = read_tar(package, [&](const TarEntry& entry) { return unpacker.take(entry); }); !read)
    return discard(read);
  if (auto links = unpacker.check_links(); !links) return discard(links);
  if (auto program = check_program(staging, installation.program); !program) return discard(program);
  // A program that cannot even be started (a missing interpreter, a cut file) never becomes
  // what `current` starts.
  if (auto starts = check_program_starts(staging / installation.program, hooks.check_limit); !starts)
    return discard(starts);
  // mkdtemp made the folder for its owner alone; other users must be able to enter it to run the
  // program.
  if (::chmod(staging.c_str(), 0755) != 0) return discard(os_fail("chmod", staging, errno));
  // The contents reach the disk before any rename, so that after a crash `current` does not lead
  // to files that were never written.
  if (auto synced = sync_folder(staging); !synced) return discard(synced);

  fs::path destination = versions / std::string(version);
  std::error_code ec;
  fs::path current = fs::weakly_canonical(installation.root / kCurrent, ec);
  // Looks at the name itself, so even a dangling link there counts and is cleared. The version in
  // use is refused, as removing it would delete what `current` starts; a leftover of another
  // version is replaced, since rename cannot take the place of a filled folder.
  if (fs::exists(fs::symlink_status(destination))) {
    if (fs::weakly_canonical(destination, ec) == current)
      return discard(fail(fmt::format("version {} is already the installed version", version)));
    fs::remove_all(destination, ec);
    if (ec) return discard(fail(fmt::format("remove {}: {}", destination.string(), error_message(ec))));
  }
  std::error_code link_error;
  // Reads the link's text and not its resolved path, because `relaunch` writes it back as it
  // stands. It has to happen before the switch, which overwrites it.
  std::string previous = fs::read_symlink(installation.root / kCurrent, link_error).native();
  if (link_error)
    return discard(
        fail(fmt::format("read {}: {}", (installation.root / kCurrent).string(), error_message(link_error))));
  if (::rename(staging.c_str(), destination.c_str()) != 0) return discard(os_fail("move", destination, errno));
  std::string target = fmt::format("{}/{}", kVersions, version);
  if (auto switched = switch_current(installation.root, target); !switched) return fail(switched.error());
  // The program path runs through `current`, not through the version folder.
  return InstalledRelease{installation.root / kCurrent / installation.program, std::move(previous)};
}

// The kernel ends each argument with a NUL byte, so empty arguments survive the split. The first,
// the program's name, is dropped because `relaunch` puts its own there. An unreadable file gives
// an empty list.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Returns only on failure: a successful execv replaces this process, and nothing after it runs.
Status relaunch(const Installation& installation, const InstalledRelease& installed,
                const std::vector<std::string>& arguments) {
  fs::path program = installed.program;
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `owned`, which must not change from here until execv,
  // since growing it could move them.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Sockets, pipes and files of this process would otherwise live on in the new one.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that refuses the call or its flag; numbers that are not open just
    // fail. Descriptors are marked and not closed, as this process still needs them if execv
    // fails.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(program.c_str(), argv.data());
  int err = errno;
  // Still the old image: `current` goes back to what it started, so the next start runs.
  std::string started = fmt::format("start {}: {}", program.string(), errno_message(err));
  // The new version's folder stays on disk; only the link goes back.
  if (auto back = switch_current(installation.root, installed.previous); !back)
    return fail(fmt::format("{}; going back to {} failed too: {}", started, installed.previous, back.error()));
  return fail(fmt::format("{}; went back to the previous version ({})", started, installed.previous));
}

}  // namespace vorn::update_manager
