// Bytes inside payloads: standard base64 (RFC 4648 alphabet), always padded, read back only in its
// canonical form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kiv::daemon {

// Padded with "=" to a multiple of 4 characters, no line breaks; no bytes give the empty text.
std::string encode_b64(std::span<const uint8_t> bytes);
inline std::string encode_b64(std::string_view bytes) {
  return encode_b64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Appends the encoding of `bytes` to `out` (no intermediate text).
void append_b64(std::string& out, std::span<const uint8_t> bytes);

// The length of the encoding of `n` bytes.
constexpr size_t b64_encoded_len(size_t n) {
  return (n + 2) / 3 * 4;
}

// Accepts only canonical text: a multiple of 4 characters with exactly the padding the byte count
// needs, nothing outside the alphabet, and zero unused bits in the last symbol. Fails with one of
//   "Invalid symbol {byte}, offset {pos}."       a character outside the alphabet, or misplaced "="
//   "Invalid input length: {n}"                  a last group of a single symbol
//   "Invalid last symbol {byte}, offset {pos}."  non-zero unused bits
//   "Invalid padding"                            padding missing or wrong
tl::expected<std::vector<uint8_t>, std::string> decode_b64(std::string_view text);

}  // namespace kiv::daemon
