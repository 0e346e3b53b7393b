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

void post_prompt_resize(host::App& app, std::string label, double height) {
  app.run_on_ui([&app, label = std::move(label), height] {
    if (auto window = app.get_window(label)) (void)window->set_size({kPromptWidth, height});
  });
}

void post_prompt_open(host::App& app, std::function<Status(host::App&, const std::optional<std::string>&)> opener,
                      std::optional<std::string> subtitle, std::string failure_prefix) {
  app.run_on_ui([&app, opener = std::move(opener), subtitle = std::move(subtitle), prefix = std::move(failure_prefix)] {
    if (auto opened = opener(app, subtitle); !opened) log_line(prefix + opened.error());
  });
}

void post_prompt_close(host::App& app, std::function<void(host::App&)> closer) {
  app.run_on_ui([&app, closer = std::move(closer)] { closer(app); });
}

}  // namespace vorn::ui_flows
