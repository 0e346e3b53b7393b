#pragma once
// Answers a page's request for a file of the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/assets/asset_table.h"

namespace vorn {

struct ServedAsset {
  std::vector<std::uint8_t> body;  // decoded bytes; an HTML body is UTF-8 text
  std::string content_type;        // e.g. "text/html", "text/javascript", "font/woff2"
};

// `request_path` is the path of the requested address, without query or
// fragment, still percent-encoded ("/", "/assets/index-1a2b3c4d.js"). A path
// that names no stored file falls back to "<path>.html", "<path>/index.html"
// and last to the entry document "/index.html", so unknown paths get the entry
// document. Nothing only when even the entry document is missing or corrupt.
// Any thread; decodes afresh on every call.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace vorn
