// HKDF-SHA-256 against the test vectors of RFC 5869 (cases 1 to 3).
#include <gtest/gtest.h>

#include "kiv-net/net/hkdf.h"
#include "kiv-proto/identity.h"

namespace kiv::net {
namespace {

// Checks derived key bytes against fixed hex outputs, with inputs built by this inclusive byte
// range, and then the largest output length accepted.
std::vector<uint8_t> range(uint8_t from, uint8_t to) {
  std::vector<uint8_t> v;
  // An int counter, since a uint8_t would wrap from 255 to 0 and never pass a `to` of 0xff.
  for (int b = from; b <= to; ++b)
    v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(Hkdf, Rfc5869TestVectors) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    std::string okm_hex;
  };
  const std::vector<uint8_t> ikm22(22, 0x0b);
  const std::vector<Case> cases = {
      {ikm22, range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e"
       "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {ikm22,
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // Salt comes before the key material here, the reverse of the order in Case.
    auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(proto::hex_lower(*okm), c.okm_hex);
  }
}

TEST(Hkdf, RefusesLengthsBeyondTheHash) {
  const std::vector<uint8_t> ikm(16, 1);
  // HKDF numbers its 32-byte blocks with one byte from 1, so 255 blocks, 8160 bytes, are the most;
  // byte 8161 would need block 256.
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, 255 * 32));
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, 255 * 32 + 1));
}

}  // namespace
}  // namespace kiv::net
