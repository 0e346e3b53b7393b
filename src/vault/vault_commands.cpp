/*
 * Keeps the vault folder in step between the store, which holds it in memory, and the settings
 * file, which holds it as text. A change goes from the page's text into the store and is saved
 * last, so a failure on the way can still put the earlier folder back. At start-up the text goes
 * the other way, from the settings into the store, before the layout is made.
 */
#include "src/vault/vault_commands.h"

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/text.h"
#include "src/storage/files.h"

namespace vorn::vault {

// The answer is for showing: one that holds U+FFFD is refused if handed back to set_vault_dir.
Result<std::string> get_vault_dir(const RecordingStore& store) {
  auto vault = store.vault_dir();
  if (!vault) return fail(vault.error());
  return utf8_lossy(vault->native());
}

std::string vault_path_not_text(std::string_view path) {
  return fmt::format(
      "Vault path must be UTF-8 text: the name of {} holds bytes that are not (shown as \uFFFD). Rename the folder or "
      "choose another.",
      utf8_lossy(path));
}

// A name with the lone byte 0xE9 fails the first test; its shown form, with U+FFFD in that place,
// is valid UTF-8 and is caught by the second.
bool is_shown_form_only(std::string_view path) {
  return !is_valid_utf8(path) || path.find("\uFFFD") != std::string_view::npos;
}

Status set_vault_dir(RecordingStore& store, StoreRegistry& stores, std::string_view path, bool recording,
                     const EmitToAll& emit) {
  if (recording) return fail("Can't change the vault while recording.");
  // Needs its own test, since a NUL is valid UTF-8 and would pass the next one.
  if (holds_nul(path)) return fail(std::string(kVaultPathHoldsNul));
  if (is_shown_form_only(path)) return fail(vault_path_not_text(path));
  // On this platform an absolute path begins with "/". No trimming or normalising.
  if (!path.starts_with('/')) return fail("Vault path must be an absolute directory.");
  if (auto made = storage::create_dirs(fs::path(path)); !made) {
    return fail(fmt::format("create vault dir: {}", made.error().message()));
  }
  // Taken before the switch, as each failure below restores it.
  auto previous = store.configured_vault_dir();
  store.set_configured_vault_dir(fs::path(path));
  if (auto layout = store.ensure_vault(); !layout) {
    store.replace_configured_vault_dir(previous);
    return fail(layout.error());
  }
  auto settings = stores.load(kSettingsFile);
  if (!settings) {
    store.replace_configured_vault_dir(previous);
    return fail(settings.error());
  }
  // The store takes its own change back when saving fails, so memory and file agree.
  if (auto saved = (*settings)->set(kVaultDirKey, json::Value(std::string(path))); !saved) {
    store.replace_configured_vault_dir(previous);
    return saved;
  }
  // Sent only after the save, so a window that asks for the vault on this event gets the new one.
  // An empty std::function would throw if called.
  if (emit) emit(kVaultChangedEvent);
  return ok();
}

void run_store_startup(RecordingStore& store, StoreRegistry& stores) {
  if (auto settings = stores.load(kSettingsFile)) {
    auto value = (*settings)->get(kVaultDirKey);
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      const std::string& path = value->get_ref<const std::string&>();
      if (holds_nul(path))
        log_line(kStoredVaultDirRefused);
      else
        store.set_configured_vault_dir(fs::path(path));
    }
  }
  // A failed move is only logged, and the layout is still made.
  if (auto migrated = store.migrate_legacy_recordings(); !migrated) {
    log_line(fmt::format("migrate legacy recordings: {}", migrated.error()));
  }
  if (auto ensured = store.ensure_vault(); !ensured) log_line(fmt::format("ensure vault: {}", ensured.error()));
}

}  // namespace vorn::vault
