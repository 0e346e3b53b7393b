/*
 * Both flows await the backend gate first and, on a no, return kSignInRequired without opening
 * their window. On a yes the window opens on the UI thread, and its status comes back to the
 * awaiting task.
 */
#include "src/ui_flows/start_flows.h"

#include "src/host/ui_await.h"
#include "src/ui_flows/backend_choice.h"
#include "src/ui_flows/windows.h"

namespace vorn::ui_flows {

boost::asio::awaitable<Status> open_meeting_picker_flow(host::App& app, const Services& services,
                                                        std::optional<int64_t> default_meeting_id) {
  // A "no" already brought the settings window forward with the matching prompt.
  if (!co_await ensure_backend_ready(app, services)) co_return fail(kSignInRequired);
  co_return co_await host::on_ui(
      app, [&app, default_meeting_id] { return open_meeting_picker_window(app, default_meeting_id); });
}

boost::asio::awaitable<Status> start_recording_flow(host::App& app, const Services& services,
                                                    std::optional<int64_t> meeting_id,
                                                    std::optional<std::string> local_append_id,
                                                    std::optional<bool> force_new) {
  if (!co_await ensure_backend_ready(app, services)) co_return fail(kSignInRequired);
  // local_append_id can be captured by reference because this coroutine's frame holds it until the
  // awaited closure is done. A force_new that was not given counts as false.
  co_return co_await host::on_ui(app, [&app, &services, meeting_id, &local_append_id, force_new] {
    return open_recorder_window(app, services, meeting_id, local_append_id, force_new.value_or(false), false);
  });
}

}  // namespace vorn::ui_flows
