/*
 * Wraps POSIX file calls, and one std::filesystem call, so that a failure comes back as an error
 * code the caller can test before making text of it. Queries use stat or lstat depending on
 * whether links are followed, and both readers share one bounded loop. Removal, rename and link
 * call write_step_done only after the disk has changed, so a failed call or the removal of an
 * absent file reports no step.
 */
#include "src/storage/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/core/error.h"
#include "src/core/fd.h"
#include "src/core/test_hooks.h"

namespace vorn::storage {
namespace {

// The generic category lets ENOENT compare equal to std::errc::no_such_file_or_directory, which
// FileError::not_found() relies on.
FileError from_errno(int err) { return FileError{std::error_code(err, std::generic_category())}; }

}  // namespace

std::string FileError::message() const { return error_message(code); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The kind of file at `path` (S_IFREG, S_IFDIR, ...), links followed or not; 0 when none.
mode_t kind_at(const fs::path& path, bool follow) {
  struct stat st {};
  // The 0 for a failed call equals no S_IF constant, so the four predicates below answer false on
  // any error.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return 0;
  // The mask drops the permission bits: mode 0100644 becomes 0100000, which is S_IFREG.
  return st.st_mode & S_IFMT;
}

}  // namespace

bool is_regular(const fs::path& path) { return kind_at(path, true) == S_IFREG; }
bool is_dir(const fs::path& path) { return kind_at(path, true) == S_IFDIR; }
bool is_regular_no_follow(const fs::path& path) { return kind_at(path, false) == S_IFREG; }
bool is_dir_no_follow(const fs::path& path) { return kind_at(path, false) == S_IFDIR; }

FileResult<uint64_t> metadata_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// Reads the file in pieces into `out` (a string or a byte vector), at most limit + 1 bytes.
template <typename Container>
FileResult<void> read_into(const fs::path& path, Container& out, uint64_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(from_errno(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(from_errno(errno));
  // Opening a folder read-only succeeds, so it is refused here, before its size is used to reserve
  // memory.
  if (S_ISDIR(st.st_mode)) return std::unexpected(from_errno(EISDIR));
  // The extra byte reveals an oversized file: with limit 10, a 50-byte file yields 11 bytes.
  // UINT64_MAX is kept as it is, since adding 1 would wrap to 0 and nothing would be read.
  const uint64_t most = limit == UINT64_MAX ? UINT64_MAX : limit + 1;
  // `out` may already hold data; the limit counts only the bytes added after this point.
  const std::size_t base = out.size();
  // The size is only a hint for the allocation, capped by the limit; the loop below reads until
  // end of file even when the size is 0 or out of date.
  if (st.st_size > 0) out.reserve(base + static_cast<std::size_t>(std::min<uint64_t>(st.st_size, most)));
  char buffer[65536];
  while (out.size() - base < most) {
    // With limit 100000, `most` is 100001: the first read asks for up to 65536 bytes and, if that
    // is filled, the second for 34465.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, most - (out.size() - base)));
    ssize_t got = ::read(file.get(), buffer, want);
    if (got < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return {};
}

}  // namespace

FileResult<std::string> read_file(const fs::path& path, uint64_t limit) {
  std::string bytes;
  if (auto read = read_into(path, bytes, limit); !read) return std::unexpected(read.error());
  return bytes;
}

FileResult<void> append_file(const fs::path& path, std::vector<uint8_t>& out, uint64_t limit) {
  // On a read error, the bytes appended so far stay in `out`.
  return read_into(path, out, limit);
}

FileResult<void> create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(FileError{ec});
  return {};
}

FileResult<void> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) {
    write_step_done();
    return {};
  }
  if (errno == ENOENT) return {};
  return std::unexpected(from_errno(errno));
}

FileResult<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
  // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

// A rename that never replaces, for file systems without RENAME_NOREPLACE: a second name
// (which fails when `to` exists), then the first name goes; where even links are refused, a
// look before the rename (not atomic against another writer of `to`).
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors are taken as lack of support and lead to the fallback; any other, EEXIST
  // included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  // lstat makes even a dangling link at `to` count as taken; rename would otherwise replace it.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

FileResult<void> rename_file(const fs::path& from, const fs::path& to, bool replace) {
  int err = 0;
  if (replace)
    err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  else
    err = rename_without_replacing(from, to);
  if (err != 0) return std::unexpected(from_errno(err));
  write_step_done();
  return {};
}

FileResult<void> link_file(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(from_errno(errno));
  write_step_done();
  return {};
}

}  // namespace vorn::storage
