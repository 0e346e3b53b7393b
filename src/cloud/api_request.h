#pragma once
// The page's way to the service's REST API: `api_request` (a JSON request) and `upload_file`
// (a multipart form). Both add the API base address and the stored token, and answer every
// HTTP status as data; only a request that got no answer fails.
//
// The path must start with exactly one "/" and hold no CR, LF or backslash, and the built
// address must keep the base's scheme, host and port: a path such as "@evil.example/x"
// would otherwise carry the token to another host. A refused path fails before anything
// is sent.
//
// Both run as tasks on the runtime, any number at once; they only read the session store.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/json.h"
#include "src/core/result.h"

namespace vorn::cloud {

struct ApiResponse {
  uint16_t status = 0;
  json::Value data;  // the body as JSON; null when empty, not JSON or not read to its end
};
// {"status": …, "data": …}
json::Value to_json(const ApiResponse& response);

// The request address: base followed by `path`, checked as above. Fails with
// "refusing API path {path as JSON}: …".
Result<std::string> api_url(std::string_view base, std::string_view path);

struct ApiRequestArgs {
  std::string method;  // any letter case: GET, PUT, POST, PATCH or DELETE
  std::string path;
  std::optional<json::Value> body;  // null or absent: no body; dropped for GET
};
// Fails with "Unsupported HTTP method: {method}" (as sent), the path refusal, the client's
// refusal of a token that is no header value, or the client's transport failure.
asio::awaitable<Result<ApiResponse>> api_request(const CloudService& service, ApiRequestArgs args);

struct UploadArgs {
  std::string path;
  std::vector<uint8_t> file_data;
  std::string file_name;
  std::map<std::string, std::string> fields;  // one text part each, after the file part
};
// POST multipart/form-data: the part "file" (filename `file_name`, type "audio/mpeg") first.
asio::awaitable<Result<ApiResponse>> upload_file(const CloudService& service, UploadArgs args);

// "Bearer {token}", the empty text standing in for no stored token.
std::string bearer(const std::optional<std::string>& token);

// The answer body as `data`: null unless it was read whole and parses as one JSON value.
json::Value data_of(const net::Response& response);

}  // namespace vorn::cloud
