/*
 * Hashes bytes with libsodium and returns the digest as hex text; the text overload views its
 * characters as bytes and forwards to the span one.
 */
#include "kiv-daemon/release.h"

#include <sodium.h>

#include "kiv-proto/sodium.h"

namespace kiv::daemon {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  proto::ensure_sodium();
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kiv::daemon
