#pragma once
// The write through which every file of the store reaches the disk whole or not at all,
// and the plain write for the few files that need not be (see write_file_plain).
#include <filesystem>
#include <string_view>
#include <vector>

#include "src/core/result.h"

namespace vorn {

enum class FileAccess {
  kShared,   // 0644 (less the umask)
  kPrivate,  // 0600: the temporary file is private from its creation on
};

// Writes all of `bytes` to `fd`, retrying interrupted writes; 0, or the errno of the write
// that failed (EIO for one that wrote nothing). Large buffers go in pieces of a megabyte:
// one write(2) of tens of megabytes takes many times longer than the same bytes in
// pieces (measured on ext4: 130 ms against 10 ms for an hour of audio).
int write_all(int fd, std::string_view bytes);

// A fresh temporary sibling for one write: hidden, unique, ending ".tmp"
// (meta.json -> .meta.json.1f3a9c0b5d7e2a64.tmp). Every writer has its own, so writers of
// one target never mix their bytes: the last rename wins with a whole file.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// The first half of write_file_atomic: creates a fresh temporary sibling of `target`,
// writes all bytes and flushes them to the disk; returns its path. The caller renames it
// (or removes it). Fails with "write tmp: {}"; the temporary file is then removed.
// Thread-safe; blocking.
Result<std::filesystem::path> write_temp_sibling(const std::filesystem::path& target, std::string_view bytes,
                                                 FileAccess access = FileAccess::kShared);

// Flushes a folder's entries (a rename or removal in it) to the disk. A failure changes
// nothing the caller could act on and is not reported.
void sync_folder(const std::filesystem::path& folder);

// Creates a temporary sibling, writes all bytes, flushes them to the disk, renames it
// over `target` and flushes the folder. Fails with "write tmp: {}" (creating, writing or
// flushing the temporary file) or "rename: {}", the system's message in "{}". After a
// failure the target is unchanged and the temporary file is removed. The folder must
// exist (it is not created).
// Thread-safe; blocking (call from a blocking worker or the UI thread as the caller's rules say).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         FileAccess access = FileAccess::kShared);

// How write_file_plain creates its file.
struct PlainFile {
  unsigned mode = 0644;  // less the umask
  // Fails (EEXIST, ELOOP) when anything is at the path already, a link included, instead of
  // emptying or following it: for files written into a folder of one's own making.
  bool exclusive = false;
  // Flushed to the disk (fsync) before it is closed.
  bool sync = false;
};

// Why write_file_plain failed: the errno, and whether the file had been opened.
struct PlainWriteError {
  int err = 0;
  bool opened = false;  // false: creating (or opening) the file failed, nothing was written
};

using PlainWriteStatus = Expected<void, PlainWriteError>;

// Writes all of `bytes` to `path` in place (write_all: a short write goes on with the rest),
// creating the file or, unless `how.exclusive`, emptying the one there. Not atomic, and not
// flushed unless `how.sync`: a crash or a full disk can leave part of the bytes. Only for files that nothing
// reads back as a record of the store: a file another program owns, a marker whose absence
// or damage only means "do it again", an unpacked file that is synced and renamed as part of
// its folder. Thread-safe; blocking.
PlainWriteStatus write_file_plain(const std::filesystem::path& path, std::string_view bytes, PlainFile how = {});

// True when `name` is a temporary sibling's name as atomic_temp_path makes it: ".", a
// non-empty target name, ".", 16 lowercase hexadecimal digits, ".tmp".
bool is_atomic_temp_name(std::string_view name);

// When this process started (taken while the program is loaded, before anything writes).
std::filesystem::file_time_type process_start_time();

// Removes the temporary siblings a killed writer left in `folder` (not below it): regular
// files (never links, folders or anything else) whose name is_atomic_temp_name and whose
// last change is before `before`. Each removal is one log line. A folder that is missing
// or unreadable removes nothing. Returns the paths removed. Blocking; thread-safe.
std::vector<std::filesystem::path> remove_stale_atomic_temps(const std::filesystem::path& folder,
                                                             std::filesystem::file_time_type before);

}  // namespace vorn
