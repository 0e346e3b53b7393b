/*
 * Checks how a file's content type is chosen. One table of cases covers the signature at the start
 * of the body, a second covers the extension of the path, and the last tests cover the two
 * together. Signatures win over extensions, except that an .svg path is not sniffed.
 */
#include "src/assets/content_type.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "tests/unit/assets/asset_test_support.h"

namespace vorn {
namespace {

using testing::bytes_of;

// `body` is a std::string so that it can hold NUL bytes; an empty `type` means that no signature
// is recognised.
struct SniffCase {
  const char* name;
  std::string body;
  std::optional<std::string> type;
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, ShowsTheTypeOfTheSignature) {
  auto sniffed = sniff_content_type(bytes_of(GetParam().body));
  // Both sides become optional strings, so a missing type and a wrong one fail in the same
  // comparison.
  EXPECT_EQ(sniffed ? std::optional<std::string>(*sniffed) : std::nullopt, GetParam().type);
}

using namespace std::string_literals;

// The `s` suffix keeps NUL bytes: without it the "ico" body, which starts with one, would be
// empty. Several cases mark where a signature ends. "RIFF" needs "WEBP" after its size field, and
// "BMW drivers" shows that the letters BM alone are no bitmap. HTML openings match in either
// letter case and after whitespace, but a tag needs a closing character after its name: "<P>"
// matches, while "<html" at the end of the body and "<abbr>" do not.
INSTANTIATE_TEST_SUITE_P(
    ContentType, SniffTest,
    ::testing::Values(
        SniffCase{"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"}, SniffCase{"gif87", "GIF87a\x01\0", "image/gif"},
        SniffCase{"gif89", "GIF89a\x01\0", "image/gif"}, SniffCase{"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"riff_that_is_not_webp", "RIFF\x24\0\0\0WAVEfmt "s, std::nullopt},
        SniffCase{"ico", "\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
        SniffCase{"bmp", "BM\x36\x04\0\0\0\0\0\0\x36\0\0\0\x28\0"s, "image/bmp"},
        SniffCase{"text_starting_with_bm", "BMW drivers, a list of names", std::nullopt},
        SniffCase{"woff", "wOFF\0\1\0\0"s, "font/woff"}, SniffCase{"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
        SniffCase{"ttf", "\0\1\0\0\0\x10\0\x80"s, "font/ttf"}, SniffCase{"otf", "OTTO\0\x0b\0\x80"s, "font/otf"},
        SniffCase{"doctype", "<!DOCTYPE html>\n<html></html>", "text/html"},
        SniffCase{"lower_doctype_after_whitespace", " \r\n\t<!doctype html><p>", "text/html"},
        SniffCase{"html_tag", "<html lang=\"en\">", "text/html"}, SniffCase{"comment", "<!-- a -->", "text/html"},
        SniffCase{"paragraph", "<P>text", "text/html"},
        SniffCase{"tag_prefix_is_not_enough", "<abbr>text</abbr>", std::nullopt},
        SniffCase{"opening_at_the_very_end", "<html", std::nullopt},
        SniffCase{"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        SniffCase{"xml", "<?xml version=\"1.0\"?>", std::nullopt}, SniffCase{"plain_text", "just words", std::nullopt},
        SniffCase{"script", "import{a}from\"./a.js\"", std::nullopt}, SniffCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExtensionCase {
  const char* path;
  const char* type;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.path; }

class ExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTest, GivesTheTypeOfTheExtension) {
  EXPECT_EQ(content_type_for_extension(GetParam().path), GetParam().type);
}

// The extension is what follows the last dot of the last path segment. An extension that is not
// known gives text/html ("a.tar.gz" is judged by "gz"), and so does the empty one of "trailing.".
// No extension at all gives application/octet-stream: the dot in "assets/v1.2/readme" belongs to a
// folder, and the one that opens ".hidden" does not count. A .woff2 path also ends at text/html
// here; its font type comes from the signature.
INSTANTIATE_TEST_SUITE_P(
    ContentType, ExtensionTest,
    ::testing::Values(ExtensionCase{"assets/a.css", "text/css"}, ExtensionCase{"a.less", "text/css"},
                      ExtensionCase{"a.sass", "text/css"}, ExtensionCase{"a.styl", "text/css"},
                      ExtensionCase{"a.csv", "text/csv"}, ExtensionCase{"index.html", "text/html"},
                      ExtensionCase{"favicon.ico", "image/vnd.microsoft.icon"},
                      ExtensionCase{"assets/index-1a2b3c4d.js", "text/javascript"},
                      ExtensionCase{"a.mjs", "text/javascript"}, ExtensionCase{"a.json", "application/json"},
                      ExtensionCase{"a.jsonld", "application/ld+json"}, ExtensionCase{"a.mp4", "video/mp4"},
                      ExtensionCase{"a.bin", "application/octet-stream"}, ExtensionCase{"a.rtf", "application/rtf"},
                      ExtensionCase{"assets/logo.svg", "image/svg+xml"}, ExtensionCase{"a.txt", "text/plain"},
                      ExtensionCase{"assets/font.woff2", "text/html"}, ExtensionCase{"a.tar.gz", "text/html"},
                      ExtensionCase{"trailing.", "text/html"}, ExtensionCase{"index", "application/octet-stream"},
                      ExtensionCase{"assets/v1.2/readme", "application/octet-stream"},
                      ExtensionCase{"assets/.hidden", "application/octet-stream"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "assets/a.css" becomes
      // "assets_a_css". Paths added to the list must still differ after this replacement, since
      // GoogleTest refuses duplicate names.
      std::string name = info.param.path;
      // The cast matters because std::isalnum is undefined for negative char values.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ContentTypeTest, SignatureComesBeforeTheExtension) {
  // An HTML body overrides the .js extension, and the eight PNG signature bytes override .txt;
  // "export{}" has no signature, so there the extension decides.
  EXPECT_EQ(content_type_for("assets/x.js", bytes_of("<!doctype html><p>entry")), "text/html");
  EXPECT_EQ(content_type_for("assets/x.txt", bytes_of(std::string("\x89PNG\r\n\x1a\n", 8))), "image/png");
  EXPECT_EQ(content_type_for("assets/x.js", bytes_of("export{}")), "text/javascript");
}

TEST(ContentTypeTest, AnSvgPathIsNeverSniffed) {
  // An SVG that opens with a comment would otherwise be taken for a document.
  EXPECT_EQ(content_type_for("assets/logo.svg", bytes_of("<!-- logo --><svg/>")), "image/svg+xml");
  // The exemption does not reach .svgz: the same bytes get text/html, as the "comment" case of the
  // sniff table does.
  EXPECT_EQ(content_type_for("assets/logo.svgz", bytes_of("<!-- logo --><svg/>")), "text/html");
}

}  // namespace
}  // namespace vorn
