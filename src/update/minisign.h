#pragma once
// Minisign signatures, checked with OpenSSL: Ed25519 over the file ("Ed") or over its
// BLAKE2b-512 hash ("ED"), the key id matched, and the global signature over the signature and
// its trusted comment checked too, so a trusted comment cannot be altered.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard Base64 (with padding); fails on anything else.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The text of a public-key file (comment line, key line), or its Base64 form as built in.
Result<PublicKey> parse_public_key_file(std::string_view text);
Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file);

// The text of a ".minisig" file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature_file(std::string_view text);

// Minisign's way of writing a key id: 16 upper-case hex digits, the last byte first.
std::string key_id_text(const KeyId& id);

// Checks the key id and the global signature over the signature and its trusted comment: after
// it, `trusted_comment` is the signer's. Needs no file.
Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Verifies a file on disk (trusted comment included); a file over `max_bytes` fails before any
// of it is read. A legacy "Ed" signature is checked over the file mapped, not copied.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                         std::uint64_t max_bytes);

}  // namespace qm::update
