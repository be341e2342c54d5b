/*
 * Provides SHA-256, HMAC-SHA-256, random bytes, constant-time comparison and wiping through
 * libsodium, and HKDF through GnuTLS. The two incremental classes keep libsodium's state in a
 * plain byte array: the constructor builds it there, update feeds it, finish ends it and the
 * destructor zeroes it. The constructors and the one-shot functions set libsodium up before they
 * hash, compare or draw bytes, so update and finish need not.
 */
#include "kiv-proto/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <cstring>
#include <new>

#include "kiv-proto/identity.h"
#include "kiv-proto/sodium.h"

namespace kiv::proto {

// The header reserves plain arrays so that it need not include sodium.h. These checks stop the
// build if libsodium's states outgrow that room or need stricter alignment.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 256);
static_assert(alignof(crypto_hash_sha256_state) <= 16);
static_assert(alignof(crypto_auth_hmacsha256_state) <= 16);

namespace {
// std::launder is needed because the array's own pointer does not formally point to the state
// object that placement new created in its storage.
crypto_hash_sha256_state* sha_state(std::array<uint8_t, 128>& s) {
  return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(s.data()));
}
crypto_auth_hmacsha256_state* hmac_state(std::array<uint8_t, 256>& s) {
  return std::launder(reinterpret_cast<crypto_auth_hmacsha256_state*>(s.data()));
}
}  // namespace

Digest sha256(std::span<const uint8_t> bytes) {
  ensure_sodium();
  Digest d;
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return d;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  return hex_lower(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Sha256() {
  ensure_sodium();
  // Starts the lifetime of the state inside the array; init then fills it in.
  new (state_.data()) crypto_hash_sha256_state;
  crypto_hash_sha256_init(sha_state(state_));
}

Sha256::~Sha256() {
  // Clears the state because it can still hold the last unprocessed input bytes.
  sodium_memzero(state_.data(), state_.size());
}

Sha256& Sha256::update(std::span<const uint8_t> bytes) {
  crypto_hash_sha256_update(sha_state(state_), bytes.data(), bytes.size());
  return *this;
}

// Call once, as the last step: the final call uses up the state and nothing here starts it again.
Digest Sha256::finish() {
  Digest d;
  crypto_hash_sha256_final(sha_state(state_), d.data());
  return d;
}

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
  ensure_sodium();
  new (state_.data()) crypto_auth_hmacsha256_state;
  crypto_auth_hmacsha256_init(hmac_state(state_), key.data(), key.size());
}

HmacSha256::~HmacSha256() {
  sodium_memzero(state_.data(), state_.size());
}

HmacSha256& HmacSha256::update(std::span<const uint8_t> bytes) {
  crypto_auth_hmacsha256_update(hmac_state(state_), bytes.data(), bytes.size());
  return *this;
}

Digest HmacSha256::finish() {
  Digest d;
  crypto_auth_hmacsha256_final(hmac_state(state_), d.data());
  return d;
}

Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> bytes) {
  // The temporary lives until the end of the statement, so the digest is copied out before the
  // keyed state is wiped.
  return HmacSha256(key).update(bytes).finish();
}

bool hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out) {
  // The limit is 255 blocks of 32 bytes, 8160 in all, because HKDF numbers its blocks with a
  // single byte.
  if (out.size() > 255 * kSha256Bytes) return false;
  if (out.empty()) return true;
  // GnuTLS reads the datum pointers only; the casts drop const for its C signature.
  static const uint8_t zero_salt[kSha256Bytes] = {};
  gnutls_datum_t key{const_cast<uint8_t*>(ikm.data()), static_cast<unsigned>(ikm.size())};
  gnutls_datum_t s = salt.empty() ? gnutls_datum_t{const_cast<uint8_t*>(zero_salt), kSha256Bytes}
                                  : gnutls_datum_t{const_cast<uint8_t*>(salt.data()),
                                                   static_cast<unsigned>(salt.size())};
  uint8_t prk[kSha256Bytes];
  // An empty input key is legal in RFC 5869; give GnuTLS a valid pointer for it.
  static const uint8_t empty = 0;
  if (ikm.empty()) key.data = const_cast<uint8_t*>(&empty);
  // Expand runs only after a successful extract, since prk is not filled in otherwise.
  bool ok = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &s, prk) == 0;
  if (ok) {
    gnutls_datum_t p{prk, kSha256Bytes};
    // An empty span may carry a null pointer, so the address of a real byte is passed with size 0.
    gnutls_datum_t i{const_cast<uint8_t*>(info.empty() ? &empty : info.data()),
                     static_cast<unsigned>(info.size())};
    ok = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &p, &i, out.data(), out.size()) == 0;
  }
  // Runs on success and failure alike; anyone holding prk could derive the same output.
  sodium_memzero(prk, sizeof prk);
  return ok;
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans may have null pointers, so they are settled before the library call.
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace kiv::proto
