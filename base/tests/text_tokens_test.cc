// Splitting at white space and reading decimal numbers, as the effect journal and the
// environment settings read them.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace kiv {
namespace {

TEST(SplitWhiteSpace, RunsOfUnicodeWhiteSpaceSeparate) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"", {}},
      {" \t\r\n", {}},
      {"DONE 0 7", {"DONE", "0", "7"}},
      {"  DONE\t\t0 \x0b\x0c 7  ", {"DONE", "0", "7"}},
      {"a\xc2\xa0"
       "b\xe2\x80\x83"
       "c\xe3\x80\x80"
       "d\xc2\x85"
       "e",
       {"a", "b", "c", "d", "e"}},
      {"a\xe2\x80\x8b"
       "b",
       {"a\xe2\x80\x8b"
        "b"}},                            // zero-width space is not white space
      {"\xff a\xc3", {"\xff", "a\xc3"}},  // stray bytes stay inside pieces
  };
  for (const auto& [text, pieces] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_white_space(text), pieces);
  }
}

TEST(ParseU64, DigitsWithOneOptionalPlus) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"8", 8},
      {"+8", 8},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {"-1", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"8x", std::nullopt},
      {"0x10", std::nullopt},
      {"\xef\xbc\x98", std::nullopt},  // a full-width digit
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_u64(text), value);
  }
}

}  // namespace
}  // namespace kiv
