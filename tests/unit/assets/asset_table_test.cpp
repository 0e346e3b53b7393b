/*
 * Checks lookup, decoding, ordering and script hashes of an asset table on small tables built in
 * memory. Well-formed entries go in through file(), which compresses them; damaged ones go in
 * through stored(), which keeps the bytes as they are. In each test the builder stays alive as
 * long as the table, because the entries point into the builder's storage.
 */
#include "src/assets/asset_table.h"

#include <gtest/gtest.h>

#include "tests/unit/assets/asset_test_support.h"

namespace vorn {
namespace {

using testing::brotli_encode;
using testing::bytes_of;
using testing::TableBuilder;
using testing::text_of;

TEST(AssetTableTest, FindsOnlyTheExactPathAndDecodesIt) {
  TableBuilder builder;
  builder.file("/index.html", "<!doctype html>entry").file("/assets/app-1a2b3c4d.js", "run()");
  AssetTable table = builder.build();

  auto script = table.find("/assets/app-1a2b3c4d.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(text_of(*script), "run()");
  // Near misses of a stored path find nothing: no leading slash, no extension, another letter
  // case, an empty path. Fallbacks for such requests are the job of serve_asset, not of the table.
  EXPECT_FALSE(table.find("assets/app-1a2b3c4d.js"));
  EXPECT_FALSE(table.find("/assets/app-1a2b3c4d"));
  EXPECT_FALSE(table.find("/ASSETS/app-1a2b3c4d.js"));
  EXPECT_FALSE(table.find(""));
}

TEST(AssetTableTest, TwoLookupsDecodeEqualBytesIntoSeparateBuffers) {
  TableBuilder builder;
  builder.file("/index.html", "<!doctype html>entry");
  AssetTable table = builder.build();
  auto first = table.find("/index.html");
  auto second = table.find("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Different addresses show that a lookup hands out a buffer of its own, so a caller may change
  // or drop one result without touching another.
  EXPECT_NE(first->data(), second->data());
}

TEST(AssetTableTest, DecodesFilesMuchLargerThanTheirStream) {
  // 2 MiB of one repeated line compresses a thousandfold, far past any first
  // guess of the decoded size.
  std::string big;
  while (big.size() < 2 * 1024 * 1024) big += "the same line over and over again\n";
  TableBuilder builder;
  builder.file("/assets/big-00000000.txt", big);
  // The table is a temporary that is gone after this statement, while the result is read below, so
  // the decoded bytes must not live in the table.
  auto decoded = builder.build().find("/assets/big-00000000.txt");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text_of(*decoded), big);
}

TEST(AssetTableTest, EntriesAreOrderedByPathAndTheFirstOfTwoSamePathsWins) {
  TableBuilder builder;
  builder.file("/index.html", "first")
      .file("/assets/b.js", "b")
      .file("/assets/a.js", "a")
      .file("/index.html", "second");
  AssetTable table = builder.build();

  std::vector<std::string> paths;
  for (const AssetEntry& entry : table.entries()) paths.emplace_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/a.js", "/assets/b.js", "/index.html"}));
  EXPECT_EQ(text_of(*table.find("/index.html")), "first");
  // Entry 0 is "/assets/a.js" after sorting, so its size must match the stream of "a". Both sides
  // use the default quality of brotli_encode; changing it on one side could make the sizes differ.
  EXPECT_EQ(table.entries()[0].compressed.size(), brotli_encode(bytes_of("a")).size());
}

TEST(AssetTableTest, ScriptHashesForADocumentAreAllScriptHashesThenItsOwn) {
  TableBuilder builder;
  builder.file("/index.html", "entry").file("/other.html", "other");
  // "/index.html" has no hashes of its own and gets just the two shared ones; "/other.html" gets
  // the same two followed by its own, three in all.
  AssetTable table = builder.build({"'sha256-one'", "'sha256-two'"}, {{"/other.html", {"'sha256-own'"}}});
  EXPECT_EQ(table.script_hashes_for("/index.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
  EXPECT_EQ(table.script_hashes_for("/other.html"),
            (std::vector<std::string>{"'sha256-one'", "'sha256-two'", "'sha256-own'"}));
}

struct CorruptCase {
  const char* name;
  std::vector<std::uint8_t> stored;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptEntryTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptEntryTest, CountsAsMissing) {
  TableBuilder builder;
  builder.stored("/index.html", GetParam().stored);
  EXPECT_FALSE(builder.build().find("/index.html"));
  // Decoding the bytes directly shows that the lookup above misses because of the stream, not
  // because of the path.
  EXPECT_FALSE(brotli_decode(GetParam().stored));
}

std::vector<std::uint8_t> valid_stream() { return brotli_encode(bytes_of("<!doctype html><p>a page</p>")); }

std::vector<std::uint8_t> truncated_stream() {
  auto stream = valid_stream();
  stream.pop_back();
  return stream;
}

// A complete stream followed by one extra byte: the decoder must refuse input left over after the
// stream's end, not just input that ends early.
std::vector<std::uint8_t> stream_with_trailing_byte() {
  auto stream = valid_stream();
  stream.push_back(0);
  return stream;
}

INSTANTIATE_TEST_SUITE_P(AssetTable, CorruptEntryTest,
                         ::testing::Values(CorruptCase{"empty", {}},
                                           CorruptCase{"plain_text", bytes_of("<!doctype html>not compressed")},
                                           CorruptCase{"truncated", truncated_stream()},
                                           CorruptCase{"trailing_byte", stream_with_trailing_byte()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
