#pragma once
// Internal to the download engine: the ".part" file of one model file while its body
// streams in, with its byte count, cap and running SHA-256, and its move into place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/result.h"
#include "src/core/text.h"

namespace vorn::model_download {

class PartFile {
 public:
  PartFile(std::filesystem::path part, std::filesystem::path destination, uint64_t cap)
      : part_(std::move(part)), destination_(std::move(destination)), cap_(cap) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates the file for writing, emptying one already there. "create {}: {}".
  Status create();
  // Counts, hashes and writes one received piece. Past the cap the file is deleted and
  // nothing of the piece is hashed or written: "{} exceeds the {}-byte cap". "write {}: {}".
  Status take(std::string_view piece);
  // The first failure of create() or take(), if any.
  const std::optional<std::string>& failure() const { return failure_; }

  // After the whole body: closes the file ("flush {}: {}"), checks the digest (on a mismatch
  // the file is deleted: "integrity check failed for {}: expected {}, got {}") and renames it
  // over the destination ("finalize {}: {}"). Blocking.
  Status finish(std::string_view expected_digest);

 private:
  Status failed(std::string message);

  std::filesystem::path part_;
  std::filesystem::path destination_;
  uint64_t cap_;
  int fd_ = -1;
  uint64_t count_ = 0;
  Sha256 hash_;
  std::optional<std::string> failure_;
};

}  // namespace vorn::model_download
