#pragma once
// The front-end files that the program carries inside itself: every file of the
// built front end, each stored as one Brotli stream, keyed by its path.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One stored file. Neither member owns its bytes: the embedded table points into
// static storage; a table built by hand must keep the bytes alive as long as it.
struct AssetEntry {
  // "/index.html" or "/assets/<name>": "/" separators and one leading "/".
  std::string_view path;
  // One complete Brotli stream of the whole file.
  std::span<const std::uint8_t> compressed;
};

// Read-only after construction; every member may be called from any thread at
// the same time (each `find` decodes into a buffer of its own).
class AssetTable {
 public:
  // `script_hashes` are the "'sha256-<base64>'" texts of every script file, in
  // the order they are listed; `document_hashes` maps an HTML document's path to
  // hashes of its own inline scripts. A path listed twice keeps its first entry.
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> document_hashes = {});

  // Decoded bytes of the file stored exactly under `path`, decompressed afresh on
  // every call (no decoded copy is kept). Nothing when the path is not stored or
  // its bytes are not one valid Brotli stream.
  std::optional<std::vector<std::uint8_t>> find(std::string_view path) const;

  // Every entry with its stored bytes, ordered by path (byte order).
  std::span<const AssetEntry> entries() const { return entries_; }

  // The hashes that apply to the HTML document at `html_path`: every script
  // hash followed by the document's own ones.
  std::vector<std::string> script_hashes_for(std::string_view html_path) const;

 private:
  std::vector<AssetEntry> entries_;  // sorted by path, unique
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> document_hashes_;
};

struct GeneratedAssets;  // src/assets/generated_assets.h

// The table over data that vorn-embed-assets generated; points into it, copies
// no stored bytes.
AssetTable table_from_generated(const GeneratedAssets& data);

// Decodes one complete Brotli stream; nothing when the bytes are not exactly one
// valid stream (truncated, corrupt, or followed by more bytes).
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace vorn
