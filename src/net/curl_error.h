#pragma once
// The one translator of libcurl's result codes into the client's failure text. Internal
// to src/net (it names curl's types).
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace vorn::net {

// curl's detailed description of the failure when it wrote one (`detail`, its error
// buffer), else its text for `code`; e.g. "Failed to connect to 127.0.0.1 port 9 after
// 0 ms: Couldn't connect to server".
std::string curl_failure(CURLcode code, std::string_view detail = {});
std::string curl_failure(CURLMcode code);

}  // namespace vorn::net
