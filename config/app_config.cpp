/*
 * Fills the configuration record and the package information from compiled-in constants, and
 * splits http(s) addresses into their parts. The inner parser reports only a short reason on
 * failure; the public wrapper adds the full address, so callers see one form of message. The two
 * builders share no state and can be called in any order.
 */
#include "config/app_config.h"

#include <fmt/format.h>

#include <charconv>

namespace vorn {
namespace {

Result<HttpUrl> parse_url_parts(std::string_view text) {
  HttpUrl url;
  url.text = std::string(text);
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  url.scheme = std::string(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return fail("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  // Refused anywhere after the scheme, so the split below has to look only for `/` and `:`.
  if (rest.find_first_of("?#@") != std::string_view::npos) return fail("query, fragment or user information");
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // `localhost:1420` splits at index 9 into the host and port 1420; without a colon the scheme's
  // default port stays.
  std::size_t colon = authority.rfind(':');
  url.port = url.scheme == "https" ? 443 : 80;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so `80a` reads as 80 and only
    // the end test refuses it. 65536 must fail here, because the cast below would turn it into 0.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("invalid port");
    }
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  // Tested after the port is cut off, so an authority of just `:80` is refused as well.
  if (authority.empty()) return fail("missing host");
  url.host = std::string(authority);
  return url;
}

nlohmann::json updater_settings() {
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(kUpdateFeedUrl)});
  updater["pubkey"] = std::string(kUpdatePublicKey);
  // The installer runs with its passive switch: a progress display, no questions.
  updater["windows"] = {{"installMode", "passive"}};
  return updater;
}

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view text) {
  auto url = parse_url_parts(text);
  if (!url) return fail(fmt::format("invalid url `{}`: {}", text, url.error()));
  return url;
}

Result<AppConfig> build_app_config() {
  auto dev_url = parse_http_url("http://localhost:1420/");
  if (!dev_url) return std::unexpected(dev_url.error());
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  config.dev_url = std::move(*dev_url);
  config.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/192x192.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  config.bundle.external_binaries = {"binaries/morva-stt"};
  config.plugins["updater"] = updater_settings();
  return config;
}

Result<PackageInfo> build_package_info() {
  // Parsed from the same constant that build_app_config copies as text, so both records name one
  // version.
  auto version = parse_semver(kAppVersion);
  if (!version) return std::unexpected(version.error());
  PackageInfo info;
  info.name = std::string(kProductName);
  info.version = std::move(*version);
  info.package_name = "vorn";
  return info;
}

}  // namespace vorn
