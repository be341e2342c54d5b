#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Utf8Lossy, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", r},  // a replacement character of its own stays one
      // The example of the Unicode standard (maximal subparts).
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC3", r},                          // cut at the end
      {"\xF0\x9F\x98", r},                  // cut at the end
      {"\xF0\x9F\x98x", r + "x"},           // cut before another character
      {"\xC0\xAF", r + r},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF\xFE", r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

}  // namespace
}  // namespace kiv
