// The generator's output, compiled: over a fixture folder (always) and over the
// front end that the build embedded (when it was built).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "src/assets/embedded_assets.h"
#include "src/assets/generated_assets.h"
#include "src/assets/serve_asset.h"
#include "tests/unit/assets/asset_test_support.h"

namespace vorn {

// Declared in vorn itself, before the unnamed namespace: inside that namespace the names would
// mean other objects, and the generated definitions would not be found.
extern const GeneratedAssets kFixtureAssets;      // generated from tests/unit/assets/fixture
extern const GeneratedAssets kPlaceholderAssets;  // generated from src/assets/placeholder

namespace {

// Built on the first call and then shared by the fixture tests.
const AssetTable& fixture_assets() {
  static const AssetTable table = table_from_generated(kFixtureAssets);
  return table;
}

namespace fs = std::filesystem;
using testing::text_of;

struct FolderFile {
  std::string key;  // "/" + path inside the folder
  fs::path file;
};

// Lists the regular files under `root` with the keys the table should have. Folders are walked in
// no fixed order, so the list is sorted by the keys' bytes, the order in which the table holds its
// entries.
std::vector<FolderFile> files_in(const fs::path& root) {
  std::vector<FolderFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files.push_back({"/" + entry.path().lexically_relative(root).generic_string(), entry.path()});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

std::vector<std::uint8_t> read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes `text` one literal shell word. A single quote cannot stand inside single quotes, so it
// closes them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The script hash as the openssl tool computes it, independently of our code.
std::string openssl_script_hash(const fs::path& file) {
  // The digest is piped in binary, since the hash is the base64 of the 32 raw bytes and not of
  // their hex text; -A keeps the result on one line without a newline at its end.
  std::string command = "openssl dgst -sha256 -binary " + shell_quoted(file.string()) + " | openssl base64 -A";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string base64;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) base64.append(buffer, n);
  pclose(pipe);
  return "'sha256-" + base64 + "'";
}

std::string lowered(std::string text) {
  // Goes through unsigned char because std::tolower is undefined for negative values, which the
  // bytes of a UTF-8 name can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The script files in the order their hashes are listed: by path, ignoring case.
std::vector<FolderFile> scripts_in(const fs::path& root) {
  std::vector<FolderFile> scripts;
  for (FolderFile& file : files_in(root)) {
    if (file.key.ends_with(".js")) scripts.push_back(std::move(file));
  }
  // files_in has already sorted by bytes, and a stable sort keeps that order between keys that
  // differ only in case, so the expected order is fully determined.
  std::stable_sort(scripts.begin(), scripts.end(),
                   [](const auto& a, const auto& b) { return lowered(a.key) < lowered(b.key); });
  return scripts;
}

// Compares table and folder pairwise: entry i must have the path of the i-th sorted file and
// decode to its bytes.
void expect_table_holds_folder(const AssetTable& table, const fs::path& root) {
  std::vector<FolderFile> files = files_in(root);
  // Must be an ASSERT: the loop indexes the entries by the number of files, so a shorter table
  // would be read past its end. It leaves this helper, not the calling test.
  ASSERT_EQ(table.entries().size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const AssetEntry& entry = table.entries()[i];
    EXPECT_EQ(entry.path, files[i].key);
    auto decoded = table.find(files[i].key);
    ASSERT_TRUE(decoded) << files[i].key;
    // Compared inside EXPECT_TRUE so that a failure names the file and does not print both byte
    // vectors.
    EXPECT_TRUE(*decoded == read_all(files[i].file)) << files[i].key << " decodes to other bytes";
    // Stream header: window bits 22 (an empty file's stream needs no window).
    if (!decoded->empty()) {
      // The low four bits are 1011: the lowest bit is 1 and the next three hold 5, which brotli
      // reads as 17 + 5 = 22 window bits.
      EXPECT_EQ(entry.compressed[0] & 0x0f, 0x0b) << files[i].key;
    }
  }
}

void expect_script_hashes(const AssetTable& table, const fs::path& root) {
  std::vector<std::string> expected;
  for (const FolderFile& script : scripts_in(root)) expected.push_back(openssl_script_hash(script.file));
  // A document's own hashes would follow those of the script files, so the equality below also
  // requires that "/index.html" has none of its own.
  std::vector<std::string> listed = table.script_hashes_for("/index.html");
  EXPECT_EQ(listed, expected);
  // 53 is 8 characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and 1
  // for the closing quote.
  for (const std::string& hash : listed) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(GeneratedTableTest, HoldsEveryFixtureFileWithItsExactBytes) {
  expect_table_holds_folder(fixture_assets(), VORN_ASSET_FIXTURE_DIR);
}

TEST(GeneratedTableTest, ListsFixtureScriptHashesByPathIgnoringCase) {
  expect_script_hashes(fixture_assets(), VORN_ASSET_FIXTURE_DIR);
  // Byte order would put "Beta" first.
  const fs::path assets = fs::path(VORN_ASSET_FIXTURE_DIR) / "assets";
  // Spells the order out by hand, so this check does not depend on the sorting in scripts_in.
  EXPECT_EQ(fixture_assets().script_hashes_for("/index.html"),
            (std::vector<std::string>{openssl_script_hash(assets / "alpha-Cc33Dd44.js"),
                                      openssl_script_hash(assets / "Beta-Aa11Bb22.js"),
                                      openssl_script_hash(assets / "gamma-Ee55Ff66.js")}));
}

TEST(GeneratedTableTest, ServesFixtureFilesByTheirRequestPaths) {
  auto css = serve_asset(fixture_assets(), "/assets/with%20space-12345678.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_EQ(text_of(css->body), "body { font-family: serif; }\n");
  auto nested = serve_asset(fixture_assets(), "/assets/sub");
  ASSERT_TRUE(nested);
  EXPECT_EQ(text_of(nested->body), "<!doctype html><p>nested</p>\n");
  // %C3%AF are the two UTF-8 bytes of one letter; they must be decoded to reach the stored name,
  // and the body holds the same two bytes.
  auto utf8_name = serve_asset(fixture_assets(), "/assets/na%C3%AFve-1a2b3c4d.txt");
  ASSERT_TRUE(utf8_name);
  EXPECT_EQ(text_of(utf8_name->body), "na\xc3\xafve\n");
}

// `exit_code` is -1 when the tool could not be run or did not exit by itself; `output` holds its
// standard output and error together.
struct ToolRun {
  int exit_code;
  std::string output;
};

// `arguments` goes to the shell as written, so callers must pass each path through shell_quoted.
ToolRun run_tool(const std::string& arguments) {
  std::string command = shell_quoted(VORN_EMBED_ASSETS_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  std::string output;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  // pclose gives a raw wait status; the exit code may be taken from it only after WIFEXITED says
  // there is one.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(GeneratorTest, RefusesAFolderThatIsNotABuiltFrontEnd) {
  fs::path root = fs::path(::testing::TempDir()) / "vorn-embed-no-index";
  // Clears what an interrupted earlier run may have left, since an old out.cpp would make the
  // check that no output exists fail.
  fs::remove_all(root);
  fs::create_directories(root / "assets");
  // The temporary stream closes at the end of this statement, so the script is on disk before the
  // tool runs. It leaves index.html as the missing piece.
  std::ofstream(root / "assets" / "a.js") << "export{}";
  fs::path output = root / "out.cpp";

  ToolRun no_index = run_tool(shell_quoted(root.string()) + " " + shell_quoted(output.string()));
  EXPECT_EQ(no_index.exit_code, 1);
  EXPECT_NE(no_index.output.find("no index.html in"), std::string::npos) << no_index.output;
  // A refused folder must leave no output behind that a build could pick up.
  EXPECT_FALSE(fs::exists(output));

  ToolRun missing = run_tool(shell_quoted((root / "missing").string()) + " " + shell_quoted(output.string()));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("not a folder: "), std::string::npos) << missing.output;

  // One argument, with no output path, must bring up the usage text.
  ToolRun usage = run_tool(shell_quoted(root.string()));
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_NE(usage.output.find("usage: vorn-embed-assets"), std::string::npos) << usage.output;
  fs::remove_all(root);
}

class EmbeddedFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests of this class do not compare
    // against a front end that is not there.
    if (VORN_EMBEDDED_PLACEHOLDER) GTEST_SKIP() << "the front end was not built; only the placeholder is embedded";
  }
};

TEST_F(EmbeddedFrontEndTest, HoldsEveryBuiltFileWithItsExactBytes) {
  expect_table_holds_folder(embedded_assets(), VORN_EMBEDDED_DIR);
}

TEST_F(EmbeddedFrontEndTest, ListsOneScriptHashPerScriptFile) {
  expect_script_hashes(embedded_assets(), VORN_EMBEDDED_DIR);
}

TEST_F(EmbeddedFrontEndTest, EveryWindowAddressGetsTheEntryDocument) {
  auto served = serve_asset(embedded_assets(), "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_TRUE(served->body == read_all(fs::path(VORN_EMBEDDED_DIR) / "index.html"));
}

// What a build without the front end embeds in its place.
TEST(EmbeddedPlaceholderTest, SaysTheFrontEndWasNotBuilt) {
  // Not part of the fixture class above, so the placeholder is checked whether or not the front
  // end was built.
  static const AssetTable placeholder = table_from_generated(kPlaceholderAssets);
  auto served = serve_asset(placeholder, "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_NE(text_of(served->body).find("front end was not built"), std::string::npos);
}

}  // namespace
}  // namespace vorn
