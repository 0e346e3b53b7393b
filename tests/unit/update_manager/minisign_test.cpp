// Signatures made by the real minisign tool with keys made in the test.
#include "src/update_manager/minisign.h"

#include <gtest/gtest.h>

#include "tests/fakes/release_feed.h"
#include "tests/unit/update_manager/temp_folder.h"

namespace vorn::update_manager {
namespace {

namespace fs = std::filesystem;

// Checks the decoding and verification of signatures against what the real minisign tool writes.
// For each test SetUp makes two key pairs: keys_ signs package_, and other_ stands for a key that
// did not. A signature is handled as the Base64 of a whole four-line text: a comment, the
// signature, the trusted comment and the signature over that. The tests pass it on unchanged, or
// take it apart with decode_lines, change a line and encode it again, and then look at the result
// or the exact error.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_folder("minisign");
    auto keys = fakes::MinisignKeys::generate(dir_ / "a");
    ASSERT_TRUE(keys) << keys.error();
    keys_.emplace(std::move(*keys));
    auto other = fakes::MinisignKeys::generate(dir_ / "b");
    ASSERT_TRUE(other) << other.error();
    other_.emplace(std::move(*other));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Base64 of a .minisig text with one line changed by `edit`.
  static std::string edited(const std::string& base64_file,
                            const std::function<void(std::vector<std::string>&)>& edit) {
    // The lines come without their breaks, so each gets one "\n" back and only the edit differs.
    // Callbacks address lines from 0: index 1 is the signature, index 2 the trusted comment.
    auto decoded = decode_lines(base64_file);
    edit(decoded);
    std::string text;
    for (const auto& line : decoded) text += line + "\n";
    return fakes::base64(text);
  }
  static std::vector<std::string> decode_lines(const std::string& base64_file);

  fs::path dir_;
  // Optional because a key pair exists only once generate has succeeded in SetUp.
  std::optional<fakes::MinisignKeys> keys_;
  std::optional<fakes::MinisignKeys> other_;
  const std::string package_ = std::string(200'000, 'p') + "end";
};

// Decodes the Base64 into text first, then splits that at the line feeds.
std::vector<std::string> MinisignTest::decode_lines(const std::string& base64_file) {
  // The test's own decoder: the verifier under test must not check itself.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : base64_file) {
    auto at = alphabet.find(c);
    // Skips what is not in the alphabet, such as "=" padding and line breaks. Fewer than 8 bits
    // left at the end are dropped.
    if (at == std::string::npos) continue;
    // Each character adds 6 bits, and a byte is taken as soon as 8 are waiting. For "TW" the
    // values are 19 and 22: 19 * 64 + 22 = 1238, and dropping the 4 spare bits gives 77, the
    // letter M. acc is never reset; old bits move out at the top and the mask below hides the
    // rest.
    acc = (acc << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      text += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    // Only the line feed is removed, so a carriage return would stay at the end of its line.
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A text that ends with a line feed yields no empty last line, while a last line without one is
  // kept.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(MinisignTest, AcceptsThePrehashedAndTheLegacyForm) {
  for (bool legacy : {false, true}) {
    auto signature = keys_->sign(package_, legacy);
    ASSERT_TRUE(signature) << signature.error();
    auto decoded = decode_signature(*signature);
    ASSERT_TRUE(decoded) << decoded.error();
    // The two forms exclude each other: a signature made without the legacy option must be read as
    // prehashed.
    EXPECT_EQ(decoded->prehashed, !legacy);
    EXPECT_EQ(decoded->trusted_comment, "vorn release");
    EXPECT_TRUE(verify_package(keys_->public_key_base64(), *signature, package_)) << "legacy=" << legacy;
  }
}

TEST_F(MinisignTest, RefusesWhatTheKeyDidNotSign) {
  auto signature = keys_->sign(package_);
  ASSERT_TRUE(signature) << signature.error();
  // Both keys are decoded only for their ids, which the expected message below names.
  auto key = decode_public_key(keys_->public_key_base64());
  auto other_key = decode_public_key(other_->public_key_base64());
  ASSERT_TRUE(key && other_key);

  std::string tampered = package_;
  // Changes one bit and keeps the length, so only the content can give it away.
  tampered[100] ^= 1;
  auto result = verify_package(keys_->public_key_base64(), *signature, tampered);
  EXPECT_EQ(result.error(), "signature does not match the update package");

  // Another key: its id differs from the signature's.
  result = verify_package(other_->public_key_base64(), *signature, package_);
  EXPECT_EQ(result.error(), "signature was made by key " + key_id_text(key->key_id) + ", not by the update key " +
                                key_id_text(other_key->key_id));

  // Another key that claims the signing key's id: the signature itself does not hold.
  MinisignKey impostor = *other_key;
  // With the ids equal, the id comparison no longer stops this key and the signature check has to.
  // verify_signature is called directly because it takes decoded keys, which can be altered here.
  impostor.key_id = key->key_id;
  auto decoded = decode_signature(*signature);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(verify_signature(impostor, *decoded, package_).error(), "signature does not match the update package");
}

TEST_F(MinisignTest, RefusesAnEditedTrustedComment) {
  auto signature = keys_->sign(package_, false, "vorn 1.0.0");
  ASSERT_TRUE(signature) << signature.error();
  // The prefix is kept, so the line still parses, and the package signature is untouched. Only the
  // signature over the trusted comment can refuse this.
  std::string forged = edited(*signature, [](auto& lines) { lines[2] = "trusted comment: vorn 9.9.9"; });
  EXPECT_EQ(verify_package(keys_->public_key_base64(), forged, package_).error(),
            "trusted comment of the signature is not signed by the update key");
}

// The trusted comment is signed as it stands: blanks at its end are part of it, and only the
// line break (with a carriage return, as a file saved with CRLF has it) is not.
TEST_F(MinisignTest, TheTrustedCommentKeepsItsTrailingBlanks) {
  for (std::string comment : {"vorn 0.19.0 ", "vorn 0.19.0\t", "vorn 0.19.0  "}) {
    auto signature = keys_->sign(package_, false, comment);
    ASSERT_TRUE(signature) << signature.error();
    auto decoded = decode_signature(*signature);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->trusted_comment, comment);
    EXPECT_TRUE(verify_package(keys_->public_key_base64(), *signature, package_)) << "[" << comment << "]";

    // Builds the same signature as a file with CRLF line ends. For the first comment the line
    // becomes "vorn 0.19.0 \r\n": the carriage return must go, but the blank before it must stay,
    // or the signed comment would no longer match.
    std::string crlf = fakes::base64([&] {
      std::string text;
      for (const auto& line : decode_lines(*signature)) text += line + "\r\n";
      return text;
    }());
    EXPECT_TRUE(verify_package(keys_->public_key_base64(), crlf, package_)) << "CRLF [" << comment << "]";
  }
  // A blank added to a signed comment makes another comment.
  auto signature = keys_->sign(package_, false, "vorn 0.19.0");
  ASSERT_TRUE(signature) << signature.error();
  // A decoder that trimmed blanks would turn this back into the signed comment and accept it.
  std::string forged = edited(*signature, [](auto& lines) { lines[2] += " "; });
  EXPECT_EQ(verify_package(keys_->public_key_base64(), forged, package_).error(),
            "trusted comment of the signature is not signed by the update key");
}

TEST_F(MinisignTest, ExplainsUndecodableKeysAndSignatures) {
  auto signature = keys_->sign(package_);
  ASSERT_TRUE(signature);
  struct Case {
    std::string key;
    std::string signature;
    std::string error;
  };
  // One input is bad in each case and the other is valid, so the message must name the right one.
  // "RWQ=" and "AAAA" are well-formed Base64 but too short, which gives the length error and not
  // the one about the encoding.
  const Case cases[] = {
      {"not base64!", *signature, "invalid public key: not Base64 text"},
      {fakes::base64("just one line\n"), *signature, "invalid public key: expected a comment line and a key line"},
      {fakes::base64("untrusted comment: k\nRWQ=\n"), *signature, "invalid public key: key line has the wrong length"},
      {keys_->public_key_base64(), fakes::base64("untrusted comment: s\n"),
       "invalid signature: expected four lines: a comment, the signature, the trusted comment, its signature"},
      {keys_->public_key_base64(), edited(*signature, [](auto& lines) { lines[1] = "AAAA"; }),
       "invalid signature: signature line has the wrong length"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_package(c.key, c.signature, package_).error(), c.error) << c.error;
}

}  // namespace
}  // namespace vorn::update_manager
