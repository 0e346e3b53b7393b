/*
 * Finds a newer release in the feed and fetches its package. updater_settings gathers the address,
 * key and limits, Updater::create checks the key and address, and check reads the feed into memory
 * and lets read_feed judge it. The record it gives is the input of download, which collects the
 * package in memory and returns it once its signature verifies. Both requests work alike: the head
 * handler notes the status and may stop the transfer, the body handler enforces a size limit, and
 * the outcome is judged after the stream ends.
 */
#include "src/update_manager/updater.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "config/semver.h"
#include "src/core/test_hooks.h"
#include "src/net/http_status.h"
#include "src/update_manager/minisign.h"

namespace vorn::update_manager {

namespace {

// The facility's own product token, not the cloud client's user agent.
std::string user_agent() { return fmt::format("vorn-updater/{}", kAppVersion); }

// A moving download is never cut; one that stops moving for this long is.
constexpr auto kStallLimit = std::chrono::seconds(60);
constexpr auto kConnectLimit = std::chrono::seconds(30);

// The where text names the object in the message, so a missing url is reported against "platform
// linux-x86_64" and a missing version against "the feed".
Result<std::string> text_member(const json::Value& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("invalid release feed: {} has no `{}`", where, key));
  if (!it->is_string()) return fail(fmt::format("invalid release feed: `{}` of {} is not a string", key, where));
  return it->get<std::string>();
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  // Such a build still compiles; read_feed then fails for a newer release unless the feed lists
  // this key.
  return "linux-unknown";
#endif
}

Result<UpdaterSettings> updater_settings(const AppConfig& config) {
  auto entry = config.plugins.find("updater");
  if (entry == config.plugins.end()) return fail("the updater is not configured");
  const nlohmann::json& updater = entry->second;
  // The order matters: indexing a const json object with a missing key is undefined, so contains
  // comes before each lookup and empty before element 0. Further endpoints are not read.
  if (!updater.contains("endpoints") || !updater["endpoints"].is_array() || updater["endpoints"].empty() ||
      !updater["endpoints"][0].is_string() || !updater.contains("pubkey") || !updater["pubkey"].is_string())
    return fail("the updater configuration has no feed address or public key");
  UpdaterSettings settings;
  auto feed = override_url(kTestUpdateFeed, updater["endpoints"][0].get<std::string>());
  if (!feed) return fail(feed.error());
  settings.feed_url = *feed;
  settings.public_key = test_hook(kTestUpdatePubkey).value_or(updater["pubkey"].get<std::string>());
  settings.current_version = config.version;
  settings.platform = std::string(platform_key());
  settings.client.user_agent = user_agent();
  settings.client.connect_timeout = kConnectLimit;
  settings.client.stall_timeout = kStallLimit;
  // Updater::create reads this flag as well, so plain http needs both the test hooks and a
  // loopback address.
  settings.client.allow_loopback_http = test_hooks_enabled();
  settings.client.extra_ca_file = test_hook(kTestCaFile);
  return settings;
}

Result<std::optional<UpdateRecord>> read_feed(std::string_view text, const UpdaterSettings& settings) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(fmt::format("invalid release feed: {}", parsed.error()));
  const json::Value& document = *parsed;
  if (!document.is_object()) return fail("invalid release feed: the document is not an object");
  auto version = text_member(document, "version", "the feed");
  if (!version) return fail(version.error());
  auto offered = parse_semver(*version);
  if (!offered) return fail(fmt::format("invalid release feed: {}", offered.error()));
  auto running = parse_semver(settings.current_version);
  if (!running) return fail(running.error());
  // An equal or lower version is an answer, not a failure: 0.19.0 offered to a running 0.19.0
  // gives an empty optional. The rest of the feed is not looked at then, so a fault in its
  // platforms shows up just when the release is newer.
  if (compare_precedence(*offered, *running) != std::strong_ordering::greater) return std::optional<UpdateRecord>();

  UpdateRecord record;
  record.version = *version;
  // A null counts as no notes; any other value that is not a string is a fault.
  if (auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail("invalid release feed: `notes` is not a string");
    record.notes = notes->get<std::string>();
  }
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object())
    return fail("invalid release feed: the feed has no `platforms`");
  auto entry = platforms->find(settings.platform);
  if (entry == platforms->end() || !entry->is_object())
    return fail(fmt::format("the release feed has no package of version {} for {}", record.version, settings.platform));
  std::string where = fmt::format("platform {}", settings.platform);
  auto url = text_member(*entry, "url", where);
  if (!url) return fail(url.error());
  auto signature = text_member(*entry, "signature", where);
  if (!signature) return fail(signature.error());
  record.url = *url;
  record.signature = *signature;
  // Keeps the members that are not lifted out here, such as "mandatory".
  record.document = document;
  return std::optional<UpdateRecord>(std::move(record));
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards the
  // length.
  if (value.empty() || value.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a last digit of 5 still
    // fits, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Result<Updater> Updater::create(UpdaterSettings settings, Clock& clock) {
  // Decoded here just to fail early; the settings keep the text, and download hands that to
  // verify_package.
  auto key = decode_public_key(settings.public_key);
  if (!key) return fail(key.error());
  bool secure = settings.feed_url.starts_with("https://");
  bool loopback_http = settings.feed_url.starts_with("http://") && settings.client.allow_loopback_http &&
                       is_loopback_url(settings.feed_url);
  if (!secure && !loopback_http) return fail(fmt::format("the release feed must be https: {}", settings.feed_url));
  return Updater(std::move(settings), clock);
}

asio::awaitable<Result<std::optional<UpdateRecord>>> Updater::check() const {
  net::HttpClient client(settings_.client, *clock_);
  net::Request request;
  request.url = settings_.feed_url;
  request.headers = {{"Accept", "application/json"}};
  request.deadline = settings_.feed_deadline;
  std::string body;
  unsigned status = 0;
  net::HeadHandler on_head = [&status](const net::ResponseHead& head) -> Result<net::AfterHead> {
    status = head.status;
    // Stopping is not an error by itself: the status noted here yields the message after the
    // stream.
    return is_success(head.status) ? net::AfterHead::kReadBody : net::AfterHead::kStop;
  };
  net::BodyHandler on_body = [&body](std::string_view piece) -> Status {
    // Checked before appending, so the body stays within the limit.
    if (body.size() + piece.size() > kMaxFeedBytes)
      return fail(fmt::format("the release feed is larger than {} bytes", kMaxFeedBytes));
    body.append(piece);
    return ok();
  };
  auto streamed = co_await client.stream(std::move(request), on_head, on_body);
  if (!streamed) co_return fail(streamed.error());
  if (!is_success(status))
    co_return fail(fmt::format("release feed {} returned {}", settings_.feed_url, net::status_text(status)));
  co_return read_feed(body, settings_);
}

asio::awaitable<Result<std::string>> Updater::download(const UpdateRecord& record,
                                                       const ChunkProgress& progress) const {
  net::HttpClient client(settings_.client, *clock_);
  net::Request request;
  request.url = record.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  std::string package;
  unsigned status = 0;
  std::optional<uint64_t> content_length;
  net::HeadHandler on_head = [&](const net::ResponseHead& head) -> Result<net::AfterHead> {
    status = head.status;
    if (!is_success(head.status)) return net::AfterHead::kStop;
    auto values = head.values("Content-Length");
    // A length that cannot be read counts as none: the download goes on without a known total.
    if (!values.empty()) content_length = parse_content_length(values.front());
    if (content_length && *content_length > kMaxPackageBytes)
      return fail(fmt::format("the update package ({} bytes) is larger than the limit of {} bytes", *content_length,
                              kMaxPackageBytes));
    // Follows the limit check, so a header cannot make this ask for more than 512 MiB.
    if (content_length) package.reserve(static_cast<std::size_t>(*content_length));
    return net::AfterHead::kReadBody;
  };
  net::BodyHandler on_body = [&](std::string_view piece) -> Status {
    // Counted again here because the announced length may be absent or wrong.
    if (package.size() + piece.size() > kMaxPackageBytes)
      return fail(fmt::format("the update package is larger than the limit of {} bytes", kMaxPackageBytes));
    if (progress) progress(piece.size(), content_length);
    package.append(piece);
    return ok();
  };
  auto streamed = co_await client.stream(std::move(request), on_head, on_body);
  // The status is judged before the transfer result, the reverse of check. Zero means that no head
  // arrived, and the client's own error is reported instead.
  if (status != 0 && !is_success(status))
    co_return fail(fmt::format("`Download request failed with status: {}`", net::status_text(status)));
  if (!streamed) co_return fail(streamed.error());
  // Needs the complete package; the bytes leave this coroutine only past this check.
  if (auto verified = verify_package(settings_.public_key, record.signature, package); !verified)
    co_return fail(verified.error());
  co_return package;
}

}  // namespace vorn::update_manager
