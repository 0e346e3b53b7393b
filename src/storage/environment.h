#pragma once
// The environment variables the store reads, and the data root they choose.
//
// The store never caches the data root: every operation asks again, so a test (or the user)
// that changes MORVA_ROOT sees the change on the next call.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "src/core/result.h"

namespace vorn::storage {

// Where variables come from. Copyable; the lookup must be callable from any thread.
class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The process environment, read at each lookup.
  static Environment process();
  // A fixed set of variables (tests): every other name is unset.
  static Environment fixed(std::map<std::string, std::string> values);

  // The value of `name`, or nothing when it is unset (an empty value counts as set).
  std::optional<std::string> get(const std::string& name) const { return lookup_(name); }

 private:
  Lookup lookup_;
};

// Error of a data root that cannot be found.
inline constexpr const char* kNoHomeMessage = "neither HOME nor USERPROFILE is set";

// The per-user folder of the program: MORVA_ROOT as it stands (not made absolute, no
// ".morva" added), else HOME/.morva, else USERPROFILE/.morva; otherwise fails with
// kNoHomeMessage. Never creates the folder.
Result<std::filesystem::path> data_root_dir(const Environment& env);

}  // namespace vorn::storage
