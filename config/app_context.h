#pragma once
// The application context: everything the shell is built from at start-up — the
// configuration, the embedded front-end files, the default window icon, the package
// information and the permission authority. Built once, never changed afterwards; the
// shell keeps it for the life of the process and may read it from any thread.
#include <memory>

#include "config/access_table.h"
#include "config/app_config.h"
#include "config/manifests.h"
#include "config/window_icon.h"
#include "src/core/result.h"

namespace vorn {

class AssetTable;  // the embedded front-end files (src/assets/asset_table.h)

// Decides which shell operation each window may call.
struct PermissionAuthority {
  ManifestMap manifests;
  AccessTable access;
};

struct AppContext {
  AppConfig config;
  std::shared_ptr<const AssetTable> assets;  // taken over from the caller
  WindowIcon default_window_icon;            // for windows created without an icon of their own
  // No application icon and no tray icon: the tray's icon is set by code.
  PackageInfo package;
  PermissionAuthority authority;
  // No page-global scripts: the page imports the host interface as modules.
};

// Builds the context around `assets`, which it keeps as it is (null only in tests that
// serve no page). Reads and writes nothing outside the record. Fails only when the
// compiled-in values are inconsistent (a build mistake), with the reason.
Result<AppContext> build_app_context(std::shared_ptr<const AssetTable> assets);

}  // namespace vorn
