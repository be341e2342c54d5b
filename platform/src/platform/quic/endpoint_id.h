// Endpoint identities: an endpoint is named by its Ed25519 public key (the endpoint id), and holds
// the matching secret key.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kiv::platform::quic {

// 32 bytes that decode to a point of the Ed25519 curve. Only valid ids can be built.
class EndpointId {
 public:
  static constexpr size_t kSize = 32;

  // Refuses bytes that are not an Ed25519 public key: "invalid endpoint id: ...".
  static tl::expected<EndpointId, std::string> from_bytes(std::span<const uint8_t> bytes);
  // 64 hex characters (either case).
  static tl::expected<EndpointId, std::string> from_hex(std::string_view hex);

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  // 64 lower-case hex characters.
  std::string to_hex() const;
  // The first 10 hex characters, for messages.
  std::string short_hex() const { return to_hex().substr(0, 10); }

  auto operator<=>(const EndpointId&) const = default;

  // 32 zero bytes: a point of the curve, so the invariant holds (a placeholder until assigned).
  EndpointId() = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// An endpoint's Ed25519 secret key (its 32-byte seed). Move-only; wiped when destroyed.
class EndpointSecret {
 public:
  static constexpr size_t kSize = 32;

  // A fresh key from the OS random source.
  static EndpointSecret generate();
  static tl::expected<EndpointSecret, std::string> from_seed(std::span<const uint8_t> seed);

  EndpointSecret(EndpointSecret&& o) noexcept;
  EndpointSecret& operator=(EndpointSecret&& o) noexcept;
  EndpointSecret(const EndpointSecret&) = delete;
  EndpointSecret& operator=(const EndpointSecret&) = delete;
  ~EndpointSecret();

  const std::array<uint8_t, kSize>& seed() const { return seed_; }
  EndpointId public_id() const;

 private:
  EndpointSecret() = default;
  std::array<uint8_t, kSize> seed_{};
};

}  // namespace kiv::platform::quic
