#pragma once
// The tray icon "main" and its menu: three layouts (idle, recording, recording paused),
// rebuilt whole on every change, and the icon that follows the system theme. What the
// menu items do lives with the windows they open (src/commands/tray_actions.h); the tray
// only hands their ids to the handler given to create_tray.
//
// Threads: create_tray and set_tray_icon_for_theme run on the UI thread. rebuild_tray_menu
// and refresh_tray_featured_label may be called from any thread; they carry out their
// tray changes on the UI thread (at once when called there).
#include <optional>
#include <string>
#include <vector>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/tray/featured_meeting.h"

namespace vorn::tray {

// Item ids shared with the application menu where the same action is meant.
inline constexpr const char* kStartRecording = "start_recording";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kLibrary = "library";
inline constexpr const char* kCheckUpdates = "check_updates";
inline constexpr const char* kQuit = "quit";
inline constexpr const char* kRecordFeatured = "record_featured";
inline constexpr const char* kFeaturedTime = "featured_time";
inline constexpr const char* kPauseRecording = "pause_recording";
inline constexpr const char* kResumeRecording = "resume_recording";
inline constexpr const char* kStopRecording = "stop_recording";

// The host's themed tray images (PNG, 128 x 128, RGBA, carried in the program): a bright
// glyph for a dark theme and a darker one for a light theme.
inline constexpr const char* kDarkThemeIcon = "vorn-tray-dark";
inline constexpr const char* kLightThemeIcon = "vorn-tray-light";

// Shared state `vorn::tray::TrayIcon`: present once the tray icon "main" exists.
struct TrayIcon {
  std::string id = "main";
};

// Builds the idle menu without a featured meeting and creates the tray icon with the
// light-theme image, that menu and `on_item` as its menu-event handler (UI thread).
// Fails when the tray refuses the menu or the icon.
Status create_tray(host::App& app, host::MenuHandler on_item);

// Sets the image for a dark (or light) theme; nothing when there is no tray; failures are
// ignored. UI thread.
void set_tray_icon_for_theme(host::App& app, bool dark);

std::vector<host::MenuItem> build_idle_tray_menu(host::App& app, const std::optional<FeaturedMeeting>& featured);
std::vector<host::MenuItem> build_recording_tray_menu(bool paused);

// Sets the layout for the recording state and then refreshes the title; failures keep the
// old menu. Nothing when there is no tray.
void rebuild_tray_menu(host::App& app, bool recording, bool paused);
// The tray's title: the featured meeting's label while idle, else empty.
void refresh_tray_featured_label(host::App& app);

// The tray refresh after a featured-meeting change (UI thread): while recording, or when
// the meeting did not change, only the title; otherwise the idle menu is rebuilt.
void run_tray_featured_refresh(host::App& app, bool changed);
// Posts run_tray_featured_refresh to the UI thread and does not wait. Any thread.
void post_tray_featured_refresh(host::App& app, bool changed);

}  // namespace vorn::tray
