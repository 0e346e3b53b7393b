#pragma once
// Signature checks of update packages in the minisign format, with libsodium's Ed25519 and
// BLAKE2b. Both forms that the minisign tool writes are accepted: the prehashed one (its
// default: the signature covers the BLAKE2b-512 digest of the file) and the legacy one
// (the signature covers the file itself). The key id of the signature must be the key's,
// and the trusted comment must carry a valid global signature.
//
// The key and the signature travel as Base64 of their files' whole text: the two-line
// public-key file ("untrusted comment: ...", key line) and the four-line ".minisig" file.
// Pure functions of their inputs; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/result.h"

namespace vorn::update_manager {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Fails with "invalid public key: {why}".
Result<MinisignKey> decode_public_key(std::string_view base64_file);
// Fails with "invalid signature: {why}".
Result<MinisignSignature> decode_signature(std::string_view base64_file);

// Checks `message` against the signature. Fails with "signature was made by key {id}, not by
// the update key {id}", "signature does not match the update package" or "trusted comment
// of the signature is not signed by the update key".
Status verify_signature(const MinisignKey& key, const MinisignSignature& signature, std::string_view message);

// Decodes both and verifies; the first failure wins.
Status verify_package(std::string_view base64_public_key, std::string_view base64_signature, std::string_view message);

}  // namespace vorn::update_manager
