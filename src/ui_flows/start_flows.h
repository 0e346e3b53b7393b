#pragma once
// The two start flows that pass the readiness gate first. Runtime tasks; their window work
// runs on the UI thread.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

// The meeting picker, after the gate; "sign-in required" when the gate says no.
boost::asio::awaitable<Status> open_meeting_picker_flow(host::App& app, const Services& services,
                                                        std::optional<int64_t> default_meeting_id);

// A recording, after the gate; "sign-in required" when the gate says no. Not automatic.
boost::asio::awaitable<Status> start_recording_flow(host::App& app, const Services& services,
                                                    std::optional<int64_t> meeting_id,
                                                    std::optional<std::string> local_append_id,
                                                    std::optional<bool> force_new);

}  // namespace vorn::ui_flows
