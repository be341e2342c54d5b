// HKDF-SHA-256 (RFC 5869), taken from GnuTLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiv::net {

// Extract with `salt` (an empty salt is 32 zero bytes, as the RFC says), then expand with `info`
// to `length` bytes. Nothing when the length is beyond what HKDF-SHA-256 can give (255 * 32).
std::optional<std::vector<uint8_t>> hkdf_sha256(std::span<const uint8_t> salt,
                                                std::span<const uint8_t> ikm,
                                                std::span<const uint8_t> info, size_t length);

}  // namespace kiv::net
