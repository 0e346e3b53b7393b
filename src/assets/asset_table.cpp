/*
 * Keeps the stored files as a path-sorted array of views and decodes one on each lookup.
 * table_from_generated wraps the generated arrays, the constructor sorts them and drops
 * duplicates, and find searches that order and passes the stream to brotli_decode. The order is
 * set once, and the binary search depends on it.
 */
#include "src/assets/asset_table.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "src/assets/generated_assets.h"

namespace vorn {

namespace {

bool path_less(const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }

// First guess at the decoded size; the buffer grows when the file is larger.
constexpr std::size_t kExpansionGuess = 4;
// Smallest step the output buffer grows by, so tiny files do not regrow often.
constexpr std::size_t kMinGrowth = 4096;

}  // namespace

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> document_hashes)
    : entries_(std::move(entries)),
      script_hashes_(std::move(script_hashes)),
      document_hashes_(std::move(document_hashes)) {
  // The sort must be stable: equal paths stay in listing order and unique keeps the first of each
  // run, so the first listed entry wins.
  std::stable_sort(entries_.begin(), entries_.end(), path_less);
  auto same_path = [](const AssetEntry& a, const AssetEntry& b) { return a.path == b.path; };
  entries_.erase(std::unique(entries_.begin(), entries_.end(), same_path), entries_.end());
}

std::optional<std::vector<std::uint8_t>> AssetTable::find(std::string_view path) const {
  // The probe needs no stream, since path_less reads only the path. lower_bound may stop at the
  // next larger path, hence the equality check.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), AssetEntry{path, {}}, path_less);
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return brotli_decode(it->compressed);
}

std::vector<std::string> AssetTable::script_hashes_for(std::string_view html_path) const {
  std::vector<std::string> hashes = script_hashes_;
  if (auto own = document_hashes_.find(html_path); own != document_hashes_.end()) {
    hashes.insert(hashes.end(), own->second.begin(), own->second.end());
  }
  return hashes;
}

AssetTable table_from_generated(const GeneratedAssets& data) {
  std::vector<AssetEntry> entries;
  entries.reserve(data.file_count);
  for (const GeneratedFile& file : std::span(data.files, data.file_count)) {
    entries.push_back({file.path, {file.bytes, file.size}});
  }
  std::vector<std::string> hashes(data.script_hashes, data.script_hashes + data.script_hash_count);
  // No per-document hashes are passed, so script_hashes_for gives the shared list for every path.
  return AssetTable(std::move(entries), std::move(hashes));
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // A 500-byte stream starts with 4096 bytes, a 10,000-byte one with 40,000.
  std::vector<std::uint8_t> out(std::max(stream.size() * kExpansionGuess, kMinGrowth));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  // The decoder advances next_in and available_in itself, so each round resumes where the last
  // stopped. The output pointer is recomputed because resize may move the buffer.
  for (;;) {
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() + std::max(out.size(), kMinGrowth));
      continue;
    }
    // Anything after the end of the stream means the stored bytes are not what
    // the build wrote, so they count as not decompressing.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(written);
    return out;
  }
}

}  // namespace vorn
