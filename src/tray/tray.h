#pragma once
// The tray icon "main" and its menu: three layouts (idle, recording, recording paused),
// rebuilt whole on every change, and the icon that follows the system theme. What the
// menu items do lives with the windows they open (src/ui_flows/tray_actions.h); the tray
// only hands their ids to the handler given to create_tray.
//
// Threads: create_tray and set_tray_icon_for_theme run on the UI thread. rebuild_tray_menu
// and refresh_tray_featured_label may be called from any thread; they carry out their
// tray changes on the UI thread (at once when called there).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/tray/featured_meeting.h"

namespace vorn::recording_state {
class RecordingState;
}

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

// The tray icon "main" and what its menu reads of the program. Built once at start-up,
// before the icon exists; it must outlive every closure the functions below post. The
// states are shared with their writers; an empty one reads as "not recording", "no
// featured meeting" and "no meeting texts".
class TrayIcon {
 public:
  TrayIcon(host::App& app, std::shared_ptr<const recording_state::RecordingState> recording,
           std::shared_ptr<const FeaturedMeetingState> featured, std::shared_ptr<const FeaturedMeetingTexts> texts)
      : app(app), recording(std::move(recording)), featured(std::move(featured)), texts(std::move(texts)) {}

  host::App& app;
  const std::shared_ptr<const recording_state::RecordingState> recording;
  const std::shared_ptr<const FeaturedMeetingState> featured;
  const std::shared_ptr<const FeaturedMeetingTexts> texts;

  // Whether the tray icon "main" exists (create_tray succeeded). Any thread.
  bool created() const { return created_.load(); }

 private:
  friend Status create_tray(TrayIcon& tray, host::MenuHandler on_item);
  std::atomic<bool> created_{false};
};

// Builds the idle menu without a featured meeting and creates the tray icon with the
// light-theme image, that menu and `on_item` as its menu-event handler (UI thread).
// Fails when the tray refuses the menu or the icon.
Status create_tray(TrayIcon& tray, host::MenuHandler on_item);

// Sets the image for a dark (or light) theme; nothing when there is no tray; failures are
// ignored. UI thread.
void set_tray_icon_for_theme(TrayIcon& tray, bool dark);

std::vector<host::MenuItem> build_idle_tray_menu(const TrayIcon& tray, const std::optional<FeaturedMeeting>& featured);
std::vector<host::MenuItem> build_recording_tray_menu(bool paused);

// Sets the layout for the recording state and then refreshes the title; failures keep the
// old menu. Nothing when there is no tray.
void rebuild_tray_menu(TrayIcon& tray, bool recording, bool paused);
// The tray's title: the featured meeting's label while idle, else empty.
void refresh_tray_featured_label(TrayIcon& tray);

// The tray refresh after a featured-meeting change (UI thread): while recording, or when
// the meeting did not change, only the title; otherwise the idle menu is rebuilt.
void run_tray_featured_refresh(TrayIcon& tray, bool changed);
// Posts run_tray_featured_refresh to the UI thread and does not wait. Any thread.
void post_tray_featured_refresh(TrayIcon& tray, bool changed);

}  // namespace vorn::tray
