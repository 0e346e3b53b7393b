/*
 * Each function hands the UI thread a closure that holds its arguments by reference, so they must
 * outlive it; the caller gets no result, and a recorder that fails to open is just logged.
 */
#include "src/ui_flows/posted_window_work.h"

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/ui_flows/windows.h"

namespace vorn::ui_flows {

void post_model_prompt(host::App& app) {
  app.run_on_ui([&app] { show_model_prompt(app); });
}

void post_automatic_recording(host::App& app, const Services& services) {
  app.run_on_ui([&app, &services] {
    if (auto opened = open_recorder_window(app, services, std::nullopt, std::nullopt, false, true); !opened)
      log_line(fmt::format("mic-monitor: failed to open recorder window: {}", opened.error()));
  });
}

}  // namespace vorn::ui_flows
