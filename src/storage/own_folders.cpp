/*
 * Walks a path one folder at a time and refuses it when a link or another non-folder stands where
 * the program's own folder belongs. One lstat-based judgement serves both walks: the check before
 * a write, which changes nothing on disk, and the creating walk, which asks it only about names
 * that already exist. The store's entry point derives the base from the path and then uses the
 * general check, and the open in place runs that same check first.
 */
#include "src/storage/own_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "src/core/error.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

// What stands at `path`, links not followed: ok for a real folder or nothing.
Status real_folder_or_missing(const fs::path& path) {
  struct stat st {};
  // Any lstat failure counts as missing, not only ENOENT, so the write that follows reports the
  // real error.
  if (::lstat(path.c_str(), &st) != 0) return ok();
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a link, not a folder", path.string()));
  if (!S_ISDIR(st.st_mode)) return fail(errno_message(ENOTDIR));
  return ok();
}

}  // namespace

Status check_own_folders(const fs::path& base, const fs::path& target) {
  // Purely textual: base /v and target /v/.vorn/a/meta.json give .vorn/a/meta.json, while /w/x
  // gives a path starting with "..", which is refused.
  const fs::path relative = target.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || *relative.begin() == ".." || relative == ".")
    return fail(fmt::format("{} is not inside {}", target.string(), base.string()));
  fs::path folder = base;
  const fs::path parents = relative.parent_path();
  for (const fs::path& part : parents) {
    folder /= part;
    if (auto checked = real_folder_or_missing(folder); !checked) return checked;
  }
  return ok();
}

Status check_write_target(const fs::path& target) {
  fs::path base;
  for (const fs::path& part : target) {
    // For /v/.vorn/a/meta.json the base has grown to /v when ".vorn" is reached.
    if (part == ".vorn" && !base.empty()) return check_own_folders(base, target);
    base /= part;
  }
  return ok();
}

Result<fs::path> make_own_dirs(const fs::path& base, const fs::path& relative, std::string_view what) {
  auto failed = [&](const std::string& message) { return fail(fmt::format(fmt::runtime(what), message)); };
  if (auto made = create_dirs(base); !made) return failed(made.error().message());
  fs::path folder = base;
  for (const fs::path& part : relative) {
    // Joining a rooted part would replace `folder` instead of extending it.
    if (part.empty() || part == "." || part == ".." || part.has_root_directory())
      return failed(fmt::format("{} is not a name inside {}", relative.string(), base.string()));
    folder /= part;
    // Creating first and judging only on EEXIST leaves no gap between a look and the mkdir.
    if (::mkdir(folder.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return failed(errno_message(errno));
    if (auto checked = real_folder_or_missing(folder); !checked) return failed(checked.error());
  }
  return folder;
}

Result<Fd> open_for_write(const fs::path& base, const fs::path& path, int flags, mode_t mode) {
  if (auto checked = check_own_folders(base, path); !checked) return fail(checked.error());
  // O_NOFOLLOW guards the last part of the path only; the folders above it rely on the check
  // before.
  Fd file(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return fail(errno_message(errno));
  return file;
}

}  // namespace vorn::storage
