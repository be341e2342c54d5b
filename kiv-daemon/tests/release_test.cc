/*
 * Checks lowercase hex encoding and SHA-256 digests against fixed expected strings, and that the
 * text and byte-span forms of the hash agree on the same bytes.
 */
#include "kiv-daemon/brain/release.h"

#include <gtest/gtest.h>

namespace kiv::daemon {
namespace {

TEST(Release, HexAndSha256) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  EXPECT_EQ(hex_lower({}), "");
  // FIPS 180-4 examples.
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(
      sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The explicit length 3 matters: a view built from the bare literal would stop at its leading
  // zero byte.
  EXPECT_EQ(sha256_hex(std::span<const uint8_t>(bytes)),
            sha256_hex(std::string_view("\0\xab\xff", 3)));
}

}  // namespace
}  // namespace kiv::daemon
