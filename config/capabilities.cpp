#include "config/capabilities.h"

#include <string_view>

#include "config/windows.h"

namespace vorn {
namespace {

CapabilityPermission plain(std::string identifier) { return {std::move(identifier), std::nullopt}; }

// The operating-system settings pages the settings view links to, and the macOS
// settings scheme. Web, mail and telephone addresses come from the opener's default set.
ScopeLists settings_page_addresses() {
  ScopeLists scope;
  for (const char* pattern : {"x-apple.systempreferences:*", "ms-settings:privacy-microphone", "ms-settings:sound",
                              "ms-settings:notifications"}) {
    scope.allow.push_back(nlohmann::json{{"url", pattern}});
  }
  return scope;
}

Capability app_windows() {
  Capability c;
  c.identifier = "app-windows";
  // Every window but `meeting-picker`, whose page calls only the program's own commands.
  for (const WindowKind& window : kWindows)
    if (std::string_view(window.label) != kMeetingPickerWindow.label) c.windows.emplace_back(window.label);
  c.permissions = {
      plain("core:default"),
      plain("core:window:allow-close"),
      plain("core:window:allow-create"),
      plain("core:window:allow-set-focus"),
      plain("core:window:allow-set-ignore-cursor-events"),
      plain("core:window:allow-start-dragging"),
      plain("core:webview:allow-create-webview"),
      plain("core:webview:allow-create-webview-window"),
      plain("core:webview:allow-set-webview-focus"),
      plain("core:webview:allow-webview-close"),
      plain("notification:default"),
      plain("store:default"),
      plain("updater:default"),
      plain("opener:default"),
      {"opener:allow-open-url", settings_page_addresses()},
  };
  return c;
}

Capability single_window(std::string identifier, std::string window, std::string permission) {
  Capability c;
  c.identifier = std::move(identifier);
  c.windows = {std::move(window)};
  c.permissions = {plain(std::move(permission))};
  return c;
}

// The audio a recording holds so far comes from the recorder window alone: no other page
// can add to (or start) a draft that becomes a recording after a crash, nor take or stop the
// recording's capture.
Capability recorder_draft() {
  Capability c;
  c.identifier = "recorder-draft";
  c.windows = {kRecorderWindow.label};
  c.own_commands = {"append_recording_draft", "discard_recording_draft", "start_recording_capture",
                    "stop_recording_capture"};
  return c;
}

// Only the recorder's page writes to the program's log: no other page needs it, and none can
// fill the log.
Capability recorder_log() {
  Capability c;
  c.identifier = "recorder-log";
  c.windows = {kRecorderWindow.label};
  c.own_commands = {"log_page_message"};
  return c;
}

}  // namespace

std::vector<Capability> app_capabilities() {
  return {
      app_windows(),
      single_window("settings-folder-dialog", kSettingsWindow.label, "dialog:allow-open"),
      // The pill is dragged by moving the window from the page on some desktops.
      single_window("recorder-window-position", kRecorderWindow.label, "core:window:allow-set-position"),
      recorder_draft(),
      recorder_log(),
  };
}

}  // namespace vorn
