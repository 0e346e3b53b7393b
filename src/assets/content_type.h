#pragma once
// Content types of the answers to page requests.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn {

// The type that the content's leading bytes show: HTML documents, PNG, JPEG,
// GIF, WebP, ICO and BMP pictures, WOFF, WOFF2, TrueType and OpenType fonts.
// Nothing for anything else, plain text included.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> body);

// The type of `path`'s extension (the text after the last "." of its last
// segment): the known ones, "text/html" for any other extension and
// "application/octet-stream" for a path without one.
std::string_view content_type_for_extension(std::string_view path);

// The answer's type: the sniffed one unless `request_path` ends in ".svg" (an
// SVG picture is text the sniffer must not take for a document), otherwise the
// type of the requested path's extension.
std::string_view content_type_for(std::string_view request_path, std::span<const std::uint8_t> body);

}  // namespace vorn
