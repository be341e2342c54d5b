/*
 * Checks the identity keys: derivation against a published vector, hex and error texts, wiping on
 * move, and which 32-byte strings decode as public keys. Two helpers build the fixed-size inputs,
 * one from a few leading bytes and one from full hex text. libsodium is also called directly, to
 * parse hex independently of the code under test and to show where its own point check is stricter
 * than the decoder.
 */
#include "kiv-proto/identity.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace kiv::proto {
namespace {

// Fills the rest with zeros. Ed25519 encodings are little-endian, so {0x02} stands for y = 2. The
// list must not be longer than 32 bytes.
KeyBytes bytes_of(std::initializer_list<uint8_t> head) {
  KeyBytes b{};
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

KeyBytes from_hex(std::string_view hex) {
  KeyBytes b{};
  size_t len = 0;
  // The call itself fails on stray characters or more than 32 bytes; the length check below
  // catches text that is too short.
  EXPECT_EQ(sodium_hex2bin(b.data(), b.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0);
  EXPECT_EQ(len, b.size());
  return b;
}

TEST(Identity, HexLower) {
  // 0x00 shows that leading zeros are kept, and 0xab that the high digit comes first.
  const uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(IdentityError::invalid_hex().to_string(), "invalid hex");
  EXPECT_EQ(IdentityError::bad_length(32, 31).to_string(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::invalid_public_key().to_string(), "invalid ed25519 public key");
}

TEST(Identity, DerivationFollowsRfc8032) {
  // RFC 8032, section 7.1, test 1.
  auto key = signing_key_from_bytes(
      from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(public_key_hex(public_key_of(key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // A second key from the same seed must have the same public half, so derivation may not depend
  // on anything random.
  auto again = signing_key_from_bytes(
      from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(public_key_bytes(public_key_of(again)), public_key_bytes(public_key_of(key)));
  // The secret handed back is the 32-byte seed, not libsodium's 64-byte form.
  auto secret = secret_key_bytes(key);
  EXPECT_EQ(hex_lower(secret.bytes()),
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
}

TEST(Identity, GeneratedKeysDifferAndPrintLowerCase) {
  auto a = generate_signing_key();
  auto b = generate_signing_key();
  EXPECT_NE(hex_lower(secret_key_bytes(a).bytes()), hex_lower(secret_key_bytes(b).bytes()));
  // Goes over pointers because an initializer list of the keys themselves would have to copy them,
  // which SigningKey forbids.
  for (const auto* k : {&a, &b}) {
    std::string hex = public_key_hex(public_key_of(*k));
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

TEST(Identity, SecretsAreMoveOnlyAndWipedWhenMovedFrom) {
  // Checked at compile time, so making a secret type copyable breaks the build.
  static_assert(!std::is_copy_constructible_v<SigningKey>);
  static_assert(!std::is_copy_assignable_v<SigningKey>);
  static_assert(!std::is_copy_constructible_v<SecretBytes>);
  static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
  SecretBytes s(from_hex("ff00000000000000000000000000000000000000000000000000000000000001"));
  SecretBytes t(std::move(s));
  EXPECT_EQ(hex_lower(t.bytes()).substr(0, 2), "ff");
  // The moved-from value holds zeros only (reading it here is the point of the test).
  EXPECT_EQ(hex_lower(s.bytes()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
  auto key = signing_key_from_bytes(t.bytes());
  // SigningKey declares no move of its own. The implicit one moves each member, and it is the move
  // of SecretBytes that wipes the secret left in key.
  auto moved = std::move(key);
  EXPECT_EQ(hex_lower(key.secret().bytes()), std::string(64, '0'));  // NOLINT
  EXPECT_EQ(hex_lower(moved.secret().bytes()).substr(0, 2), "ff");
}

TEST(Identity, PublicKeyDecodingAcceptsEveryCurvePoint) {
  // y = 2 is on no point of the curve.
  auto bad = public_key_from_bytes(bytes_of({0x02}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid ed25519 public key");

  // The neutral point (y = 1) has small order: libsodium's point check refuses it, the decoding
  // accepts it and gives back the same bytes.
  KeyBytes neutral = bytes_of({0x01});
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(neutral.data()), 0);
  auto ok = public_key_from_bytes(neutral);
  ASSERT_TRUE(ok);
  EXPECT_EQ(public_key_bytes(*ok), neutral);

  // An ordinary key round-trips.
  auto key = generate_signing_key();
  // Generated anew in each run, so the round trip is not tied to one chosen key.
  KeyBytes pk = public_key_bytes(public_key_of(key));
  auto back = public_key_from_bytes(pk);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, public_key_of(key));
}

}  // namespace
}  // namespace kiv::proto
