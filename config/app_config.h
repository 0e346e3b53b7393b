#pragma once
// The application configuration, compiled into the program: its identity, bundle
// settings and plugin settings. Nothing here is read from a file at run time, and
// nothing changes after start-up.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/semver.h"
#include "src/core/result.h"

namespace vorn {

inline constexpr std::string_view kProductName = "vorn";
inline constexpr std::string_view kAppVersion = "0.18.2";
// Reverse-domain identifier (16 characters). It names the application's own data
// folders (the settings store lives there) and keys the single-instance lock, so it
// must never change between releases.
inline constexpr std::string_view kAppIdentifier = "app.vorn.desktop";
// Release feed of the updater: a static manifest on our release host.
inline constexpr std::string_view kUpdateFeedUrl = "https://releases.vorn.app/desktop/latest.json";
// Base64 of the minisign public-key file (comment line naming the key id, then the key
// line) of our release signing pair. Only the public half is in the program.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjkzOUUwRDgzRjg2RjA0OQpSV1JKOElZLzJPQTUr"
    "VnhOK2RKQ2JVMm1kb2VvRm45Y2hudmxRMW9kaHEzWGZVdXl6Ym40RHFZeQo=";

// An absolute http(s) address split into its parts.
struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  std::string path;        // at least "/"
  std::string text;        // the address as written

  bool operator==(const HttpUrl&) const = default;
};

// Accepts "http://" and "https://" addresses with an optional port and path; no user
// information, query or fragment. Fails with "invalid url `TEXT`: WHY".
Result<HttpUrl> parse_http_url(std::string_view text);

struct BundleConfig {
  std::vector<std::string> icons;              // relative to the configuration folder
  std::vector<std::string> external_binaries;  // found beside the installed executable
  std::optional<std::string> copyright;        // shown by the About item when set
  std::optional<std::string> publisher;        // shown by the About item when set
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  HttpUrl dev_url;            // the front-end development server; the built program never uses it
  std::string frontend_dist;  // relative to the configuration folder; embedded at build time
  // No window is declared (every window is made by code) and no content-security
  // policy is set, neither for release nor for development.
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  BundleConfig bundle;
  // Plugin name -> its settings object; ordered by key. Only "updater" is present.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;  // the number the updater compares with the release feed's
  std::string authors;
  std::string description;
  std::string package_name;  // internal package name
};

// The configuration record and the package information; the same values on every call.
// They fail only when the compiled-in texts are malformed (a build mistake).
Result<AppConfig> build_app_config();
Result<PackageInfo> build_package_info();

}  // namespace vorn
