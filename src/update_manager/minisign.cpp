/*
 * Decodes a Base64-wrapped key file and signature file and checks a message against them with
 * libsodium. Both files are unwrapped into lines, and their binary lines are cut at fixed offsets
 * into fields. The check then compares the key ids, verifies the message signature and last the
 * signature over the trusted comment. The first failure ends the run; only the outcome of
 * libsodium's start is kept between calls.
 */
#include "src/update_manager/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vorn::update_manager {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both layouts start with a two-byte algorithm tag and an eight-byte key id; 32 key bytes or 64
// signature bytes follow, 42 or 74 in all.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// sodium_init answers 0 on the first start, 1 when already started and -1 on failure. The static
// runs it once, even with several threads, so a failure lasts as long as the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The line without its line break ("\n", and a "\r" before it): the trusted comment is
// signed with every other character it holds, trailing blanks included.
std::string_view without_line_break(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The views point into `text`, whose bytes must outlive them. A final line break adds no empty
// line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(without_line_break(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::vector<uint8_t>> from_base64(std::string_view text, std::size_t max_bytes) {
  // The spare byte lets data that is one byte too long reach the callers' own length checks.
  std::vector<uint8_t> out(max_bytes + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can report success after stopping at a foreign character, so
  // the whole text must also have been consumed. Blanks and line breaks are skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("not Base64 text");
  out.resize(length);
  return out;
}

// The file text inside its Base64 wrapping, cut into lines.
Result<std::vector<std::string_view>> file_lines(std::string_view base64_file, std::string& holder) {
  auto bytes = from_base64(base64_file, base64_file.size());
  if (!bytes) return fail(bytes.error());
  // `holder` owns the text that the returned lines point into: the caller must keep it alive and
  // unchanged while using them.
  holder.assign(bytes->begin(), bytes->end());
  return lines_of(holder);
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<MinisignKey> decode_public_key(std::string_view base64_file) {
  auto why = [](std::string_view text) { return fail(fmt::format("invalid public key: {}", text)); };
  std::string text;
  auto lines = file_lines(base64_file, text);
  if (!lines) return why(lines.error());
  if (lines->size() < 2 || !(*lines)[0].starts_with(kUntrustedPrefix))
    return why("expected a comment line and a key line");
  auto key = from_base64((*lines)[1], kKeyBytes);
  if (!key) return why(fmt::format("key line: {}", key.error()));
  if (key->size() != kKeyBytes) return why("key line has the wrong length");
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return why("not an Ed25519 key");
  MinisignKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.public_key.begin());
  return out;
}

Result<MinisignSignature> decode_signature(std::string_view base64_file) {
  auto why = [](std::string_view text) { return fail(fmt::format("invalid signature: {}", text)); };
  std::string text;
  auto lines = file_lines(base64_file, text);
  if (!lines) return why(lines.error());
  if (lines->size() < 4 || !(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix))
    return why("expected four lines: a comment, the signature, the trusted comment, its signature");
  auto signature = from_base64((*lines)[1], kSignatureBytes);
  if (!signature) return why(fmt::format("signature line: {}", signature.error()));
  if (signature->size() != kSignatureBytes) return why("signature line has the wrong length");
  MinisignSignature out;
  // The case of the second tag letter decides what was signed: "ED" the digest, "Ed" the message
  // itself.
  if ((*signature)[0] == 'E' && (*signature)[1] == 'D')
    out.prehashed = true;
  else if ((*signature)[0] == 'E' && (*signature)[1] == 'd')
    out.prehashed = false;
  else
    return why("unknown signature algorithm");
  std::copy_n(signature->begin() + 2, 8, out.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, out.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  out.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  auto global = from_base64((*lines)[3], 64);
  if (!global) return why(fmt::format("trusted comment signature: {}", global.error()));
  if (global->size() != 64) return why("trusted comment signature has the wrong length");
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

Status verify_signature(const MinisignKey& key, const MinisignSignature& signature, std::string_view message) {
  if (!sodium_ready()) return fail("signature check unavailable: libsodium did not start");
  // Compared first, so that a package signed with another key is reported as such and not as a
  // mismatch.
  if (signature.key_id != key.key_id)
    return fail(fmt::format("signature was made by key {}, not by the update key {}", key_id_text(signature.key_id),
                            key_id_text(key.key_id)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  bool valid = false;
  if (signature.prehashed) {
    // The full 64 bytes are asked for: BLAKE2b mixes the output length into the hash, so a shorter
    // digest would not be a prefix of this one.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                        key.public_key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature.signature.data(), bytes, message.size(), key.public_key.data()) == 0;
  }
  if (!valid) return fail("signature does not match the update package");
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this signature: a ten-character comment makes 74 signed bytes.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return fail("trusted comment of the signature is not signed by the update key");
  return ok();
}

Status verify_package(std::string_view base64_public_key, std::string_view base64_signature, std::string_view message) {
  auto key = decode_public_key(base64_public_key);
  if (!key) return fail(key.error());
  auto signature = decode_signature(base64_signature);
  if (!signature) return fail(signature.error());
  return verify_signature(*key, *signature, message);
}

}  // namespace vorn::update_manager
