/*
 * Sends request paths through serve_asset and checks the body and content type that come back. The
 * parameterised cases share one table, site(), in which bodies differ from file to file, so the
 * body tells which file answered. The failure tests build tables of their own, without a usable
 * "/index.html", to show when there is no answer at all.
 */
#include "src/assets/serve_asset.h"

#include <gtest/gtest.h>

#include "tests/unit/assets/asset_test_support.h"

namespace vorn {
namespace {

using testing::bytes_of;
using testing::TableBuilder;
using testing::text_of;

constexpr const char* kEntry = "<!doctype html><html><body>entry</body></html>";

// One table for every request case: each file's body names the file.
const AssetTable& site() {
  // Static because the table's entries point into it. It is constructed before the table and so
  // destroyed after it.
  static TableBuilder builder;
  // The lambda runs once, on the first call, and needs no capture because `builder` is static.
  static const AssetTable table = [] {
    builder.file("/index.html", kEntry)
        .file("/assets/app-1a2b3c4d.js", "app script")
        .file("/assets/with space-1a2b3c4d.txt", "with space")
        .file("/assets/100%-1a2b3c4d.txt", "percent sign")
        .file("/assets/bad%zz.txt", "not an escape")
        .file("/assets/logo-1a2b3c4d.svg", "<!-- logo --><svg/>")
        .file("/about.html", "<!doctype html><p>about</p>")
        .file("/docs/index.html", "<!doctype html><p>docs</p>")
        .file("/readme.txt.html", "readme words")
        .file("/notes.html", "notes words")
        .stored("/broken", bytes_of("not a brotli stream"))
        .file("/broken.html", "<!doctype html><p>broken fallback</p>");
    return builder.build();
  }();
  return table;
}

// `name` becomes the test's name and `request` is what a failure prints; `body` identifies the
// file that should answer.
struct RequestCase {
  const char* name;
  const char* request;
  std::string body;
  const char* type;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.request; }

class ServeAssetTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ServeAssetTest, AnswersWithTheFileAndType) {
  auto served = serve_asset(site(), GetParam().request);
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(served->body), GetParam().body);
  EXPECT_EQ(served->content_type, GetParam().type);
}

// The path is percent-decoded once: "100%25" finds "100%", while "%zz" is no escape and stays. A
// trailing slash is dropped and a missing leading one supplied. If the exact path has no usable
// file, the path with ".html" and the "/index.html" inside it can answer, and at last the entry
// document: "/docs/" becomes "/docs" and gets "/docs/index.html", but "/assets/x" gets the entry.
// The extension that counts is the requested one: "/readme.txt" is answered from
// "/readme.txt.html" as text/plain, and "/notes" from "/notes.html" as application/octet-stream,
// since neither body has a signature.
INSTANTIATE_TEST_SUITE_P(
    ServeAsset, ServeAssetTest,
    ::testing::Values(
        RequestCase{"root", "/", kEntry, "text/html"}, RequestCase{"empty", "", kEntry, "text/html"},
        RequestCase{"entry_by_name", "/index.html", kEntry, "text/html"},
        RequestCase{"entry_through_html_fallback", "/index", kEntry, "text/html"},
        RequestCase{"script", "/assets/app-1a2b3c4d.js", "app script", "text/javascript"},
        RequestCase{"trailing_slash_dropped", "/assets/app-1a2b3c4d.js/", "app script", "text/javascript"},
        RequestCase{"without_leading_slash", "assets/app-1a2b3c4d.js", "app script", "text/javascript"},
        RequestCase{"unknown_asset_gets_entry", "/assets/x", kEntry, "text/html"},
        RequestCase{"missing_module_arrives_as_html", "/assets/gone-00000000.js", kEntry, "text/html"},
        RequestCase{"folder_gets_entry", "/assets/", kEntry, "text/html"},
        RequestCase{"space_decoded", "/assets/with%20space-1a2b3c4d.txt", "with space", "text/plain"},
        RequestCase{"escaped_percent_decoded", "/assets/100%25-1a2b3c4d.txt", "percent sign", "text/plain"},
        RequestCase{"broken_escape_kept", "/assets/bad%zz.txt", "not an escape", "text/plain"},
        RequestCase{"encoded_slash", "/assets%2Fapp-1a2b3c4d.js", "app script", "text/javascript"},
        RequestCase{"svg_not_sniffed", "/assets/logo-1a2b3c4d.svg", "<!-- logo --><svg/>", "image/svg+xml"},
        RequestCase{"html_fallback", "/about", "<!doctype html><p>about</p>", "text/html"},
        RequestCase{"folder_index_fallback", "/docs", "<!doctype html><p>docs</p>", "text/html"},
        RequestCase{"folder_index_fallback_with_slash", "/docs/", "<!doctype html><p>docs</p>", "text/html"},
        RequestCase{"type_of_requested_extension", "/readme.txt", "readme words", "text/plain"},
        RequestCase{"no_requested_extension", "/notes", "notes words", "application/octet-stream"},
        RequestCase{"corrupt_file_falls_to_next", "/broken", "<!doctype html><p>broken fallback</p>", "text/html"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServeAssetFailureTest, TwoRequestsDecodeEqualBytes) {
  auto first = serve_asset(site(), "/assets/app-1a2b3c4d.js");
  auto second = serve_asset(site(), "/assets/app-1a2b3c4d.js");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->content_type, second->content_type);
}

// The entry document is the last fallback, so without it "/" and an unknown path get nothing,
// while a file with an exact match is still served.
TEST(ServeAssetFailureTest, NothingWhenTheEntryDocumentIsMissing) {
  TableBuilder builder;
  builder.file("/assets/app-1a2b3c4d.js", "app script");
  AssetTable table = builder.build();
  EXPECT_FALSE(serve_asset(table, "/"));
  EXPECT_FALSE(serve_asset(table, "/assets/other.js"));
  EXPECT_TRUE(serve_asset(table, "/assets/app-1a2b3c4d.js"));
}

TEST(ServeAssetFailureTest, NothingWhenTheEntryDocumentIsCorrupt) {
  TableBuilder builder;
  // The bytes are HTML but not a brotli stream, so they do not decode. The entry then counts as
  // missing; its stored bytes must not be served as they are.
  builder.stored("/index.html", bytes_of("<!doctype html>stored plain"));
  EXPECT_FALSE(serve_asset(builder.build(), "/"));
}

}  // namespace
}  // namespace vorn
