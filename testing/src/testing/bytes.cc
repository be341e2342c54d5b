/*
 * Turns bytes into lower-case hex and back for tests, reporting malformed text as a test failure
 * and not as an error value.
 */
#include "testing/bytes.h"

#include <gtest/gtest.h>

namespace kiv::testing {
namespace {

// Accepts both cases, though hex() writes only lower case; -1 marks any other character.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    // High half first: 0xc5 becomes "c5".
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 0xf]);
  }
  return out;
}

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  out.reserve(h.size() / 2);
  // Stops before a lone last digit: "abc" gives the byte 0xab, then the odd-length failure below.
  // Empty text gives no bytes and no failure.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    const int hi = digit_value(h[i]), lo = digit_value(h[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "not hex at " << i << ": " << h;
      return out;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (h.size() % 2 != 0) ADD_FAILURE() << "odd length: " << h;
  return out;
}

}  // namespace kiv::testing
