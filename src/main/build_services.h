#pragma once
// Builds the program's services (src/commands/services.h), each over the ones it needs, in
// the order of the structure's members. Nothing is contacted yet: the sound server, the
// cloud service and the channel are first reached when used.
#include "src/commands/services.h"
#include "src/core/result.h"
#include "src/host/app.h"

namespace vorn {

// Fills `services` for `app`, over the process environment and the desktop's sound server,
// and installs the app's page-lost handler. `services` must outlive the app's UI loop and
// every task (closures of its members refer to it). Fails only when a test-hook override
// of the cloud addresses is refused; a refused notification channel address is one line
// on standard error and leaves the channel (and the meeting prompt's slots) out. UI thread,
// before the loop runs.
Status build_services(host::App& app, commands::Services& services);

}  // namespace vorn
