/*
 * Assembles the application context from the configuration, the package information and the access
 * table, stopping at the first that fails and passing its reason on unchanged.
 */
#include "config/app_context.h"

#include "config/capabilities.h"

namespace vorn {

Result<AppContext> build_app_context(std::shared_ptr<const AssetTable> assets) {
  auto config = build_app_config();
  if (!config) return std::unexpected(config.error());
  auto package = build_package_info();
  if (!package) return std::unexpected(package.error());
  ManifestMap manifests = build_manifests();
  auto access = resolve_access_table(manifests, app_capabilities());
  if (!access) return std::unexpected(access.error());

  AppContext context;
  context.config = std::move(*config);
  context.assets = std::move(assets);
  context.default_window_icon = default_window_icon();
  context.package = std::move(*package);
  // The manifests are moved only now, because resolving the access table above still had to read
  // them.
  context.authority = PermissionAuthority{std::move(manifests), std::move(*access)};
  return context;
}

}  // namespace vorn
