#pragma once
// The download engine of the local models: fetches the bundles of the model lock from the
// model host with an integrity chain of three links: the SHA-256 of each bundle's checksum
// manifest is pinned in the lock, the manifest pins every file's SHA-256, and no file may
// pass a size cap. Files stream to "<name>.part" while they are hashed, and only a file
// whose digest matched is renamed into place, so the models folder never holds a wrong
// file under a model's name. Files already in place with the right digest are kept.
//
// The engine keeps no state between calls and knows nothing of readiness markers or events.
// It runs on the calling coroutine, one request and one file at a time; folder, hashing and
// rename work runs on the runtime's blocking workers, each received piece is hashed and
// written as it arrives. Cancelling the caller aborts the request under way.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/result.h"
#include "src/core/runtime.h"
#include "src/model_manager/model_lock.h"
#include "src/net/http_client.h"

namespace vorn::model_download {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The most bytes one model file may have (exactly this many is still accepted): bounds the
// disk space a wrong or endless answer can take.
inline constexpr uint64_t kMaxModelFileBytes = 1'073'741'824;
// The largest piece read at a time when a file on disk is hashed.
inline constexpr std::size_t kHashReadBytes = 1'048'576;

struct EngineOptions {
  // The client of every request: no User-Agent, connect time-out 30 s, read time-out (the
  // longest wait for the head and then for each piece) 60 s, no overall time-out; https
  // only (plain http to a loopback host and an extra CA only in builds with test hooks).
  net::ClientConfig client = default_client();
  uint64_t max_file_bytes = kMaxModelFileBytes;

  static net::ClientConfig default_client();
};

// Called once per finished file with the share of files done, (i + 1) / n.
using Progress = std::function<void(double share)>;

// Fetches and verifies every file of `bundles` into `models_folder`/installPath/... from
// "{base}/{folder}/{prefix}/". Every manifest is fetched and verified before the first model
// file is touched. The first failure ends the call with its text ("get manifest {}: {}", "manifest integrity check
// failed for {}: expected {}, got {}", "get {}: HTTP {}", "{} exceeds the {}-byte cap", "integrity check failed for {}:
// expected {}, got {}", ...).
asio::awaitable<Status> fetch_model_bundles(Runtime& runtime, Clock& clock, std::string base_address,
                                            fs::path models_folder,
                                            std::vector<model_manager::LockedModelBundle> bundles, Progress progress,
                                            EngineOptions options = {});

// SHA-256 of the file's content, read in pieces of kHashReadBytes, as lower-case hex.
// "open {}: {}", "read {}: {}". Blocking.
Result<std::string> sha256_file_hex(const fs::path& path);

}  // namespace vorn::model_download
