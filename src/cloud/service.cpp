/*
 * Provides what requests to the service share: addresses and limits from the options, a new HTTP
 * client per request, deadlines, and the session token kept in the settings store.
 * authorised_request builds and bounds a request from a token its caller supplies, and head_only
 * sends a request and stops once the head has arrived. Each token method loads the store by name
 * through the registry, so the service itself holds no copy of the token.
 */
#include "src/cloud/service.h"

#include "src/core/settings_store.h"
#include "src/core/test_hooks.h"

namespace vorn::cloud {

// Runs after the default member values are set, so options built by hand carry the user agent too.
CloudOptions::CloudOptions() { client.user_agent = std::string(kUserAgent); }

Result<CloudOptions> default_cloud_options() {
  CloudOptions options;
  auto api = override_url(kTestApiBase, kDefaultApiBase);
  if (!api) return fail(api.error());
  auto web = override_url(kTestWebAppBase, kDefaultWebAppBase);
  if (!web) return fail(web.error());
  options.api_base = *api;
  options.web_app_base = *web;
  options.client.extra_ca_file = test_hook(kTestCaFile);
  options.client.allow_loopback_http = test_hooks_enabled();
  return options;
}

CloudService::CloudService(CloudOptions options, StoreRegistry& stores, Clock& clock)
    : options_(std::move(options)), stores_(stores), clock_(clock) {}

net::HttpClient CloudService::build_http_client() const { return net::HttpClient(options_.client, clock_); }

net::Request CloudService::authorised_request(std::string method, std::string_view path_and_query,
                                              std::string_view token) const {
  net::Request request;
  request.method = std::move(method);
  // Joined as plain text: the base has no trailing slash, so the path must bring its own.
  request.url = options_.api_base + std::string(path_and_query);
  request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
  bound(request);
  return request;
}

asio::awaitable<Result<net::ResponseHead>> CloudService::head_only(net::Request request) const {
  net::HeadHandler stop = [](const net::ResponseHead&) -> Result<net::AfterHead> { return net::AfterHead::kStop; };
  net::HttpClient client = build_http_client();
  auto head = co_await client.stream(std::move(request), stop, nullptr);
  co_return head;
}

// At the default 32,768 bytes a second, 65,536 bytes add 2,000 ms, making a 120 s deadline 122 s;
// one byte rounds up to 1 ms and zero adds nothing.
void CloudService::bound(net::Request& request, uint64_t upload_bytes) const {
  // At least 1, as a rate of zero would divide by zero below.
  const uint64_t rate = std::max<uint64_t>(options_.upload_floor_bytes_per_second, 1);
  // Milliseconds, rounded up: the body's time at the floor rate.
  const auto upload_time = std::chrono::milliseconds((upload_bytes * 1000 + rate - 1) / rate);
  request.deadline = options_.request_deadline + upload_time;
  request.answer_limit = options_.answer_limit;
}

// A store that fails to load looks the same as no token here; the failure text is dropped.
std::optional<std::string> CloudService::load_session_token() const {
  auto store = stores_.load(kSessionStore);
  if (!store) return std::nullopt;
  auto value = (*store)->get(kSessionTokenKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Status CloudService::store_session_token(std::string_view token) const {
  auto store = stores_.load(kSessionStore);
  if (!store) return fail(store.error());
  return (*store)->set(kSessionTokenKey, json::Value(std::string(token)));
}

Status CloudService::clear_session_token() const {
  auto store = stores_.load(kSessionStore);
  if (!store) return fail(store.error());
  // Yields whether the key was there; false is no failure and leads to the explicit save.
  auto removed = (*store)->remove(kSessionTokenKey);
  if (!removed) return fail(removed.error());
  // Saved also when nothing was there, so the file exists without the key afterwards.
  if (!*removed) return (*store)->save();
  return ok();
}

// For "poſt" the first two letters become "PO", the two bytes of ſ match an entry and add "S"
// while i moves from 2 to 4, and "t" completes "POST".
std::optional<std::string> upper_case_method(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size();) {
    // Unsigned, since with a signed char the bytes of non-ASCII letters would be negative and pass
    // the test below.
    auto c = static_cast<unsigned char>(method[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    // The only lower-case letters whose upper case is made of ASCII letters.
    static constexpr std::pair<std::string_view, std::string_view> kToAscii[] = {
        {"\xC4\xB1", "I"},                                                         // ı dotless i
        {"\xC5\xBF", "S"},                                                         // ſ long s
        {"\xC3\x9F", "SS"},                                                        // ß
        {"\xEF\xAC\x80", "FF"},                                                    // ﬀ
        {"\xEF\xAC\x81", "FI"},                                                    // ﬁ
        {"\xEF\xAC\x82", "FL"},                                                    // ﬂ
        {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"}, {"\xEF\xAC\x85", "ST"},  // ﬅ
        {"\xEF\xAC\x86", "ST"},                                                    // ﬆ
    };
    bool mapped = false;
    for (const auto& [from, to] : kToAscii) {
      // No entry is a prefix of another, so the table's order does not matter.
      if (method.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) return std::nullopt;
  }
  return out;
}

}  // namespace vorn::cloud
