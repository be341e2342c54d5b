// The hash, MAC and key-derivation primitives of the peer protocols (seed proof, pairing), with
// the constant-time comparison their tag checks need and a wiped byte buffer for secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::proto {

inline constexpr size_t kSha256Bytes = 32;
using Digest = std::array<uint8_t, kSha256Bytes>;

Digest sha256(std::span<const uint8_t> bytes);

// hex_lower of the SHA-256 digest of the bytes: 64 characters.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 over several pieces, as if they were concatenated.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::span<const uint8_t> bytes);
  Digest finish();

 private:
  alignas(16) std::array<uint8_t, 128> state_;  // crypto_hash_sha256_state, opaque here
};

// HMAC-SHA-256 (RFC 2104) over several pieces. Any key length is accepted. The keyed state is
// wiped when the object goes away.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(std::span<const uint8_t> bytes);
  Digest finish();

 private:
  alignas(16) std::array<uint8_t, 256> state_;  // crypto_auth_hmacsha256_state, opaque here
};

Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> bytes);

// HKDF-SHA-256 (RFC 5869): extract with `salt` (empty: 32 zero bytes), then expand with `info` to
// `out.size()` bytes. False when the length is above 255 * 32 (the only way it can fail).
bool hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

// Equal contents, compared in time independent of where they differ. Unequal lengths are unequal.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Bytes from the OS random source.
void random_bytes(std::span<uint8_t> out);

// Overwrites with zeros in a way the compiler keeps.
void wipe(std::span<uint8_t> bytes);

// N secret bytes: move-only, wiped when dropped or moved from.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const uint8_t, N> b) {
    for (size_t i = 0; i < N; ++i)
      bytes_[i] = b[i];
  }
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }

  std::span<const uint8_t, N> bytes() const { return bytes_; }
  std::span<uint8_t, N> mut() { return bytes_; }

 private:
  void clear() { wipe(bytes_); }
  std::array<uint8_t, N> bytes_;
};

// A secret text (a pairing code): move-only, its bytes wiped when dropped or moved from. It has
// no output operator, so it cannot be written to a log by accident.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& o) noexcept : text_(o.text_) { o.clear(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      clear();
      text_ = o.text_;
      o.clear();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear(); }

  std::string_view view() const { return text_; }

 private:
  void clear() {
    wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text_.data()), text_.size()));
    text_.clear();
  }
  std::string text_;
};

}  // namespace kiv::proto
