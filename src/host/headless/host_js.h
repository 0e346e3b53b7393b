#pragma once
// The page-side half of the browser transport: the script served as /__vorn/host.js,
// which provides window.__VORN_INTERNALS__ over the page's WebSocket.
#include <string>

namespace vorn::host {

// The script for one window; the values are embedded as JSON strings.
std::string host_script(const std::string& label, const std::string& token);

}  // namespace vorn::host
