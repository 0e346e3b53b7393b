/*
 * Fetches the files of the locked model bundles in two phases joined by one plan.
 * fetch_model_bundles has plan_bundle turn each verified manifest into PlannedDownload entries,
 * then walks the plan in order: content that already matches is kept, the rest is streamed through
 * a PartFile and moved into place. Failures travel up as Status or Result text and the first one
 * ends the run. Files finished before it stay, so a later run can hash and keep them.
 */
#include "src/model_manager/download/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/test_hooks.h"
#include "src/core/text.h"
#include "src/model_manager/download/checksum.h"
#include "src/model_manager/download/part_file.h"

namespace vorn::model_download {

namespace {

using model_manager::LockedModelBundle;

// One file to check or fetch. Its digest comes from a manifest that matched the lock, so phase two
// needs no further look at the manifest.
struct PlannedDownload {
  std::string address;
  fs::path destination;
  std::string digest;
};

std::string bundle_base(const std::string& base, const LockedModelBundle& bundle) {
  return fmt::format("{}/{}/{}", base, bundle.folder, bundle.prefix);
}

constexpr size_t kMaxManifestBytes = 1 << 20;

// Phase one for one bundle: its manifest, verified against the lock, and its planned files.
asio::awaitable<Status> plan_bundle(const net::HttpClient& client, const std::string& base, const fs::path& models,
                                    const LockedModelBundle& bundle, std::vector<PlannedDownload>& plan) {
  std::string base_b = bundle_base(base, bundle);
  // A named request: g++ 12 mishandles aggregate temporaries inside co_await expressions.
  net::Request request;
  request.url = base_b + "/SHA256SUMS";
  // A checksum manifest names a few files; a larger answer is refused before it can
  // fill memory. The handlers are named variables: g++ 12 mishandles lambdas written
  // inside co_await expressions.
  bool head_arrived = false;
  std::string body;
  net::HeadHandler on_head = [&head_arrived](const net::ResponseHead& head) -> Result<net::AfterHead> {
    head_arrived = true;
    return head.status >= 200 && head.status <= 299 ? net::AfterHead::kReadBody : net::AfterHead::kStop;
  };
  net::BodyHandler on_body = [&body](std::string_view piece) -> Status {
    // The sum is tested before the append, so the body never grows past the limit: with 1,048,570
    // bytes held, a piece of 6 is accepted and a piece of 7 fails.
    if (body.size() + piece.size() > kMaxManifestBytes)
      return fail(fmt::format("the manifest exceeds {} bytes", kMaxManifestBytes));
    body.append(piece);
    return ok();
  };
  auto head = co_await client.stream(std::move(request), on_head, on_body);
  if (!head) {
    co_return fail(fmt::format("{} manifest {}: {}", head_arrived ? "read" : "get", bundle.folder, head.error()));
  }
  unsigned status = head->status;
  if (status < 200 || status > 299) {
    co_return fail(fmt::format("get manifest {}: HTTP {}", bundle.folder, status_text(status)));
  }
  // The digest is compared before the body is parsed, so the parser below sees only bytes that
  // match the lock.
  std::string digest = sha256_hex(body);
  if (!digests_match(digest, bundle.manifest_sha256)) {
    co_return fail(fmt::format("manifest integrity check failed for {}: expected {}, got {}", bundle.folder,
                               bundle.manifest_sha256, digest));
  }
  if (!is_valid_utf8(body)) co_return fail(fmt::format("manifest {} is not UTF-8", bundle.folder));
  auto entries = parse_checksum_manifest(body);
  if (!entries) co_return fail(fmt::format("manifest {}: {}", bundle.folder, entries.error()));
  auto selected = select_required_files(*entries, bundle.files);
  if (!selected) co_return fail(fmt::format("manifest {}: {}", bundle.folder, selected.error()));
  for (const auto& entry : *selected) {
    fs::path rel = *safe_relative_path(entry.path);  // every selected path has passed it
    // The address and the destination share only the manifest's path: entry "a/b.onnx" of a bundle
    // with install path "x/v1" lands in models/x/v1/a/b.onnx, whatever the bundle's folder on the
    // host is.
    plan.push_back({fmt::format("{}/{}", base_b, entry.path), models / bundle.install_path / rel, entry.digest});
  }
  co_return ok();
}

// Whether the destination already holds the planned content; a wrong or unreadable file
// is removed so it is fetched again.
bool already_in_place(const PlannedDownload& p) {
  std::error_code ec;
  // A check that itself fails counts as absent and leaves the path alone; a finished download then
  // renames over it.
  if (!fs::exists(p.destination, ec) || ec) return false;
  auto digest = sha256_file_hex(p.destination);
  if (digest && digests_match(*digest, p.digest)) return true;
  fs::remove(p.destination, ec);
  return false;
}

// One file from the host into its ".part" file, hashed as it streams.
asio::awaitable<Status> download(const net::HttpClient& client, const PlannedDownload& p, PartFile& part) {
  bool answered = false;
  unsigned status = 0;
  auto on_head = [&](const net::ResponseHead& head) -> Result<net::AfterHead> {
    answered = true;
    status = head.status;
    if (status < 200 || status > 299) return net::AfterHead::kStop;
    // The part file is created only after a 2xx head, so an error answer neither makes a file nor
    // empties one left from earlier.
    if (auto created = part.create(); !created) return fail(created.error());
    return net::AfterHead::kReadBody;
  };
  auto on_body = [&](std::string_view piece) { return part.take(piece); };
  net::Request request;
  request.url = p.address;
  auto streamed = co_await client.stream(std::move(request), on_head, on_body);
  // The order picks the most telling text. Without a head only the transport error exists; a
  // refused status comes next, because then no part file was created; a local create, cap or write
  // failure goes before the stream error that it may have caused.
  if (!answered) co_return fail(fmt::format("get {}: {}", p.address, streamed ? "no response" : streamed.error()));
  if (status < 200 || status > 299) co_return fail(fmt::format("get {}: HTTP {}", p.address, status_text(status)));
  if (part.failure()) co_return fail(*part.failure());
  if (!streamed) co_return fail(fmt::format("read {}: {}", p.address, streamed.error()));
  co_return ok();
}

}  // namespace

// Runs whenever an EngineOptions is built without its own client, so the test hooks are consulted
// at that moment and not once per process.
net::ClientConfig EngineOptions::default_client() {
  net::ClientConfig config;
  config.user_agent = "";
  config.connect_timeout = std::chrono::seconds(30);
  config.stall_timeout = std::chrono::seconds(60);
  config.allow_loopback_http = test_hooks_enabled();
  config.extra_ca_file = test_hook(kTestCaFile);
  return config;
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), errno_message(errno)));
  Sha256 hash;
  std::vector<char> buffer(kHashReadBytes);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path.string(), errno_message(err)));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed, as the last read is usually short: 2,500,000 bytes
    // can arrive as 1,048,576, 1,048,576 and 402,848, then 0 ends the loop.
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish_hex();
}

asio::awaitable<Status> fetch_model_bundles(Runtime& runtime, Clock& clock, std::string base_address,
                                            fs::path models_folder, std::vector<LockedModelBundle> bundles,
                                            Progress progress, EngineOptions options) {
  net::HttpClient client(options.client, clock);

  // Phase one: every manifest verified before any model file is touched.
  std::vector<PlannedDownload> plan;
  for (const auto& bundle : bundles) {
    if (auto planned = co_await plan_bundle(client, base_address, models_folder, bundle, plan); !planned) {
      co_return planned;
    }
  }

  // Phase two: the files, in plan order.
  const double n = static_cast<double>(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedDownload& p = plan[i];
    // The share counts this file as done: four files report 0.25, 0.5, 0.75 and 1. With an empty
    // plan the loop never runs, so nothing is divided by zero.
    const double share = std::clamp((static_cast<double>(i) + 1) / n, 0.0, 1.0);
    // The lambda may refer to locals because the coroutine waits here until it has run. A folder
    // error is a failed Result, while false merely means that the file must be fetched.
    auto ready = co_await runtime.blocking([&]() -> Result<bool> {
      std::error_code ec;
      fs::path folder = p.destination.parent_path();
      fs::create_directories(folder, ec);
      if (ec) return fail(fmt::format("create dir {}: {}", folder.string(), error_message(ec)));
      return already_in_place(p);
    });
    if (!ready) co_return fail(ready.error());
    if (!*ready) {
      PartFile part(part_path(p.destination), p.destination, options.max_file_bytes);
      if (auto fetched = co_await download(client, p, part); !fetched) co_return fetched;
      auto placed = co_await runtime.blocking([&] { return part.finish(p.digest); });
      if (!placed) co_return placed;
    }
    // Reached for kept files as well as fetched ones, so a run with nothing to download still
    // reports up to 1.
    if (progress) progress(share);
  }
  co_return ok();
}

}  // namespace vorn::model_download
