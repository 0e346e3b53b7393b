#pragma once
// The values the page needs and does not carry: the notification service's key and
// cluster, and the web application's address.
#include <string>

#include "src/cloud/service.h"
#include "src/core/json.h"

namespace vorn::cloud {

struct DesktopConfig {
  std::string pusher_key;
  std::string pusher_cluster;
  std::string web_app_base_url;
};

// `get_desktop_config`: never fails, no side effect.
DesktopConfig get_desktop_config(const CloudService& service);
// {"pusherKey", "pusherCluster", "webAppBaseUrl"} in this order.
json::Value to_json(const DesktopConfig& config);

}  // namespace vorn::cloud
