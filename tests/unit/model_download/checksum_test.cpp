// The checksum manifest, the path rule and the file selection.
#include "src/model_manager/download/checksum.h"

#include <gtest/gtest.h>

namespace vorn::model_download {
namespace {

// Sixty-four hex digits, the text length of a SHA-256 digest, so a line built from it gets past
// the hash check and reaches the later ones.
const std::string kHex = std::string(64, 'a');
// 16 + 48 = 64 digits, upper case throughout, for the case that expects the parser to store
// digests in lower case.
const std::string kHexUpper = "ABCDEF0123456789" + std::string(48, 'F');

struct ManifestCase {
  std::string name;
  std::string text;
  std::string error;                   // empty: accepted
  std::vector<ChecksumEntry> entries;  // when accepted
  friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }
};

class Manifest : public ::testing::TestWithParam<ManifestCase> {};

// The error is compared as a whole string, so the line number and the quoted path are part of what
// callers may rely on. The ASSERTs end the test before a value is read from a failed result.
TEST_P(Manifest, ParsesOrNamesTheFirstBadLine) {
  auto parsed = parse_checksum_manifest(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, GetParam().entries);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Manifest,
    ::testing::Values(
        ManifestCase{"TwoSpaces", kHex + "  a.onnx\n", "", {{kHex, "a.onnx"}}},
        ManifestCase{"Asterisk", kHex + " *dir/b.onnx", "", {{kHex, "dir/b.onnx"}}},
        ManifestCase{
            "CrLfAndBlankLines", "\r\n" + kHex + "  a\r\n  \t\r\n" + kHex + "  b\r\n", "", {{kHex, "a"}, {kHex, "b"}}},
        ManifestCase{
            "UpperCaseDigestStoredLower", kHexUpper + "  a", "", {{"abcdef0123456789" + std::string(48, 'f'), "a"}}},
        ManifestCase{"TrailingSpacesKept", kHex + "  a  ", "", {{kHex, "a  "}}},
        ManifestCase{"RepeatedPathKeptTwice",
                     kHex + "  a\n" + std::string(64, 'b') + "  a\n",
                     "",
                     {{kHex, "a"}, {std::string(64, 'b'), "a"}}},
        ManifestCase{"BlankLinesCount", kHex + "  a\n\n" + kHex + "x", "line 3: malformed"},
        ManifestCase{"SixtySixBytes", kHex + "  ", "line 1: malformed"},
        ManifestCase{"Indented", " " + kHex + "  a", "line 1: invalid hash"},
        ManifestCase{"NotHex", std::string(63, 'a') + "g  a", "line 1: invalid hash"},
        ManifestCase{"Tab", kHex + "\t a", "line 1: invalid separator"},
        ManifestCase{"BadSecondSeparator", kHex + " -a", "line 1: invalid separator"},
        ManifestCase{"UnsafePath", kHex + "  ../a", "line 1: unsafe path: ../a"},
        ManifestCase{"Empty", "\n \n", "manifest is empty"}),
    [](const auto& info) { return info.param.name; });

// An empty result stands for a refusal, which works because no accepted path is empty.
struct PathCase {
  std::string text;
  std::string result;  // "" when refused
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.text; }
};

class RelativePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePath, KeepsPlainNamesOnly) {
  auto path = safe_relative_path(GetParam().text);
  if (GetParam().result.empty()) {
    ASSERT_FALSE(path);
    // The message quotes the text as it was given, with its backslashes, and empty input has a
    // message of its own.
    EXPECT_EQ(path.error(), GetParam().text.empty() ? "empty path" : "unsafe path: " + GetParam().text);
  } else {
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->string(), GetParam().result);
  }
}

// Backslashes count as separators, and doubled slashes, inner dots and a final slash vanish:
// a\b//c/./d/ becomes a/b/c/d. A leading dot is refused all the same, and so is a parent step
// anywhere, even where a/../b would stay inside. A colon is refused after a single first letter,
// as in C:a, but ab:c passes.
INSTANTIATE_TEST_SUITE_P(Cases, RelativePath,
                         ::testing::Values(PathCase{"sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx",
                                                    "sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx"},
                                           PathCase{"a\\b//c/./d/", "a/b/c/d"}, PathCase{"a:b", ""}, PathCase{"", ""},
                                           PathCase{"../a", ""}, PathCase{"a/../b", ""}, PathCase{"a\\..", ""},
                                           PathCase{"/a", ""}, PathCase{"\\a", ""},
                                           PathCase{"\\\\server\\share\\a", ""}, PathCase{"C:a", ""},
                                           PathCase{"c:\\a", ""}, PathCase{"./a", ""}, PathCase{".", ""},
                                           PathCase{"ab:c", "ab:c"}));

// The manifest lists b first and a twice. The result follows the requested order, a then b, and a
// gets the digest of its first line, not the one made of c's.
TEST(SelectRequiredFiles, FollowsTheOrderOfTheFilesAndTakesTheFirstLine) {
  std::vector<ChecksumEntry> entries = {{std::string(64, 'b'), "b"}, {kHex, "a"}, {std::string(64, 'c'), "a"}};
  auto selected = select_required_files(entries, {"a", "b"});
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(*selected, (std::vector<ChecksumEntry>{{kHex, "a"}, {std::string(64, 'b'), "b"}}));
}

// Names match by exact case, so A is missing although a is listed. An empty selection is an error
// and not an empty success, and a requested name goes through the same path rule as the
// manifest's.
TEST(SelectRequiredFiles, Refusals) {
  std::vector<ChecksumEntry> entries = {{kHex, "a"}};
  EXPECT_EQ(select_required_files(entries, {"a", "a"}).error(), "duplicate required model file a");
  EXPECT_EQ(select_required_files(entries, {"A"}).error(), "required model file missing from manifest: A");
  EXPECT_EQ(select_required_files(entries, {}).error(), "bundle selects no model files");
  EXPECT_EQ(select_required_files(entries, {"/a"}).error(), "unsafe path: /a");
}

// Case is ignored but length is not: a digest that is a mere prefix of the other does not match.
TEST(Digests, CompareWithoutRegardToCase) {
  EXPECT_TRUE(digests_match("ABCdef", "abcDEF"));
  EXPECT_FALSE(digests_match("abc", "abcd"));
  EXPECT_FALSE(digests_match("abc", "abd"));
}

// A code without a registered phrase still gives a text, so error messages can be built from
// whatever number a host sends.
TEST(StatusText, NamesTheStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The suffix goes after the existing extension; replacing .onnx instead would give
// model.int8.part.
TEST(PartPath, AppendsToTheWholeName) {
  EXPECT_EQ(part_path("/m/dir/model.int8.onnx").string(), "/m/dir/model.int8.onnx.part");
}

}  // namespace
}  // namespace vorn::model_download
