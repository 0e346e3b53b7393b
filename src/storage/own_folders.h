#pragma once
// Which links a write of the program may pass through: the one rule, kept here so that every
// writer of the store gets it, and a new writer only has to call these.
//
// People link whole folders they chose on purpose: the vault folder itself, the data root,
// and the vault's `Attachments` and notes folders (the vault's top level). Those are followed.
// Every folder the program makes inside them (VAULT/.vorn and everything below it, each
// recording's folder, VAULT/.obsidian, the data root's own subfolders) is made with mkdir
// and must be a real folder whenever something is written into it: a link found in its
// place was put there by someone else, a synced or hand-edited vault being outside input,
// and is refused ("{folder} is a link, not a folder"). A file itself is never written
// through a link: the atomic write creates its temporary sibling with O_EXCL | O_NOFOLLOW and
// renames it into place (a rename replaces a link, never follows it); a file written in
// place is opened through open_for_write (O_NOFOLLOW).
//
// The store's writes pass check_write_target (Environment::before_write, the store's atomic
// writes, intent records and their redo), which finds the program's own folders of a vault
// path by name: everything from the first ".vorn" part of the path down. A writer of files
// elsewhere names its base, the folder the user may have linked, itself:
//
//   make_own_dirs(root, "drafts/ID", "create draft dir: {}");          // mkdir, links refused
//   check_own_folders(root, root / "drafts/ID/draft.json");             // before each write
//   auto fd = open_for_write(root, path, O_WRONLY | O_CREAT | O_TRUNC); // a write in place
//
// All blocking and thread-safe. The checks look at the disk just before the write: they
// stop links left in the vault, not a writer racing the program on the same disk.
#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "src/core/fd.h"
#include "src/core/result.h"
#include "src/storage/files.h"

namespace vorn::storage {

// Every folder below `base` on the way to `target` (its parent included, `base` and
// `target` themselves not) is a real folder, or missing (the write then fails on its own).
// A link: "{folder} is a link, not a folder"; anything else that is no folder: the system's
// "Not a directory" message. `target` must lie below `base` (lexically), else "{target} is not inside {base}".
Status check_own_folders(const std::filesystem::path& base, const std::filesystem::path& target);

// check_own_folders for a path of the store: its base is the folder above its first ".vorn"
// part; a path without one has no folder of the program's own to check.
Status check_write_target(const std::filesystem::path& target);

// Makes `base` (with its missing parents, links followed: it is the user's) and then each
// part of `relative` inside it with mkdir; an existing real folder is fine, a link or a file
// in the place of one fails. `what` formats the failure ("create recording dir: {}"), "{}"
// being the system's message or the check's text. Returns base / relative.
Result<std::filesystem::path> make_own_dirs(const std::filesystem::path& base, const std::filesystem::path& relative,
                                            std::string_view what);

// Opens `path` for writing after check_own_folders(base, path), never following a link at
// `path` itself (O_NOFOLLOW | O_CLOEXEC are added to `flags`): a link there fails with ELOOP.
Result<Fd> open_for_write(const std::filesystem::path& base, const std::filesystem::path& path, int flags,
                          mode_t mode = 0644);

}  // namespace vorn::storage
