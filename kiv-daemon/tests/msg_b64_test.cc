/*
 * Checks base64 encoding and decoding in three ways: fixed pairs run in both directions, malformed
 * texts matched to exact error messages, and random bytes compared with a separately written
 * encoder and then decoded again. The error texts are part of what is tested, so rewording one in
 * the decoder breaks the table here. The decoder is held to the canonical form: full padding, zero
 * unused bits, and no whitespace or URL-style symbols.
 */
#include "kiv-daemon/ipc/msg/b64.h"

#include <gtest/gtest.h>

#include <random>

namespace kiv::daemon {
namespace {

// A bit-at-a-time reference encoder, independent of the table-driven one.
std::string reference_b64(const std::vector<uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Old bits are simply shifted out of the top. That loses nothing, as at most 4 bits are left
  // over between bytes and so at most 12 are pending at once.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left at the end are moved to the top of a last symbol and filled with zeros.
  // For "f" (01100110) the first symbol is 011001 = 25, 'Z', and the left over 10 becomes 100000 =
  // 32, 'g', giving "Zg==" after padding.
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0)
    out.push_back('=');
  return out;
}

// Folds both outcomes into one string so that a table can hold either. The "ok:" prefix tells an
// empty success from an error, and the decoded bytes may include NULs.
std::string decoded_or_error(std::string_view text) {
  auto r = decode_b64(text);
  if (!r) return r.error();
  return "ok:" + std::string(r->begin(), r->end());
}

TEST(Base64, KnownEncodings) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {std::string(1, '\0'), "AA=="},
           {"abc", "YWJj"},
           {"f", "Zg=="},
           {"fo", "Zm8="},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="},
           {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"},
           {"\xff\xff\xff", "////"},
           {"\xfb\xff\xbf", "+/+/"},
       }) {
    EXPECT_EQ(encode_b64(in), want);
    EXPECT_EQ(decoded_or_error(want), "ok:" + in);
  }
}

// One decoded value has one accepted text. "AB==" fails because B is 000001 and its low four bits
// belong to no byte, whereas "AA==" is fine. A bad symbol is reported with its byte value and
// offset, and a lone "=" counts as a bad symbol rather than a bad length. A single symbol after
// full groups ("A", "AAAAA") holds only 6 bits, too few for a byte, and is reported by length.
TEST(Base64, CanonicalOnly) {
  // The longer texts put the bad symbol well past the first groups, so the reported offset must be
  // counted from the start of the whole text.
  std::string long_bad(100, 'A');
  long_bad[57] = '*';
  std::string long_pad(100, 'A');
  long_pad[90] = '=';
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "ok:"},
           {"AA==", std::string("ok:") + '\0'},
           {"AAA=", std::string("ok:") + '\0' + '\0'},
           {"AA", "Invalid padding"},
           {"AAA", "Invalid padding"},
           {"AA=", "Invalid padding"},
           {"AAAAAA", "Invalid padding"},
           {"AB==", "Invalid last symbol 66, offset 1."},
           {"AAB=", "Invalid last symbol 66, offset 2."},
           {"AAAAA/==", "Invalid last symbol 47, offset 5."},
           {"A=A=", "Invalid symbol 61, offset 1."},
           {"=", "Invalid symbol 61, offset 0."},
           {"====", "Invalid symbol 61, offset 0."},
           {"A===", "Invalid symbol 61, offset 1."},
           {"AA=A", "Invalid symbol 61, offset 2."},
           {"AA==AAAA", "Invalid symbol 61, offset 2."},
           {"AAA==", "Invalid symbol 61, offset 3."},
           {"AA===", "Invalid symbol 61, offset 2."},
           {"AAAA=", "Invalid symbol 61, offset 4."},
           {"AA==\n", "Invalid symbol 10, offset 4."},
           {"AA\n=", "Invalid symbol 10, offset 2."},
           {"YWJj\nYWJj", "Invalid symbol 10, offset 4."},
           {"AAAA AAA", "Invalid symbol 32, offset 4."},
           {"AA-_", "Invalid symbol 45, offset 2."},
           {"\xff\xff\xff\xff", "Invalid symbol 255, offset 0."},
           {long_bad, "Invalid symbol 42, offset 57."},
           {long_pad, "Invalid symbol 61, offset 90."},
           {"A", "Invalid input length: 1"},
           {"AAAAA", "Invalid input length: 5"},
       }) {
    EXPECT_EQ(decoded_or_error(text), want) << text;
  }
}

TEST(Base64, RandomBytesRoundTripAndMatchReference) {
  std::mt19937_64 rng(0x5eed);
  for (size_t i = 0; i < 2000; ++i) {
    // The first 64 rounds take the lengths 0 to 63 in turn, which covers all three padding cases
    // many times over. Rounds up to 1899 stay below 300 bytes, and the last hundred may reach
    // 19999.
    const size_t len = i < 64 ? i : rng() % (i < 1900 ? 300 : 20000);
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes)
      b = static_cast<uint8_t>(rng());
    const std::string text = encode_b64(bytes);
    ASSERT_EQ(text, reference_b64(bytes)) << len;
    // The predicted length has to include the padding, since it is compared with the padded text.
    ASSERT_EQ(text.size(), b64_encoded_len(len));
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(*back, bytes);
  }
}

// Grouping starts at the new data, not at the start of the string: the two characters already
// there are kept and do not shift the symbols or the padding, although the total length of 10 is
// no multiple of 4.
TEST(Base64, AppendsAfterExistingText) {
  std::string out = "x:";
  const uint8_t bytes[] = {'a', 'b', 'c', 'd'};
  append_b64(out, bytes);
  EXPECT_EQ(out, "x:YWJjZA==");
}

}  // namespace
}  // namespace kiv::daemon
