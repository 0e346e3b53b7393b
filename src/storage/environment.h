#pragma once
// The environment variables the store reads, the data root they choose, and the writer
// through which the store's files reach the disk.
//
// The store never caches the data root: every operation asks again, so a test (or the user)
// that changes MORVA_ROOT sees the change on the next call.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/result.h"

namespace vorn::storage {

// Where variables come from and how files are written. Copyable; the lookup and the writer
// must be callable from any thread.
class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
  // Runs just before each write of the store with the file the write is for (a whole
  // atomic write, or the temporary file of a change of several files); an error fails that
  // write with the hook's text and nothing is written.
  using WriteHook = std::function<Status(const std::filesystem::path& target)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The process environment, read at each lookup.
  static Environment process();
  // A fixed set of variables (tests): every other name is unset.
  static Environment fixed(std::map<std::string, std::string> values);

  // The value of `name`, or nothing when it is unset (an empty value counts as set).
  std::optional<std::string> get(const std::string& name) const { return lookup_(name); }

  // The same variables with a hook before each write. Tests give one that changes the disk
  // just before the store writes (a failing write, a file appearing mid-operation).
  Environment with_write_hook(WriteHook hook) const;

  // Whether a write of `target` may go ahead: the rule of the program's own folders
  // (check_write_target, own_folders.h), then the hook's answer (success without a hook).
  Status before_write(const std::filesystem::path& target) const;

  // The hook, then vorn::write_file_atomic.
  Status write_file(const std::filesystem::path& target, std::string_view bytes) const;

 private:
  Lookup lookup_;
  WriteHook hook_;  // may be empty
};

// Error of a data root that cannot be found.
inline constexpr const char* kNoHomeMessage = "neither HOME nor USERPROFILE is set";

// The per-user folder of the program: MORVA_ROOT as it stands (not made absolute, no
// ".morva" added), else HOME/.morva, else USERPROFILE/.morva; otherwise fails with
// kNoHomeMessage. Never creates the folder.
Result<std::filesystem::path> data_root_dir(const Environment& env);

}  // namespace vorn::storage
