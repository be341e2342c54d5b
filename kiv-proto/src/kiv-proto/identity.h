// Ed25519 identity keys: making them, taking them from bytes, and printing public keys as
// lower-case hex. The keys name peers; nothing is signed with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace kiv::proto {

inline constexpr size_t kKeyBytes = 32;
using KeyBytes = std::array<uint8_t, kKeyBytes>;

// The error of the key helpers; InvalidHex and BadLength are for decoders of key text and byte
// strings.
class IdentityError {
 public:
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };

  static IdentityError invalid_hex() { return IdentityError(Kind::InvalidHex, 0, 0); }
  static IdentityError bad_length(size_t expected, size_t got) {
    return IdentityError(Kind::BadLength, expected, got);
  }
  static IdentityError invalid_public_key() { return IdentityError(Kind::InvalidPublicKey, 0, 0); }

  Kind kind() const { return kind_; }
  size_t expected() const { return expected_; }
  size_t got() const { return got_; }
  // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key".
  std::string to_string() const;

  bool operator==(const IdentityError&) const = default;

 private:
  IdentityError(Kind k, size_t expected, size_t got) : kind_(k), expected_(expected), got_(got) {}
  Kind kind_;
  size_t expected_;
  size_t got_;
};

// 32 secret bytes: move-only, overwritten with zeros when dropped or moved from.
class SecretBytes {
 public:
  explicit SecretBytes(std::span<const uint8_t, kKeyBytes> bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::span<const uint8_t, kKeyBytes> bytes() const { return bytes_; }

 private:
  void take(SecretBytes& other);
  void wipe();
  KeyBytes bytes_;
};

// An Ed25519 public key, held as its 32-byte encoding.
class PublicKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  friend tl::expected<PublicKey, IdentityError> public_key_from_bytes(const KeyBytes& bytes);
  friend class SigningKey;
  explicit PublicKey(const KeyBytes& bytes) : bytes_(bytes) {}
  KeyBytes bytes_;
};

// An Ed25519 private key (its 32 secret bytes, wiped when the key is dropped) with the public key
// derived from them as RFC 8032 prescribes. Move-only.
class SigningKey {
 public:
  // Any 32 bytes are a valid secret; the same bytes always give the same key.
  explicit SigningKey(std::span<const uint8_t, kKeyBytes> secret);

  const SecretBytes& secret() const { return secret_; }
  const PublicKey& public_key() const { return public_; }

 private:
  SecretBytes secret_;
  PublicKey public_;
};

// A key whose 32 secret bytes come from the OS random source (whose failure is fatal).
SigningKey generate_signing_key();
SigningKey signing_key_from_bytes(std::span<const uint8_t, kKeyBytes> secret);
// The secret bytes the key was made from or drew.
SecretBytes secret_key_bytes(const SigningKey& key);
PublicKey public_key_of(const SigningKey& key);
// InvalidPublicKey when the bytes are not the encoding of a curve point. Points of small order
// are accepted; public_key_bytes of the result gives back the same 32 bytes.
tl::expected<PublicKey, IdentityError> public_key_from_bytes(const KeyBytes& bytes);
KeyBytes public_key_bytes(const PublicKey& key);
// 64 lower-case hex characters.
std::string public_key_hex(const PublicKey& key);

// Two lower-case hex digits per byte, high nibble first; no separators.
std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace kiv::proto
