/*
 * Checks the built configuration, package information, default icon and application context
 * against literal values, and the version and address parsers against tables of cases. The
 * configuration tests build their subject anew through config() and read the updater entry as
 * JSON; its public key is decoded with OpenSSL and taken apart byte by byte. The parser cases are
 * parameterized, so each one runs as a test of its own, and accepted and refused texts share one
 * body.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/semver.h"
#include "config/window_icon.h"
#include "src/assets/asset_table.h"
#include "tests/unit/config/test_names.h"

namespace vorn {
namespace {

// Gives the decoded bytes, or an empty string when OpenSSL refuses the text. The buffer allows
// three bytes for every four characters, padding included: 152 characters make 114 bytes, and a
// single "=" at the end takes one off, leaving 113.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the bytes that "=" padding stands for.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

AppConfig config() {
  auto c = build_app_config();
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

TEST(AppConfig, IdentityAndBundle) {
  AppConfig c = config();
  EXPECT_EQ(c.product_name, "vorn");
  EXPECT_EQ(c.version, "0.18.2");
  EXPECT_EQ(c.identifier, kAppIdentifier);
  // The settings folder and the single-instance lock are named by it.
  EXPECT_EQ(c.identifier.size(), 16u);
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.'), 2);
  EXPECT_TRUE(std::all_of(c.identifier.begin(), c.identifier.end(),
                          [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '.'; }));

  EXPECT_EQ(c.dev_url.scheme, "http");
  EXPECT_EQ(c.dev_url.host, "localhost");
  EXPECT_EQ(c.dev_url.port, 1420);
  EXPECT_EQ(c.dev_url.path, "/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_FALSE(c.dev_csp.has_value());
  EXPECT_EQ(c.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/192x192.png",
                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico", "icons/icon.png"}));
  EXPECT_EQ(c.bundle.external_binaries, std::vector<std::string>{"binaries/morva-stt"});
  EXPECT_FALSE(c.bundle.copyright.has_value());
  EXPECT_FALSE(c.bundle.publisher.has_value());
}

TEST(AppConfig, UpdaterIsTheOnlyPluginEntry) {
  AppConfig c = config();
  ASSERT_EQ(c.plugins.size(), 1u);
  const nlohmann::json& updater = c.plugins.at("updater");
  // Exactly these keys: no installer arguments and none of the insecure-transport switches.
  std::vector<std::string> keys;
  // The JSON library walks an object's keys in sorted order, so the expected list is alphabetical,
  // and an extra key of any name breaks the comparison.
  for (const auto& item : updater.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

  ASSERT_TRUE(updater["endpoints"].is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string feed = updater["endpoints"][0];
  EXPECT_TRUE(feed.starts_with("https://")) << feed;
  EXPECT_TRUE(feed.ends_with("/desktop/latest.json")) << feed;
  // The exact path is stricter than the ending checked above: /beta/desktop/latest.json would pass
  // that one and fail here. The scheme is checked on the text because the parser accepts plain
  // http too.
  auto parsed = parse_http_url(feed);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->path, "/desktop/latest.json");
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));
}

// The key must be a minisign public-key file the updater can read: a comment line naming
// the key id, then "Ed" + the same key id (little-endian) + a 32-byte Ed25519 key.
TEST(AppConfig, PubkeyIsAMinisignPublicKeyFile) {
  std::string pubkey = config().plugins.at("updater")["pubkey"];
  // The length follows from the layout: 39 bytes of fixed comment, 16 of key id, a newline, 56 for
  // the encoded key and a last newline make 113, which base64 writes as 38 groups of four.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  ASSERT_FALSE(file.empty());
  std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string comment = file.substr(0, newline);
  std::string key_line = file.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();

  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  std::string key_id_hex = comment.substr(prefix.size());
  ASSERT_EQ(key_id_hex.size(), 16u);

  std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id_from_key;
  // Reads the eight id bytes backwards, from index 9 down to 2, because the comment writes the
  // number with its highest byte first: bytes 01 02 03 04 05 06 07 08 give 0807060504030201. The
  // cast keeps a byte of 0x80 or more from being widened as a negative number, which would not fit
  // in two digits.
  for (int i = 9; i >= 2; --i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(key[i]));
    id_from_key += byte;
  }
  EXPECT_EQ(id_from_key, key_id_hex);
}

TEST(AppConfig, PackageInformation) {
  auto info = build_package_info();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->name, "vorn");
  EXPECT_EQ(info->version, (SemVer{0, 18, 2, "", ""}));
  EXPECT_EQ(info->authors, "");
  EXPECT_EQ(info->description, "");
  EXPECT_EQ(info->package_name, "vorn");
}

TEST(AppConfig, DefaultWindowIconIsSixteenSquareRgba) {
  WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Four bytes per pixel, row by row, alpha last: alpha(8, 1) reads byte (1 * 16 + 8) * 4 + 3 =
  // 99, and alpha(15, 15) the last one, 1023.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 16 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corner
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(8, 1), 255);
  // Not one flat colour: the mark differs from the tile.
  auto pixel = [&](int x, int y) {
    return std::vector<std::uint8_t>(&icon.rgba[(y * 16 + x) * 4], &icon.rgba[(y * 16 + x) * 4 + 4]);
  };
  EXPECT_NE(pixel(1, 8), pixel(4, 4));
}

TEST(AppContext, HoldsEveryPartAndTheCallersTable) {
  auto assets = std::make_shared<const AssetTable>(std::vector<AssetEntry>{}, std::vector<std::string>{});
  auto context = build_app_context(assets);
  ASSERT_TRUE(context.has_value()) << context.error();
  // Compares pointers: the context must hold the caller's table itself, not an equal copy.
  EXPECT_EQ(context->assets, assets);
  EXPECT_EQ(context->config.identifier, kAppIdentifier);
  EXPECT_EQ(context->package.version, (SemVer{0, 18, 2, "", ""}));
  EXPECT_EQ(context->default_window_icon, default_window_icon());
  EXPECT_EQ(context->authority.manifests.size(), 15u);
  EXPECT_EQ(context->authority.access.allowed.size(), 139u);
}

// The expected value is read only for a valid text, so refused cases leave it at {}. PrintTo makes
// gtest show the text instead of the raw bytes of the struct.
struct SemVerCase {
  const char* text;
  bool valid;
  SemVer expected;
  friend void PrintTo(const SemVerCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class SemVerParse : public testing::TestWithParam<SemVerCase> {};

TEST_P(SemVerParse, ParsesTheStrictForm) {
  const SemVerCase& c = GetParam();
  auto v = parse_semver(c.text);
  ASSERT_EQ(v.has_value(), c.valid) << c.text;
  if (c.valid) {
    EXPECT_EQ(*v, c.expected);
    // The round trip shows that nothing is normalized, for instance that the build part 001 keeps
    // its zeros.
    EXPECT_EQ(to_string(*v), c.text);
  } else {
    EXPECT_TRUE(v.error().starts_with(std::string("invalid version `") + c.text + "`: ")) << v.error();
  }
}

// Near pairs mark the limits of the form. Leading zeros are refused in 01.2.3 and in the numeric
// pre-release 01 but allowed in the build part 001; the long patch number exceeds 64 bits. The raw
// texts cannot serve as test names, because gtest wants letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Config, SemVerParse,
                         testing::Values(SemVerCase{"0.18.2", true, {0, 18, 2, "", ""}},
                                         SemVerCase{"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
                                         SemVerCase{"10.20.30-alpha-x.0", true, {10, 20, 30, "alpha-x.0", ""}},
                                         SemVerCase{"1.2.3+001", true, {1, 2, 3, "", "001"}},
                                         SemVerCase{"1.2", false, {}}, SemVerCase{"1.2.3.4", false, {}},
                                         SemVerCase{"01.2.3", false, {}}, SemVerCase{"1.2.3-", false, {}},
                                         SemVerCase{"1.2.3-01", false, {}}, SemVerCase{"1.2.3-a..b", false, {}},
                                         SemVerCase{"1.2.3+", false, {}}, SemVerCase{"v1.2.3", false, {}},
                                         SemVerCase{"1.2.x", false, {}},
                                         SemVerCase{"1.2.99999999999999999999", false, {}}, SemVerCase{"", false, {}}),
                         [](const auto& info) { return testing_names::case_name(info.index, info.param.text); });

struct PrecedenceCase {
  const char* lower;
  const char* higher;
  friend void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.lower << " < " << c.higher; }
};

class SemVerPrecedence : public testing::TestWithParam<PrecedenceCase> {};

// Checked both ways round, so a comparison that answered less for any pair would fail.
TEST_P(SemVerPrecedence, OrdersAsReleasesDo) {
  SemVer lower = *parse_semver(GetParam().lower);
  SemVer higher = *parse_semver(GetParam().higher);
  EXPECT_EQ(compare_precedence(lower, higher), std::strong_ordering::less);
  EXPECT_EQ(compare_precedence(higher, lower), std::strong_ordering::greater);
}

// Numbers are compared as numbers, which puts 0.9.9 below 0.10.0 and beta.2 below beta.11. A
// pre-release is below its release, a longer list of identifiers above its own prefix, and a
// numeric identifier below a word: alpha.1 comes before alpha.beta.
INSTANTIATE_TEST_SUITE_P(
    Config, SemVerPrecedence,
    testing::Values(PrecedenceCase{"0.18.2", "0.18.3"}, PrecedenceCase{"0.18.2", "0.19.0"},
                    PrecedenceCase{"0.9.9", "0.10.0"}, PrecedenceCase{"1.0.0-alpha", "1.0.0"},
                    PrecedenceCase{"1.0.0-alpha", "1.0.0-alpha.1"}, PrecedenceCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                    PrecedenceCase{"1.0.0-beta.2", "1.0.0-beta.11"}, PrecedenceCase{"1.0.0-rc.1", "1.0.0"}),
    [](const auto& info) {
      return testing_names::case_name(info.index, std::string(info.param.lower) + "_lt_" + info.param.higher);
    });

TEST(SemVerPrecedence, IgnoresBuildMetadata) {
  EXPECT_EQ(compare_precedence(*parse_semver("0.18.2+a"), *parse_semver("0.18.2+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(*parse_semver("0.18.2"), *parse_semver("0.18.2")), std::strong_ordering::equal);
}

// Refused cases give only the text and false; the other members are then null or 0, so the test
// must return before comparing them.
struct UrlCase {
  const char* text;
  bool valid;
  const char* host;
  unsigned port;
  const char* path;
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class HttpUrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlParse, SplitsOrRefuses) {
  const UrlCase& c = GetParam();
  auto url = parse_http_url(c.text);
  ASSERT_EQ(url.has_value(), c.valid) << c.text;
  if (!c.valid) {
    EXPECT_TRUE(url.error().starts_with(std::string("invalid url `") + c.text + "`: ")) << url.error();
    return;
  }
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
  // The given text is kept as it came: for example.org without a final slash the path becomes "/",
  // but the text gains nothing.
  EXPECT_EQ(url->text, c.text);
}

// Without a port the scheme decides: 443 for https, 80 for http. Ports 0, 70000 (above the
// highest, 65535) and 12a are refused, as are an empty host, a user name and a query.
INSTANTIATE_TEST_SUITE_P(Config, HttpUrlParse,
                         testing::Values(UrlCase{"http://localhost:1420/", true, "localhost", 1420, "/"},
                                         UrlCase{"https://releases.vorn.app/desktop/latest.json", true,
                                                 "releases.vorn.app", 443, "/desktop/latest.json"},
                                         UrlCase{"http://example.org", true, "example.org", 80, "/"},
                                         UrlCase{"ftp://example.org/", false}, UrlCase{"localhost:1420/", false},
                                         UrlCase{"http://:1420/", false}, UrlCase{"http://host:0/", false},
                                         UrlCase{"http://host:70000/", false}, UrlCase{"http://host:12a/", false},
                                         UrlCase{"http://user@host/", false}, UrlCase{"http://host/?q", false}),
                         [](const auto& info) { return testing_names::case_name(info.index, info.param.text); });

}  // namespace
}  // namespace vorn
