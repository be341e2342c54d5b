/*
 * Turns 32-byte seeds into Ed25519 key pairs, decodes and prints public keys, and words the key
 * errors. Generated and supplied seeds both go through the SigningKey constructor, which derives
 * the public half once, so later reads are plain copies. The seed lives in SecretBytes, whose
 * moves copy the bytes and then zero the source.
 */
#include "kiv-proto/identity.h"

#include <sodium.h>

#include <algorithm>

#include "base/strcat.h"
#include "kiv-proto/sodium.h"

namespace kiv::proto {

std::string IdentityError::to_string() const {
  switch (kind_) {
    case Kind::InvalidHex:
      return "invalid hex";
    case Kind::BadLength:
      return str_cat("bad length: expected ", expected_, " bytes, got ", got_);
    case Kind::InvalidPublicKey:
      return "invalid ed25519 public key";
  }
  return {};
}

SecretBytes::SecretBytes(std::span<const uint8_t, kKeyBytes> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept {
  take(other);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would copy the bytes onto themselves and then wipe them.
  if (this != &other) take(other);
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

// Moving an array only copies it, so the source has to be zeroed explicitly.
void SecretBytes::take(SecretBytes& other) {
  bytes_ = other.bytes_;
  other.wipe();
}

void SecretBytes::wipe() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

namespace {
KeyBytes derive_public(std::span<const uint8_t, kKeyBytes> secret) {
  ensure_sodium();
  KeyBytes pk;
  // libsodium's secret key is 64 bytes, the seed followed by the public key. It is needed only as
  // an output buffer here and is wiped because it repeats the seed.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}
}  // namespace

SigningKey::SigningKey(std::span<const uint8_t, kKeyBytes> secret)
    : secret_(secret), public_(derive_public(secret)) {}

SigningKey generate_signing_key() {
  ensure_sodium();
  KeyBytes seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key(seed);
  // The key holds its own copy by now, so the local seed can be cleared.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey signing_key_from_bytes(std::span<const uint8_t, kKeyBytes> secret) {
  return SigningKey(secret);
}

SecretBytes secret_key_bytes(const SigningKey& key) {
  // Hands out a second copy that wipes itself; the key keeps its own.
  return SecretBytes(key.secret().bytes());
}

PublicKey public_key_of(const SigningKey& key) {
  return key.public_key();
}

tl::expected<PublicKey, IdentityError> public_key_from_bytes(const KeyBytes& bytes) {
  ensure_sodium();
  // crypto_core_ed25519_is_valid_point also refuses small-order and non-canonical points; adding
  // the neutral point only needs the bytes to decode to a point of the curve.
  static constexpr KeyBytes kNeutral = {1};
  unsigned char sum[crypto_core_ed25519_BYTES];
  // Only the return code matters; the sum is thrown away.
  if (crypto_core_ed25519_add(sum, bytes.data(), kNeutral.data()) != 0)
    return tl::unexpected(IdentityError::invalid_public_key());
  return PublicKey(bytes);
}

KeyBytes public_key_bytes(const PublicKey& key) {
  return key.bytes();
}

std::string public_key_hex(const PublicKey& key) {
  return hex_lower(key.bytes());
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // 0xab gives digits 10 and 11, so "ab".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace kiv::proto
