/*
 * Gathers the page's configuration from two built-in constants and the service's options, so a
 * changed web address shows here, and renders it as JSON.
 */
#include "src/cloud/desktop_config.h"

namespace vorn::cloud {

DesktopConfig get_desktop_config(const CloudService& service) {
  return DesktopConfig{std::string(kPusherKey), std::string(kPusherCluster), service.options().web_app_base};
}

json::Value to_json(const DesktopConfig& config) {
  json::Value out = json::Value::object();
  out["pusherKey"] = config.pusher_key;
  out["pusherCluster"] = config.pusher_cluster;
  out["webAppBaseUrl"] = config.web_app_base_url;
  return out;
}

}  // namespace vorn::cloud
