#pragma once
// A release host on 127.0.0.1 for the update tests: serves the release feed document at
// "/desktop/latest.json" and each release's package at "/packages/{name}", and signs
// packages with a minisign key pair made by the real `minisign` tool in a temporary folder.
//
// Threads: like FakeService; the host stops with its destruction.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/result.h"
#include "tests/fakes/fake_service.h"

namespace vorn::fakes {

// Base64 (standard alphabet, padded, no line breaks).
std::string base64(std::string_view bytes);

// A minisign key pair (no password) in `folder`.
class MinisignKeys {
 public:
  static Result<MinisignKeys> generate(const std::filesystem::path& folder);

  // Base64 of the public-key file's text (the form the program's configuration holds).
  std::string public_key_base64() const;
  // Signs `data` with the tool (prehashed by default, the legacy form with `legacy`) and
  // answers Base64 of the .minisig file's text.
  Result<std::string> sign(const std::string& data, bool legacy = false,
                           const std::string& trusted_comment = "vorn release") const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string public_file_;
};

// Makes a tar archive with the real `tar` tool of the folder's content (entries relative
// to it, "./" first).
Result<std::string> tar_folder(const std::filesystem::path& folder);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  nlohmann::json mandatory;  // written at the top level unless null
  std::string package;       // the package bytes
  std::string signature;     // Base64 of the .minisig text
  std::string platform = "linux-x86_64";
  // How the package is sent: with a Content-Length or chunked (none).
  bool content_length = true;
  // Sent in this many pieces.
  std::size_t pieces = 4;
};

class ReleaseHost {
 public:
  static Result<std::unique_ptr<ReleaseHost>> start();

  // "{base}/desktop/latest.json"
  std::string feed_url() const;
  // Serves the feed document for `release` and its package.
  void publish(const Release& release);
  // Serves this exact feed text (and answer).
  void serve_feed(FakeResponse response);
  // Answers the package route of `release` with `response`.
  void serve_package(const Release& release, FakeResponse response);
  std::string package_url(const Release& release) const;

  FakeService& service() { return *service_; }

 private:
  std::unique_ptr<FakeService> service_;
};

// The feed document of `release` as the host serves it.
std::string feed_document(const Release& release, const std::string& package_url);

}  // namespace vorn::fakes
