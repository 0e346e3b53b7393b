/*
 * Sends the page's requests to the service with the stored token attached. Both coroutines read
 * the token, let api_url check and build the address, bound the request and send it through a
 * client built for that one call; the answer's status and parsed body come back whatever the
 * status is. They differ in the body: compact JSON or a multipart form. Arguments are held by
 * value in the coroutine, but the service is a reference and must outlive the task.
 */
#include "src/cloud/api_request.h"

#include "src/net/url.h"

namespace vorn::cloud {

namespace {

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};

// JSON escaping keeps a refused path's line breaks and quotes visible as escapes in the error
// text.
std::string quoted(std::string_view text) { return json::to_compact(json::Value(std::string(text))); }

}  // namespace

json::Value to_json(const ApiResponse& response) {
  json::Value out = json::Value::object();
  out["status"] = response.status;
  out["data"] = response.data;
  return out;
}

std::string bearer(const std::optional<std::string>& token) { return "Bearer " + token.value_or(""); }

json::Value data_of(const net::Response& response) {
  if (response.body_error || response.body.empty()) return nullptr;
  auto parsed = json::parse_strict(response.body);
  return parsed ? *parsed : json::Value(nullptr);
}

Result<std::string> api_url(std::string_view base, std::string_view path) {
  // "/a" passes, while "a" and "//a" are refused.
  bool one_slash = path.starts_with("/") && !path.starts_with("//");
  if (!one_slash || path.find_first_of("\r\n\\") != std::string_view::npos) {
    return fail("refusing API path " + quoted(path) +
                ": it must start with a single \"/\" and hold no line break or backslash");
  }
  auto origin = net::parse_url(base);
  auto built = net::parse_url(std::string(base) + std::string(path));
  if (!origin) return fail(origin.error());
  if (!built) return fail(built.error());
  // Parsing the joined text shows where it really leads. Ports compare with defaults filled in, so
  // an explicit 443 on https equals none; a user name or password is refused, even one that came
  // with the base.
  if (built->scheme != origin->scheme || built->host != origin->host ||
      built->port_or_default() != origin->port_or_default() || !built->username.empty() || !built->password.empty()) {
    return fail("refusing API path " + quoted(path) + ": it leaves " + origin->serialize());
  }
  return built->serialize();
}

asio::awaitable<Result<ApiResponse>> api_request(const CloudService& service, ApiRequestArgs args) {
  auto token = service.load_session_token();
  auto method = upper_case_method(args.method);
  if (!method || std::find(std::begin(kMethods), std::end(kMethods), *method) == std::end(kMethods)) {
    co_return fail("Unsupported HTTP method: " + args.method);
  }
  auto url = api_url(service.api_base(), args.path);
  if (!url) co_return fail(url.error());

  net::Request request;
  request.method = *method;
  request.url = *url;
  request.headers = {{"Authorization", bearer(token)}, {"Content-Type", "application/json"}};
  if (args.body && !args.body->is_null() && *method != "GET") request.body = json::to_compact(*args.body);
  service.bound(request);

  auto response = co_await service.build_http_client().send(std::move(request));
  if (!response) co_return fail(response.error());
  co_return ApiResponse{static_cast<uint16_t>(response->head.status), data_of(*response)};
}

asio::awaitable<Result<ApiResponse>> upload_file(const CloudService& service, UploadArgs args) {
  auto token = service.load_session_token();
  auto url = api_url(service.api_base(), args.path);
  if (!url) co_return fail(url.error());

  net::Request request;
  request.method = "POST";
  request.url = *url;
  // No Content-Type here: a multipart type has to name the boundary, which this code does not
  // choose.
  request.headers = {{"Authorization", bearer(token)}};
  std::vector<net::FormPart> form;
  form.push_back({"file", args.file_name, "audio/mpeg", std::string(args.file_data.begin(), args.file_data.end())});
  args.file_data = {};  // held once, in the form
  uint64_t form_bytes = 0;
  for (auto& [name, value] : args.fields) form.push_back({name, std::nullopt, std::nullopt, value});
  // Counts the parts' contents, without headers and boundaries, and must run before the form is
  // moved away.
  for (const auto& part : form) form_bytes += part.content.size();
  request.form = std::move(form);
  service.bound(request, form_bytes);

  auto response = co_await service.build_http_client().send(std::move(request));
  if (!response) co_return fail(response.error());
  co_return ApiResponse{static_cast<uint16_t>(response->head.status), data_of(*response)};
}

}  // namespace vorn::cloud
