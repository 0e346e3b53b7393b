#pragma once
// The two page commands over the vault folder and the start-up steps that adopt it.
#include <functional>
#include <string>
#include <string_view>

#include "src/core/result.h"
#include "src/core/settings_store.h"
#include "src/vault/recording_store.h"

namespace vorn::vault {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kVaultDirKey = "vaultDir";
inline constexpr std::string_view kVaultChangedEvent = "vault://changed";

// Sends an event with a null payload to every window.
using EmitToAll = std::function<void(std::string_view event)>;

// `get_vault_dir`: the vault folder as text, with U+FFFD for bytes that are not UTF-8.
Result<std::string> get_vault_dir(const RecordingStore& store);

// A path text holding a NUL byte names another folder than it shows (the file calls stop
// at the NUL), so it is never adopted as the vault.
inline constexpr std::string_view kVaultPathHoldsNul = "Vault path must not contain a NUL character.";
inline constexpr std::string_view kStoredVaultDirRefused =
    "vault: the stored vaultDir holds a NUL character; using the default vault";
inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The stored "vaultDir" is JSON text: a folder whose name is not UTF-8 could only be kept
// as a look-alike, and a path that holds U+FFFD is what such a name looks like once shown
// (the folder chooser's answer and get_vault_dir show names that way). Both are refused.
std::string vault_path_not_text(std::string_view path);
bool is_shown_form_only(std::string_view path);

// `set_vault_dir`: refuses while `recording` ("Can't change the vault while recording."), a
// path holding a NUL (kVaultPathHoldsNul, nothing stored), a path that is not UTF-8 or holds
// U+FFFD (vault_path_not_text, nothing made or stored) and a path that does not begin
// with "/" ("Vault path must be an absolute directory."); creates
// the folder ("create vault dir: {}"), adopts it, makes its layout and stores the text
// unchanged as "vaultDir" in "settings.json". On a failure of the layout or the store the
// earlier vault is put back and that failure's text returned. Success emits
// "vault://changed" once.
Status set_vault_dir(RecordingStore& store, StoreRegistry& stores, std::string_view path, bool recording,
                     const EmitToAll& emit);

// The start-up steps that call into the store, in order: adopt a non-empty string
// "vaultDir" of "settings.json" (an unopenable store or any other value: the default vault,
// nothing logged; a text holding a NUL: the default vault, logged); move the legacy recordings folder ("migrate legacy
// recordings: {}" logged on failure); make the vault layout ("ensure vault: {}" logged). Never fails.
// The first step of the program's setup (src/main/setup.h).
void run_store_startup(RecordingStore& store, StoreRegistry& stores);

}  // namespace vorn::vault
