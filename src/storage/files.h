#pragma once
// Small file operations of the store, each failing with the system's message
// (vorn::error_message: "No such file or directory (os error 2)").
//
// "Present" throughout the store means that the path's metadata can be read, links
// followed: a dangling link or an unreadable parent counts as absent.
// All functions are blocking and thread-safe.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/core/result.h"

namespace vorn::storage {

namespace fs = std::filesystem;

// Failure of a file operation that callers must tell apart (a missing file is often no
// error) before they turn it into a message.
struct FileError {
  std::error_code code;
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  std::string message() const;
};

template <typename T>
using FileResult = Expected<T, FileError>;

bool path_exists(const fs::path& path);
bool is_regular(const fs::path& path);
bool is_dir(const fs::path& path);
// The path itself is a regular file (a link is not, whatever it points at).
bool is_regular_no_follow(const fs::path& path);
// The path itself is a folder (a link to one is not).
bool is_dir_no_follow(const fs::path& path);

// The size from the file's metadata (links followed).
FileResult<uint64_t> metadata_size(const fs::path& path);

// Reads the whole file. With `limit`, reads at most limit + 1 bytes, so that a file that
// grew past its checked size costs no more than that (the caller sees the larger size).
FileResult<std::string> read_file(const fs::path& path, uint64_t limit = UINT64_MAX);
// The same into raw bytes, appended to `out` (large audio is read once, without a copy).
FileResult<void> append_file(const fs::path& path, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX);

// Creates the folder and its missing parents; an existing folder is fine.
FileResult<void> create_dirs(const fs::path& path);

// Removes a file; one that is already gone is no error.
FileResult<void> remove_file_if_present(const fs::path& path);

// Which file a path names, as far as a later look can tell it from another file that took
// the same name: device, inode, size and last change, links not followed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileResult<FileIdentity> file_identity(const fs::path& path);

// Gives `from` the name `to` within one file system. With `replace`, a file at `to` is
// replaced; without, an existing `to` fails the rename (EEXIST) and nothing changes.
FileResult<void> rename_file(const fs::path& from, const fs::path& to, bool replace);

// A second name `to` for the file `from` (a hard link); fails when `to` exists.
FileResult<void> link_file(const fs::path& from, const fs::path& to);

}  // namespace vorn::storage
