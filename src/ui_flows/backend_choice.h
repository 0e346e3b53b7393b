#pragma once
// The back-end choice and the readiness gate in front of every recording start and the
// meeting picker.
#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/services/services.h"
#include "src/ui_flows/backend_setting.h"

namespace vorn::ui_flows {

inline constexpr const char* kShowSignInPromptEvent = "tray://show-sign-in-prompt";
inline constexpr const char* kSignInRequired = "sign-in required";

// Whether the chosen back end may record now. With the local back end: whether both model
// sets are ready under the store's data root, else the settings window comes forward with
// "tray://show-model-prompt". With the cloud back end: whether the stored sign-in is
// valid, else the settings window comes forward with "tray://show-sign-in-prompt". Never
// fails. A runtime task; `services` must outlive it.
boost::asio::awaitable<bool> ensure_backend_ready(host::App& app, const Services& services);

}  // namespace vorn::ui_flows
