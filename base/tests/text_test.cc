#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n abc \v\f", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},            // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\x8A", "x"},    // U+3000, U+200A
      {"\xE2\x80\xA8 x \xE2\x80\xAF", "x"},  // U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},    // nor is the byte-order mark
      {"  \xFF ", "\xFF"},                   // invalid bytes stop trimming, the space goes
      {"x\xE3\x80", "x\xE3\x80"},            // a cut sequence at the end stays
      {" \xE2\x80\x83 ", ""},                // only white space
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(IsValidUtf8, AcceptsWellFormedRejectsTheRest) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain .EXE;.CMD"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace kiv
