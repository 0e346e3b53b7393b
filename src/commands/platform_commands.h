#pragma once
// What this platform supports, for the page that is the same everywhere, and the commands
// that exist only because other platforms need them. None reads or changes any state.
#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::commands {

// The fixed capability record of this platform, every key present in this order:
// os, localBackend {supported, engine}, systemAudio {supported, settingsUrl},
// autoRecord {supported}, nativeShare {supported}, notificationSettingsUrl,
// microphoneSettingsUrl. A settings page that this desktop does not have is null.
json::Value platform_capabilities();

// The screen rectangle next to which a share sheet would open. Read from an object with the
// four keys (any order, integers taken as numbers, other keys ignored) or an array of
// exactly four numbers.
struct ShareAnchor {
  double x = 0, y = 0, width = 0, height = 0;
};

inline constexpr const char* kNativeShareUnsupported = "native share is only supported on macOS";

}  // namespace vorn::commands

template <>
struct vorn::json::Decode<vorn::commands::ShareAnchor> {
  static ReadStatus read(Reader& r, vorn::commands::ShareAnchor& a) {
    return r.record("struct ShareAnchor")
        .required("x", a.x)
        .required("y", a.y)
        .required("width", a.width)
        .required("height", a.height)
        .read();
  }
};
