#pragma once
// The program's windows, one row each: the label that names the window to the host, to the
// permissions and to its page; the route of its page (the part of its address after "#",
// before any query); and its inner size in logical pixels. The page's router
// (frontend/src/router.ts) has one route for each route here, and the page contract test
// (tests/e2e/page_contract.test.mjs, over `test_command_rows`) holds the two together.
//
// A new window:
// 1. a row below, and the row in kWindows;
// 2. its route and view in frontend/src/router.ts;
// 3. its options and opener beside the others' (src/ui_flows/windows.cpp; the prompts'
//    in src/meeting_notifications/prompts.cpp, the update window's in
//    src/update_manager/check.cpp), taking label, route and size from its row;
// 4. its permissions: config/capabilities.cpp gives every row but `meeting-picker` the
//    common grant; a window that needs more gets a capability of its own there.

namespace vorn {

struct WindowKind {
  const char* label;
  const char* route;
  double width = 0;  // logical pixels; 0 with height 0: the host's default (a hidden window)
  double height = 0;
};

// Never shown: it hosts the page that handles the other windows' syncs.
inline constexpr WindowKind kMainWindow{"main", "/"};
inline constexpr WindowKind kSettingsWindow{"settings", "/settings", 450, 800};
inline constexpr WindowKind kLibraryWindow{"library", "/library", 900, 600};
inline constexpr WindowKind kOnboardingWindow{"onboarding", "/onboarding", 450, 600};
inline constexpr WindowKind kUpdateWindow{"update", "/update", 450, 600};
// The recorder, the size of its pill.
inline constexpr WindowKind kRecorderWindow{"waveform", "/waveform", 92, 284};
inline constexpr WindowKind kMeetingPickerWindow{"meeting-picker", "/meeting-picker", 400, 500};
// The prompts, their size before the page's menu opens; the switch prompt shows the
// meeting prompt's page in its switch mode.
inline constexpr WindowKind kMeetingPromptWindow{"meeting-prompt", "/meeting-prompt", 386, 84};
inline constexpr WindowKind kMeetingSwitchPromptWindow{"meeting-switch-prompt", "/meeting-prompt", 386, 84};
inline constexpr WindowKind kSilencePromptWindow{"silence-prompt", "/silence-prompt", 386, 84};

inline constexpr WindowKind kWindows[] = {
    kMainWindow,     kSettingsWindow,      kLibraryWindow,       kOnboardingWindow,          kUpdateWindow,
    kRecorderWindow, kMeetingPickerWindow, kMeetingPromptWindow, kMeetingSwitchPromptWindow, kSilencePromptWindow,
};

}  // namespace vorn
