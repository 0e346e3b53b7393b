#pragma once
// A model host on 127.0.0.1 for the model downloads' tests: serves generated model bundles
// as the real host lays them out ("{cdnBase}/{folder}/{prefix}/SHA256SUMS" and each file
// below it) over https (a CA made at start, written to a file to trust) or plain http, and
// writes the model lock that pins their manifests. Any route can be replaced by a fault
// (404, a cut, wrong bytes, an endless body) through the FakeService underneath.
//
// Threads: like FakeService; the host stops with its destruction.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/core/result.h"
#include "tests/fakes/fake_service.h"

namespace vorn::fakes {

struct HostedFile {
  std::string path;  // relative to the bundle's base, as the manifest writes it
  std::string content;
};

struct HostedBundle {
  std::string id;
  std::string folder;
  std::string prefix;
  std::string install_path;
  std::vector<HostedFile> files;

  // "SHA256SUMS": "<sha256>  <path>\n" per file.
  std::string manifest() const;
  // The lock's entry for the bundle ("files" names every hosted file).
  std::string lock_entry() const;
};

// The speech and notes bundles of the program's lock (same folders, prefixes, install
// paths and file names), each file `bytes` long with content generated from its name.
std::vector<HostedBundle> lock_speech_bundles(std::size_t bytes = 4096);
std::vector<HostedBundle> lock_notes_bundles(std::size_t bytes = 4096);

// Generated content of a model file.
std::string model_bytes(const std::string& seed, std::size_t bytes);

class ModelHost {
 public:
  // https with a fresh CA when `https`; its PEM is written to ca_file().
  static Result<std::unique_ptr<ModelHost>> start(bool https = true);
  ~ModelHost();

  // "{base}/models"
  std::string cdn_base() const;
  // The CA to trust (empty for plain http).
  const std::string& ca_file() const { return ca_file_; }

  // Routes the bundle's manifest and files (replacing earlier routes of the same paths).
  void serve(const HostedBundle& bundle);
  // Routes one path of a bundle ("SHA256SUMS" or a file's path) to another answer.
  void serve_path(const HostedBundle& bundle, const std::string& path, FakeResponse response);
  // "/models/{folder}/{prefix}/{path}"
  static std::string route_of(const HostedBundle& bundle, const std::string& path);

  // The lock document of these bundles, pinning the digests of their manifest().
  std::string lock_json(const std::vector<HostedBundle>& speech, const std::vector<HostedBundle>& notes) const;

  FakeService& service() { return *service_; }
  // Requests whose path ends with `suffix`.
  std::size_t requests_ending(const std::string& suffix) const;

 private:
  ModelHost() = default;
  std::unique_ptr<FakeService> service_;
  std::string ca_file_;
};

}  // namespace vorn::fakes
