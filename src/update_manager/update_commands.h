#pragma once
// The page's update commands, apart from the check (check.h).
//
// The small commands take only the Manager's state mutex, for a short section with its
// save, and reply at once. Install works from the feed's answer of the moment: it takes no
// lock and neither reads nor changes the update state.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/app.h"
#include "src/update_manager/manager.h"
#include "src/update_manager/updater.h"

namespace vorn {
class StoreRegistry;
}

namespace vorn::update_manager {

inline constexpr const char* kCannotSnooze = "Cannot snooze a mandatory update";
inline constexpr const char* kCannotSkip = "Cannot skip a mandatory update";
inline constexpr const char* kVersionMismatch = "Version mismatch";
inline constexpr const char* kNoUpdate = "No update available";

json::Value update_get_state(Manager& manager);
// Silences the automatic checks for 24 hours from now (replacing an earlier snooze).
Status update_snooze(Manager& manager, StoreRegistry& stores, const Clock& clock);
// Skips `version`: any text while no update is known, else exactly the known version.
Status update_skip_version(Manager& manager, StoreRegistry& stores, const std::string& version);
void update_set_auto_check(Manager& manager, StoreRegistry& stores, bool enabled);

// Installs the verified package of `record` and starts the new version; returns only on
// failure. Runs on a blocking worker.
using InstallStep = std::function<Status(const UpdateRecord& record, const std::string& package)>;
// The installer of this machine: the installation of the running program, the new version
// unpacked beside it, `current` switched, then the process replaced by the new version.
Status install_and_restart(const UpdateRecord& record, const std::string& package);

// Asks the feed again, downloads the newest release with "update://download-progress" per
// chunk, verifies it and hands it to `install` (which must outlive the call). Every failure
// is sent as "update://error" and then returned. With the machine's installer the process
// is replaced on success and this never completes.
boost::asio::awaitable<Status> update_install_and_relaunch(host::App& app, const InstallStep& install);
boost::asio::awaitable<Status> update_install_and_relaunch(host::App& app);

}  // namespace vorn::update_manager
