#pragma once
// The status line texts of HTTP answers, as failure messages quote them.
#include <string>

namespace vorn::net {

// "404 Not Found", or "599 <unknown status code>" for a status without a standard phrase.
std::string status_text(unsigned status);

}  // namespace vorn::net
