// Hash, MAC and key-derivation primitives against their published test vectors.
#include "kiv-proto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv-proto/identity.h"

namespace kiv::proto {
namespace {

// Reads two digits at a time, so "0b" becomes 11 and an empty text gives an empty vector. The loop
// condition leaves out a single digit at the end.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The span only refers to the text, which must outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, Sha256WholeAndInPieces) {
  EXPECT_EQ(hex_lower(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // The empty piece in the middle must leave the running hash unchanged.
  h.update(bytes_of("a")).update(bytes_of("")).update(bytes_of("bc"));
  EXPECT_EQ(h.finish(), sha256(bytes_of("abc")));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    std::string mac;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::vector<uint8_t>{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, bytes_of(c.data))), c.mac);
    // Computes the same MAC again in two pieces, cut after three bytes ("Hi " and "There" in the
    // first case), to show that the cut has no influence on the result.
    HmacSha256 m(c.key);
    std::string_view d = c.data;
    m.update(bytes_of(d.substr(0, 3))).update(bytes_of(d.substr(3)));
    EXPECT_EQ(hex_lower(m.finish()), c.mac);
  }
}

// RFC 5869 test cases 1 to 3 (case 3: empty salt and info).
TEST(Crypto, HkdfSha256Rfc5869) {
  // The texts are hex and len counts output bytes, so okm has twice as many characters: 84 for a
  // len of 42.
  struct Case {
    std::string ikm, salt, info;
    size_t len;
    std::string okm;
  };
  // The lengths are not multiples of the 32-byte hash, so the last block is cut: 42 is 32 + 10,
  // and 82 is 32 + 32 + 18, which also needs a third block.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2"
       "c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8"
       "c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbd"
       "cdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.len);
    // In the third case unhex returns empty vectors for salt and info, which takes hkdf_sha256
    // through its branches for empty input.
    ASSERT_TRUE(hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), out));
    EXPECT_EQ(hex_lower(out), c.okm);
  }
  // 8161 bytes, one more than the largest output HKDF can give.
  std::vector<uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256({}, unhex("00"), {}, too_long));
}

TEST(Crypto, ConstantTimeEqualityTreatsLengthsAsContent) {
  const std::vector<uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  // d is a prefix of a, so only the length tells them apart. Both argument orders are tried.
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_FALSE(ct_equal(d, a));
  // Default spans have a null pointer and size 0, and must still compare equal.
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Crypto, SecretWipesWhenMovedFrom) {
  std::array<uint8_t, 4> raw{9, 8, 7, 6};
  Secret<4> s(raw);
  Secret<4> t(std::move(s));
  EXPECT_EQ(std::vector<uint8_t>(t.bytes().begin(), t.bytes().end()),
            (std::vector<uint8_t>{9, 8, 7, 6}));
  // Reading s is defined here because its array is part of the object and the move constructor
  // fills it with zeros after copying.
  EXPECT_EQ(
      std::vector<uint8_t>(s.bytes().begin(), s.bytes().end()),  // NOLINT(bugprone-use-after-move)
      (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Crypto, SecretTextMovesAndEmptiesTheSource) {
  // The move copies the text, overwrites the source's characters and then empties it. The test can
  // see only the emptying, since view() no longer covers the old characters.
  SecretText a(std::string("1234-5678"));
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "1234-5678");
  EXPECT_EQ(a.view(), "");  // NOLINT(bugprone-use-after-move)
  // c starts out empty, so the assignment first clears a text of length zero and then takes over
  // b's.
  SecretText c;
  c = std::move(b);
  EXPECT_EQ(c.view(), "1234-5678");
  EXPECT_EQ(b.view(), "");  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace kiv::proto
