#pragma once
// The back-end choice and the readiness gate in front of every recording start and the
// meeting picker.
#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

inline constexpr const char* kLocalBackend = "local";
inline constexpr const char* kCloudBackend = "morva";
inline constexpr const char* kShowSignInPromptEvent = "tray://show-sign-in-prompt";
inline constexpr const char* kSignInRequired = "sign-in required";

// The text under "backend" in "settings.json" unchanged; "morva" when the key is missing,
// not a string, or the store cannot be opened. Never fails. Any thread.
std::string current_backend(host::App& app);

// Whether the chosen back end may record now. With the local back end: whether both model
// sets are ready under the store's data root, else the settings window comes forward with
// "tray://show-model-prompt". With the cloud back end: whether the stored sign-in is
// valid, else the settings window comes forward with "tray://show-sign-in-prompt". Never
// fails. A runtime task; `services` must outlive it.
boost::asio::awaitable<bool> ensure_backend_ready(host::App& app, const Services& services);

}  // namespace vorn::ui_flows
