/*
 * Builds and prints endpoint ids and manages the secret seed behind them. Ids from outside pass
 * through from_bytes, which checks that the bytes are a curve point; from_hex ends there, and so
 * does the id derived from a secret. A secret starts as random bytes or a given seed, and is wiped
 * from the old object when it moves or dies. libsodium is initialised on first need, before the
 * calls that depend on it.
 */
#include "platform/quic/endpoint_id.h"

#include <sodium.h>

#include <cstdlib>

#include "base/diag.h"

namespace kiv::platform::quic {

namespace {
void sodium_ready() {
  // A static local is initialised once, even with several threads arriving together. sodium_init
  // returns 1 when the library was already set up, hence the test for >= 0 and not for 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium failed to initialise");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

tl::expected<EndpointId, std::string> EndpointId::from_bytes(std::span<const uint8_t> bytes) {
  sodium_ready();
  if (bytes.size() != kSize)
    return tl::unexpected("invalid endpoint id: expected 32 bytes, got " +
                          std::to_string(bytes.size()));
  // A key decoder accepts every encoding of a curve point: adding the neutral element fails
  // exactly for bytes that are no point (is_valid_point would also refuse small-order points).
  unsigned char neutral[crypto_core_ed25519_BYTES] = {1};
  unsigned char sum[crypto_core_ed25519_BYTES];
  if (crypto_core_ed25519_add(sum, bytes.data(), neutral) != 0)
    return tl::unexpected(std::string("invalid endpoint id: not an Ed25519 public key"));
  EndpointId id;
  // The given bytes are kept, not sum, so an id is returned exactly as it came in.
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  return id;
}

tl::expected<EndpointId, std::string> EndpointId::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize)
    return tl::unexpected("invalid endpoint id: expected 64 hex characters, got " +
                          std::to_string(hex.size()));
  std::array<uint8_t, kSize> raw{};
  for (size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(std::string("invalid endpoint id: not hex"));
    // "a3" gives 10 * 16 + 3 = 163; to_hex splits 163 back into 10 and 3.
    raw[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return from_bytes(raw);
}

std::string EndpointId::to_hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSize);
  for (uint8_t b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

EndpointSecret EndpointSecret::generate() {
  sodium_ready();
  EndpointSecret s;
  randombytes_buf(s.seed_.data(), s.seed_.size());
  return s;
}

tl::expected<EndpointSecret, std::string> EndpointSecret::from_seed(std::span<const uint8_t> seed) {
  // Length is the only condition: any 32 bytes can serve as an Ed25519 seed. The caller's own copy
  // is not wiped.
  if (seed.size() != kSize) return tl::unexpected(std::string("secret key must be 32 bytes"));
  EndpointSecret s;
  std::copy(seed.begin(), seed.end(), s.seed_.begin());
  return s;
}

// Moving an array copies it, so the source must be wiped to leave a single copy of the seed.
EndpointSecret::EndpointSecret(EndpointSecret&& o) noexcept : seed_(o.seed_) {
  sodium_memzero(o.seed_.data(), o.seed_.size());
}

EndpointSecret& EndpointSecret::operator=(EndpointSecret&& o) noexcept {
  // On self-assignment the wipe would erase the seed that is being kept.
  if (this != &o) {
    seed_ = o.seed_;
    sodium_memzero(o.seed_.data(), o.seed_.size());
  }
  return *this;
}

EndpointSecret::~EndpointSecret() {
  sodium_memzero(seed_.data(), seed_.size());
}

EndpointId EndpointSecret::public_id() const {
  sodium_ready();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  // The expanded secret key contains the seed, so this stack copy must not outlive the call.
  sodium_memzero(sk, sizeof sk);
  auto id = EndpointId::from_bytes(std::span<const uint8_t>(pk, sizeof pk));
  if (!id) fatal("an Ed25519 public key derived from a seed is always valid");
  return *id;
}

}  // namespace kiv::platform::quic
