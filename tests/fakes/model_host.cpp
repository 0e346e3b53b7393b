/*
 * Serves made-up model bundles over the fake HTTP service, along with the checksums and lock text
 * that describe them. File contents are derived from folder and file name, so the manifest, its
 * hash in the lock entry and the served bytes agree as long as the same bundle is used for each.
 * Starting a host only opens the service; bundles must then be served one by one, and the lock
 * text is built separately because it contains the port of the running service.
 */
#include "tests/fakes/model_host.h"

#include <unistd.h>

#include <fstream>

#include "src/core/text.h"
#include "tests/fakes/test_pki.h"

namespace vorn::fakes {

namespace {

HostedBundle bundle_of(std::string id, std::string folder, std::string prefix, std::string install,
                       const std::vector<std::string>& names, std::size_t bytes) {
  HostedBundle bundle{std::move(id), std::move(folder), std::move(prefix), std::move(install), {}};
  // Reads bundle.folder because the folder parameter has been moved from. The folder in the seed
  // gives files of the same name in different bundles different contents.
  for (const auto& name : names) bundle.files.push_back({name, model_bytes(bundle.folder + "/" + name, bytes)});
  return bundle;
}

// Adds quotes without escaping, so the text must not contain quotes, backslashes or control
// characters.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string model_bytes(const std::string& seed, std::size_t bytes) {
  std::string unit = "model " + seed + " ";
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += unit;
  // Cuts the last repeat to the exact size: seed "a" with 10 bytes repeats the 8-character unit
  // twice and keeps "model a mo". Zero bytes give an empty string.
  out.resize(bytes);
  return out;
}

std::string HostedBundle::manifest() const {
  std::string text;
  // One line per file in the layout of sha256sum: hash, two spaces, path. The order of the files
  // is part of the text and so changes the manifest's own hash.
  for (const auto& file : files) text += sha256_hex(file.content) + "  " + file.path + "\n";
  return text;
}

// The manifest hash is computed on each call, so an entry made before a file was changed no longer
// matches the bundle.
std::string HostedBundle::lock_entry() const {
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : ", ") + quoted(file.path);
  return "{\"id\": " + quoted(id) + ", \"folder\": " + quoted(folder) + ", \"prefix\": " + quoted(prefix) +
         ", \"installPath\": " + quoted(install_path) + ", \"manifestSha256\": " + quoted(sha256_hex(manifest())) +
         ", \"files\": [" + names + "]}";
}

std::vector<HostedBundle> lock_speech_bundles(std::size_t bytes) {
  return {bundle_of("parakeet", "windows/parakeet-tdt-0.6b-v3", "v1", "windows/parakeet-tdt-0.6b-v3/v1",
                    {"decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}, bytes),
          bundle_of("diarization", "windows/speaker-diarization", "v1", "windows/speaker-diarization/v1",
                    {"3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
                     "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx"},
                    bytes)};
}

std::vector<HostedBundle> lock_notes_bundles(std::size_t bytes) {
  return {bundle_of("gemma", "windows/gemma-3-1b-it-qat-4bit", "v3", "llm/gemma-3-1b-it-qat-4bit",
                    {"gemma-3-1b-it-qat-Q4_0.gguf"}, bytes)};
}

Result<std::unique_ptr<ModelHost>> ModelHost::start(bool https) {
  std::unique_ptr<ModelHost> host(new ModelHost());
  FakeService::Options options;
  if (https) {
    auto pki = make_test_pki("vorn model host CA");
    if (!pki) return fail(pki.error());
    options.tls = pki->server;
    // The process id and a random part keep hosts that run side by side from overwriting each
    // other's certificate file.
    host->ca_file_ = (std::filesystem::temp_directory_path() /
                      ("vorn-model-host-ca-" + std::to_string(::getpid()) + "-" + random_hex(4) + ".pem"))
                         .string();
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before a client is pointed at it.
    std::ofstream(host->ca_file_) << pki->ca_certificate_pem;
  }
  auto service = FakeService::start(options);
  // Returning here destroys the host, whose destructor removes the certificate file already
  // written.
  if (!service) return fail(service.error());
  host->service_ = std::move(*service);
  return host;
}

ModelHost::~ModelHost() {
  // The service is null when start() failed before storing it.
  if (service_) service_->stop();
  if (!ca_file_.empty()) std::filesystem::remove(ca_file_);
}

std::string ModelHost::cdn_base() const { return service_->base_url() + "/models"; }

std::string ModelHost::route_of(const HostedBundle& bundle, const std::string& path) {
  // For example "/models/windows/speaker-diarization/v1/SHA256SUMS". The install path plays no
  // part in the address.
  return "/models/" + bundle.folder + "/" + bundle.prefix + "/" + path;
}

void ModelHost::serve(const HostedBundle& bundle) {
  serve_path(bundle, "SHA256SUMS", FakeResponse::text(200, "text/plain", bundle.manifest()));
  for (const auto& file : bundle.files) {
    serve_path(bundle, file.path, FakeResponse::text(200, "application/octet-stream", file.content));
  }
}

void ModelHost::serve_path(const HostedBundle& bundle, const std::string& path, FakeResponse response) {
  // A later call for the same path replaces the route, so a test can serve a whole bundle and then
  // swap one file for an error or a hang. Serving the bundle again undoes that.
  service_->on("GET", route_of(bundle, path), std::move(response));
}

std::string ModelHost::lock_json(const std::vector<HostedBundle>& speech,
                                 const std::vector<HostedBundle>& notes) const {
  auto list = [](const std::vector<HostedBundle>& bundles) {
    std::string text;
    // The separator goes before every entry but the first; an empty list still yields a valid JSON
    // array.
    for (const auto& b : bundles) text += (text.empty() ? "" : ",\n    ") + b.lock_entry();
    return "[\n    " + text + "\n  ]";
  };
  return "{\n  \"schemaVersion\": 1,\n  \"cdnBase\": " + quoted(cdn_base()) + ",\n  \"speech\": " + list(speech) +
         ",\n  \"notes\": " + list(notes) + "\n}\n";
}

std::size_t ModelHost::requests_ending(const std::string& suffix) const {
  std::size_t count = 0;
  // Compares the path without its query. Requests that got a 404 count as well, because the
  // service records before it looks for a route.
  for (const auto& request : service_->requests()) count += request.path.ends_with(suffix) ? 1 : 0;
  return count;
}

}  // namespace vorn::fakes
