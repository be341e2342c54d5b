// Release helpers: lower-case hex and SHA-256 as hex text (used to name and compare releases).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiv-proto/identity.h"

namespace kiv::daemon {

// Two lower-case hex digits per byte, high nibble first (the identity module's encoder).
using proto::hex_lower;

// hex_lower of the SHA-256 digest of the bytes: 64 characters.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace kiv::daemon
