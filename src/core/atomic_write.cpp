/*
 * Replaces a file so that a reader finds either the old content or the new, never a part. The
 * bytes go to a randomly named temporary file in the target's folder and are synced, a rename puts
 * that file in place, and the folder is synced last. A failed step unlinks the temporary; a
 * process that dies midway can leave one behind, which remove_stale_atomic_temps finds by name and
 * age. write_file_plain serves as the inner step and, used alone, does not give this guarantee.
 */
#include "src/core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/fd.h"
#include "src/core/log.h"
#include "src/core/test_hooks.h"
#include "src/core/text.h"

namespace vorn {

namespace {

// The random part of a temporary name: 8 random bytes as lowercase hexadecimal.
constexpr std::size_t kTempRandomBytes = 8;
constexpr std::string_view kTempSuffix = ".tmp";

// Set during static initialisation and read from the clock of file times, so it compares directly
// with last_write_time.
const std::filesystem::file_time_type kProcessStart = std::filesystem::file_time_type::clock::now();

}  // namespace

int write_all(int fd, std::string_view bytes) {
  // Pieces of at most 1 MiB: a buffer of 2.5 MiB takes at least three writes.
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as EIO; going round again could
    // loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

Status write_whole_file(const std::filesystem::path& temp, std::string_view bytes, FileAccess access) {
  // Exclusive creation means a name that already exists fails the write instead of being
  // overwritten. The umask may narrow either mode.
  PlainFile how{.mode = access == FileAccess::kPrivate ? 0600u : 0644u, .exclusive = true, .sync = true};
  if (auto written = write_file_plain(temp, bytes, how); !written)
    return fail(fmt::format("write tmp: {}", errno_message(written.error().err)));
  return ok();
}

}  // namespace

PlainWriteStatus write_file_plain(const std::filesystem::path& path, std::string_view bytes, PlainFile how) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how.exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  Fd file(::open(path.c_str(), flags, static_cast<mode_t>(how.mode)));
  // The flag is false only for a failed open. Later errors carry true, because by then the file is
  // open and may hold a part of the bytes.
  if (file.get() < 0) return std::unexpected(PlainWriteError{errno, false});
  if (int err = write_all(file.get(), bytes); err != 0) return std::unexpected(PlainWriteError{err, true});
  if (how.sync && ::fsync(file.get()) != 0) return std::unexpected(PlainWriteError{errno, true});
  // Closing can report a write error that no earlier call showed, so its result is checked and not
  // left to the destructor.
  if (int err = file.close(); err != 0) return std::unexpected(PlainWriteError{err, true});
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // A bare file name such as "a.json" has an empty parent path, which stands for the current
  // folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  // For "a.json" this gives ".a.json.", 16 random digits and ".tmp". Staying in the target's
  // folder keeps the later rename within one file system, which rename requires.
  return target.parent_path() /
         fmt::format(".{}.{}{}", target.filename().string(), random_hex(kTempRandomBytes), kTempSuffix);
}

Result<std::filesystem::path> write_temp_sibling(const std::filesystem::path& target, std::string_view bytes,
                                                 FileAccess access) {
  std::filesystem::path temp = atomic_temp_path(target);
  if (auto written = write_whole_file(temp, bytes, access); !written) {
    ::unlink(temp.c_str());
    return fail(written.error());
  }
  write_step_done();
  return temp;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  auto temp = write_temp_sibling(target, bytes, access);
  if (!temp) return fail(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int err = errno;
    ::unlink(temp->c_str());
    return fail(fmt::format("rename: {}", errno_message(err)));
  }
  write_step_done();
  // Syncs the folder entry that the rename changed. The new content is already in place, so a
  // failure here is not reported.
  sync_folder(target.parent_path());
  return ok();
}

bool is_atomic_temp_name(std::string_view name) {
  // Two digits per byte make 16, so the shortest name accepted has 1 + 1 + 1 + 16 + 4 = 23
  // characters.
  constexpr std::size_t digits = 2 * kTempRandomBytes;
  // "." + target (at least one character) + "." + digits + ".tmp"
  if (name.size() < 1 + 1 + 1 + digits + kTempSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  std::string_view random = name.substr(name.size() - digits);
  if (!std::all_of(random.begin(), random.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  name.remove_suffix(digits);
  // The length check left at least three characters here, so a final dot is the separator before
  // the digits and not the leading one.
  return name.ends_with('.');
}

std::filesystem::file_time_type process_start_time() { return kProcessStart; }

std::vector<std::filesystem::path> remove_stale_atomic_temps(const std::filesystem::path& folder,
                                                             std::filesystem::file_time_type before) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  // A folder that is absent or cannot be read yields an empty list, not an error.
  if (ec) return removed;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::filesystem::path& path = entry.path();
    if (!is_atomic_temp_name(path.filename().string())) continue;
    // symlink_status: a link is judged as itself, never by what it points at.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec) continue;
    auto changed = std::filesystem::last_write_time(path, ec);
    // A file changed at or after `before` may belong to a write still under way and is kept, as is
    // one whose time cannot be read.
    if (ec || changed >= before) continue;
    // A file that cannot be removed is logged and passed over, so the returned list names only
    // those that are gone.
    if (::unlink(path.c_str()) != 0) {
      log_line(fmt::format("remove stale temporary file {}: {}", path.string(), errno_message(errno)));
      continue;
    }
    log_line(fmt::format("removed stale temporary file {}", path.string()));
    removed.push_back(path);
  }
  return removed;
}

}  // namespace vorn
