/*
 * Supplies variable lookups as interchangeable closures, derives the data root from them and gates
 * writes. A write must pass the folder rule, then the hook if one is set, before it reaches the
 * atomic writer; the first failure is returned unchanged.
 */
#include "src/storage/environment.h"

#include <cstdlib>

#include "src/core/atomic_write.h"
#include "src/storage/own_folders.h"

namespace vorn::storage {

Environment Environment::process() {
  return Environment([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the process environment may invalidate the pointer
    // that getenv returned.
    return std::string(value);
  });
}

Environment Environment::fixed(std::map<std::string, std::string> values) {
  return Environment([values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

Environment Environment::with_write_hook(WriteHook hook) const {
  Environment copy = *this;
  // A hook already present is replaced, not chained; the original object keeps its own.
  copy.hook_ = std::move(hook);
  return copy;
}

Status Environment::before_write(const std::filesystem::path& target) const {
  // The folder rule comes first, so the hook never runs for a refused target.
  if (auto checked = check_write_target(target); !checked) return checked;
  if (hook_) return hook_(target);
  return ok();
}

Status Environment::write_file(const std::filesystem::path& target, std::string_view bytes) const {
  if (auto allowed = before_write(target); !allowed) return allowed;
  return vorn::write_file_atomic(target, bytes);
}

Result<std::filesystem::path> data_root_dir(const Environment& env) {
  if (auto root = env.get("MORVA_ROOT")) return std::filesystem::path(*root);
  // HOME before USERPROFILE, whatever the platform.
  if (auto home = env.get("HOME")) return std::filesystem::path(*home) / ".morva";
  if (auto profile = env.get("USERPROFILE")) return std::filesystem::path(*profile) / ".morva";
  return fail(kNoHomeMessage);
}

}  // namespace vorn::storage
