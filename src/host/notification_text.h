#pragma once
// The body of a desktop notification as the notification server needs it. A server that
// announces the "body-markup" capability reads the body as markup, so a meeting's "<", ">"
// and "&" would be taken as tags and entities there: they are escaped for such a server
// only. Pure; thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

// True when the server's capabilities include "body-markup".
bool server_reads_body_markup(const std::vector<std::string>& capabilities);

// `body` with "&", "<" and ">" escaped when `markup` is set, else unchanged.
std::string notification_body(std::string_view body, bool markup);

}  // namespace vorn::host
