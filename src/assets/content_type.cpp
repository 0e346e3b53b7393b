/*
 * Chooses the content type of an answer from its leading bytes and, failing that, from the
 * extension of the requested path. content_type_for joins the two and skips the bytes for ".svg"
 * paths. The sniffer runs exact signatures before the looser HTML test, and its empty result is
 * what hands the choice to the extension table.
 */
#include "src/assets/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vorn {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The size test comes first so that the comparison stays inside the body. The cast matters where
// char is signed: '\x89' would be negative and never equal the byte 0x89.
bool starts_with(Bytes body, std::string_view prefix, std::size_t at = 0) {
  return body.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool is_html_whitespace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

// The openings by which a document shows itself as HTML; each must be followed
// by a space or ">" so that "<br" does not match "<brush" and "<a" not "<abbr".
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
    "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};

bool looks_like_html(Bytes body) {
  std::size_t start = 0;
  while (start < body.size() && is_html_whitespace(body[start])) ++start;
  for (std::string_view opening : kHtmlOpenings) {
    std::size_t end = start + opening.size();
    // A byte must follow the opening, so a body that ends right after "<p" does not match.
    if (body.size() <= end) continue;
    bool same = true;
    for (std::size_t i = 0; i < opening.size() && same; ++i) {
      // Only the body's byte is lowered, so the entries of kHtmlOpenings must be in lower case.
      same = std::tolower(body[start + i]) == opening[i];
    }
    if (same && (body[end] == ' ' || body[end] == '>')) return true;
  }
  return false;
}

// "BM" alone is too weak (text can start with it); the four reserved header
// bytes after the file size are zero in every bitmap and never in text.
bool looks_like_bmp(Bytes body) {
  // The size test also keeps the iterators up to offset 10 within the body.
  return body.size() >= 14 && starts_with(body, "BM") &&
         std::all_of(body.begin() + 6, body.begin() + 10, [](std::uint8_t b) { return b == 0; });
}

constexpr std::string_view kPng{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kJpeg{"\xff\xd8\xff", 3};
// The explicit length is needed: built from the bare literal, the view would end at the first zero
// byte, and an empty signature matches every body.
constexpr std::string_view kIco{"\0\0\1\0", 4};
constexpr std::string_view kTrueType{"\0\1\0\0\0", 5};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSignatures = {{
    {kPng, "image/png"},
    {kJpeg, "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {kIco, "image/vnd.microsoft.icon"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"OTTO", "font/otf"},
}};

// Keys are compared byte for byte and carry no dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kExtensions = {{
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
}};

// The extension of the last segment; a leading "." (".hidden") starts no extension.
std::optional<std::string_view> extension_of(std::string_view path) {
  // Without a "/", rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  // "/assets/app.min.js" gives "app.min.js" and then "js".
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A trailing dot still counts: "name." has an empty extension, which the table does not know, so
  // it ends as "text/html".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string_view> sniff_content_type(Bytes body) {
  for (const auto& [signature, type] : kSignatures) {
    if (starts_with(body, signature)) return type;
  }
  // Bytes 4 to 7 hold a size that varies, so this needs two tests and cannot be a row of
  // kSignatures.
  if (starts_with(body, "RIFF") && starts_with(body, "WEBP", 8)) return "image/webp";
  if (starts_with(body, kTrueType)) return "font/ttf";
  if (looks_like_bmp(body)) return "image/bmp";
  if (looks_like_html(body)) return "text/html";
  return std::nullopt;
}

std::string_view content_type_for_extension(std::string_view path) {
  std::optional<std::string_view> extension = extension_of(path);
  if (!extension) return "application/octet-stream";
  for (const auto& [known, type] : kExtensions) {
    if (known == *extension) return type;
  }
  // A dot in a page address lands here too: "/v1.2" has the extension "2".
  return "text/html";
}

std::string_view content_type_for(std::string_view request_path, Bytes body) {
  // An SVG that starts with "<!-- " would otherwise be sniffed as "text/html".
  if (!request_path.ends_with(".svg")) {
    if (auto sniffed = sniff_content_type(body)) return *sniffed;
  }
  return content_type_for_extension(request_path);
}

}  // namespace vorn
