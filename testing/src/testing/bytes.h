// Test support: byte strings written out in tests (texts as bytes, big-endian numbers,
// length-prefixed fields) and hexadecimal text. The hex code here is the tests' own, independent of
// the system's encoder it is used to check.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

inline std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out;
  for (int s = 56; s >= 0; s -= 8)
    out.push_back(static_cast<uint8_t>(v >> s));
  return out;
}

// A 4-byte big-endian length, then the bytes.
inline std::vector<uint8_t> field(std::vector<uint8_t> b) {
  return cat({be32(static_cast<uint32_t>(b.size())), b});
}
inline std::vector<uint8_t> field(std::string_view s) {
  return field(bytes(s));
}

// Lower-case hex.
std::string hex(std::span<const uint8_t> b);
// The bytes of a hex text; text that is not hex (an odd length, another character) is a test
// failure, and what came before it is returned.
std::vector<uint8_t> unhex(std::string_view h);

}  // namespace kiv::testing
