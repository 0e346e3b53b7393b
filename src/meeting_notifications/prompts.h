#pragma once
// The three prompt windows (meeting, silence, meeting switch): created with their page
// address in the top-right corner of the primary monitor, replacing a window of the same
// kind, resized while the page's menu is open, closed when answered; and the silence and
// switch prompts' commands, which announce the answer to every window.
//
// Window operations run on the UI thread; the post_* functions queue them from any thread
// and never wait.
#include <cstdint>
#include <optional>
#include <string>

#include "config/windows.h"
#include "src/core/result.h"
#include "src/host/app.h"

namespace vorn::meeting_notifications {

struct PromptKind {
  WindowKind window;         // its label, its page's route (before the query) and its size
  int seconds;               // countdown length
  bool switch_mode;          // adds mode=switch
  const char* open_failure;  // the log line's prefix when the window cannot be created
};

inline constexpr PromptKind kMeetingPrompt{kMeetingPromptWindow, 10, false,
                                           "meeting-prompt: failed to open notification window: "};
inline constexpr PromptKind kSilencePrompt{kSilencePromptWindow, 60, false,
                                           "silence-prompt: failed to open prompt window: "};
inline constexpr PromptKind kMeetingSwitchPrompt{kMeetingSwitchPromptWindow, 30, true,
                                                 "meeting-switch-prompt: failed to open prompt window: "};

// The three prompts are of one size (logical pixels), taller while the page's menu is open.
inline constexpr double kPromptWidth = kMeetingPromptWindow.width, kPromptHeight = kMeetingPromptWindow.height,
                        kPromptExpandedHeight = 102;
inline constexpr double kPromptMargin = 16;  // logical pixels

// "{route}?seconds=N[&mode=switch][&subtitle=…]", form-encoded; no subtitle pair when the
// subtitle is missing or empty.
std::string prompt_route(const PromptKind& kind, const std::optional<std::string>& subtitle);
host::WindowOptions prompt_window_options(const PromptKind& kind, const std::optional<std::string>& subtitle);

// The window's outer position in physical pixels: its right edge 16 x scale left of the
// monitor's right edge, its top 16 x scale below the monitor's top.
using host::PhysicalPoint;
PhysicalPoint prompt_position(const host::Monitor& monitor);

// UI thread. Open replaces a window of the same label; close and resize do nothing
// without the window.
Status open_prompt_window(host::App& app, const PromptKind& kind, const std::optional<std::string>& subtitle);
void close_prompt_window(host::App& app, const PromptKind& kind);
void resize_prompt_window(host::App& app, const PromptKind& kind, bool expanded);

// Any thread: queue the operations above (an open that fails writes its log line).
void post_open_prompt(host::App& app, const PromptKind& kind, std::optional<std::string> subtitle);
void post_close_prompt(host::App& app, const PromptKind& kind);
void post_resize_prompt(host::App& app, const PromptKind& kind, bool expanded);

// The answers, sent to every window. The recorder acts on the silence prompt's; nothing acts
// on the meeting-switch prompt's, which are sent all the same.
inline constexpr const char* kSilenceStopEvent = "silence-prompt://stop";
inline constexpr const char* kSilenceKeepEvent = "silence-prompt://keep";
inline constexpr const char* kMeetingSwitchEvent = "meeting-switch-prompt://switch";
inline constexpr const char* kMeetingKeepEvent = "meeting-switch-prompt://keep";

// kSilenceStopEvent or kSilenceKeepEvent to every window, then the close is queued.
void resolve_silence_prompt(host::App& app, bool stop);
// kMeetingSwitchEvent or kMeetingKeepEvent to every window, then the close is queued.
void resolve_meeting_switch_prompt(host::App& app, bool switch_meeting);

}  // namespace vorn::meeting_notifications
