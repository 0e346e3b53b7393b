/*
 * Turns plain text into the compressed tables that the asset tests look things up in. TableBuilder
 * compresses each file with brotli_encode, keeps path and stream, and hands entries that point to
 * them to AssetTable. A builder must therefore outlive the tables it builds.
 */
#pragma once
// Helpers for building small tables of front-end files in tests.
#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/assets/asset_table.h"

namespace vorn::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The buffer starts at the encoder's upper bound for this input; `size` goes in as the room
// available, comes back as the bytes written, and the buffer is cut to it.
inline std::vector<std::uint8_t> brotli_encode(std::span<const std::uint8_t> input, int quality = 5) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size, out.data())) {
    throw std::runtime_error("brotli encoding failed");
  }
  out.resize(size);
  return out;
}

// Owns the paths and stored bytes that the entries of a hand-made table point to.
class TableBuilder {
 public:
  TableBuilder& file(std::string path, std::string_view content) {
    return stored(std::move(path), brotli_encode(bytes_of(content)));
  }
  // Takes the bytes as they are, so a test can plant a stream that does not decode. The entry
  // refers to the kept copies, not to the arguments, which end with the call.
  TableBuilder& stored(std::string path, std::vector<std::uint8_t> bytes) {
    const std::string& kept_path = paths_.emplace_back(std::move(path));
    const std::vector<std::uint8_t>& kept_bytes = bytes_.emplace_back(std::move(bytes));
    entries_.push_back({kept_path, kept_bytes});
    return *this;
  }
  // Passes a copy of the entry list, so one builder can build several tables.
  AssetTable build(std::vector<std::string> script_hashes = {},
                   std::map<std::string, std::vector<std::string>, std::less<>> document_hashes = {}) const {
    return AssetTable(entries_, std::move(script_hashes), std::move(document_hashes));
  }

 private:
  std::deque<std::string> paths_;  // deques: growing never moves what entries point to
  std::deque<std::vector<std::uint8_t>> bytes_;
  std::vector<AssetEntry> entries_;
};

}  // namespace vorn::testing
