#pragma once
// The self-update facility: the release feed, the package download and its signature check.
//
// The feed is one JSON document at the configured address:
//
//   {"version": "0.19.0", "notes": "Markdown", "pub_date": "2026-12-01T09:00:00Z",
//    "mandatory": false,
//    "platforms": {"linux-x86_64": {"url": "https://…/vorn-0.19.0-linux-x86_64.tar",
//                                   "signature": "<Base64 of the .minisig file's text>"}}}
//
// A release is offered when its `version` (a semantic version) ranks above the running one;
// the package is then the entry of this machine's platform key. The package is downloaded
// into memory (capped, with a stall limit on the injected clock), handed on chunk by chunk to
// a progress callback, and verified against the configured minisign key before anyone sees
// its bytes. Nothing of it reaches the disk here.
//
// Threads: an Updater is a small value; its operations are coroutines on any executor. The
// clock must outlive them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/app_config.h"
#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/net/http_client.h"

namespace vorn::update_manager {

namespace asio = boost::asio;

// The platform key of this build in the feed's `platforms`, e.g. "linux-x86_64".
std::string_view platform_key();

// Longest feed document read.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
// The whole feed request, from the request to its last byte: a check holds the check lock
// while it waits, so a feed that trickles must not hold it for ever. The package download
// has no such deadline: it goes on as long as bytes keep coming.
inline constexpr auto kFeedDeadline = std::chrono::seconds(120);
// Largest package accepted: the build folder as a tar archive is well below this.
inline constexpr uint64_t kMaxPackageBytes = 512ull << 20;

struct UpdaterSettings {
  std::string feed_url;
  std::string public_key;       // Base64 of the minisign public-key file
  std::string current_version;  // the running version, as a semantic version
  std::string platform;         // the feed's platform key
  net::ClientConfig client;
  Clock::Duration feed_deadline = kFeedDeadline;
};

// The updater entry of the application configuration (its `endpoints` and `pubkey`), with
// VORN_TEST_UPDATE_FEED / VORN_TEST_UPDATE_PUBKEY in their place in builds with test hooks.
Result<UpdaterSettings> updater_settings(const AppConfig& config);

struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package of this platform
  std::string signature;  // Base64 of its .minisig text
  json::Value document;   // the whole feed document
};

// Judges a feed document: nothing newer (nullopt), or the record of the newer release.
Result<std::optional<UpdateRecord>> read_feed(std::string_view text, const UpdaterSettings& settings);

// Per received chunk: its length and the content length of the answer (none without one).
using ChunkProgress = std::function<void(std::size_t chunk, std::optional<uint64_t> content_length)>;

// The Content-Length value as an unsigned 64-bit decimal (a leading '+' allowed, visible
// ASCII only); none otherwise.
std::optional<uint64_t> parse_content_length(std::string_view value);

class Updater {
 public:
  // Fails when the settings cannot make an updater (a feed address that is not https, or
  // http to a non-loopback host; a key that does not decode).
  static Result<Updater> create(UpdaterSettings settings, Clock& clock);

  // Asks the feed: nothing newer, the newer release, or the failure ("release feed {url}
  // returned {status}", the client's transfer text, the feed's reading error).
  asio::awaitable<Result<std::optional<UpdateRecord>>> check() const;

  // Downloads the record's package and verifies its signature; the verified bytes. Fails
  // with "`Download request failed with status: {status}`", the client's text, the size
  // limit, or the verifier's text.
  asio::awaitable<Result<std::string>> download(const UpdateRecord& record, const ChunkProgress& progress) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, Clock& clock) : settings_(std::move(settings)), clock_(&clock) {}

  UpdaterSettings settings_;
  Clock* clock_;
};

}  // namespace vorn::update_manager
