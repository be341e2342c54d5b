/*
 * Pins down the JSON helpers by their exact results: parsed values and error positions, the
 * nesting limit, notes on repeated members, equality, and the text forms used for messages and for
 * output. Tests with many inputs run a table of cases and print the case on failure. Expected
 * strings are compared literally, so a change of spacing, number format or escape style shows up
 * here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kiv::json {
namespace {

TEST(JsonParse, AcceptsOneValueWithSurroundingWhitespace) {
  auto v = parse(" \n{\"a\":[1,2.5,\"x\",null,true]}\t ");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"a":[1,2.5,"x",null,true]})");
}

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string suffix;
  };
  // Only the position is compared, not the wording before it. In "{} x" the stray x is the fourth
  // character, hence column 4; the case on the second line leaves its column open.
  for (const Case& c : std::vector<Case>{
           {"", " at line 1 column 0"},
           {"{} x", " at line 1 column 4"},
           {"{\n  \"a\": tru }", " at line 2 column "},
           {"\xEF\xBB\xBF{}", " at line 1 column 1"},  // byte-order mark refused
       }) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().find(c.suffix), std::string::npos) << v.error();
  }
}

TEST(JsonParse, DepthIsCapped) {
  // Exactly kMaxDepth nested arrays must still parse, and one level more must fail.
  std::string ok(kMaxDepth, '['), deep(kMaxDepth + 1, '[');
  ok += std::string(kMaxDepth, ']');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(parse(ok));
  auto v = parse(deep);
  ASSERT_FALSE(v);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(v.error().rfind("recursion limit exceeded at line 1 column", 0), 0u) << v.error();
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1 << 20, '[')));
}

TEST(JsonParse, RepeatedMemberKeepsLastValueInFirstPlaceAndIsNoted) {
  auto doc = parse_document(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump(doc->value), R"({"a":3,"b":{"c":2}})");
  // One note belongs to the outer object and one to the inner, which is why each lookup below
  // finds a single entry.
  ASSERT_EQ(doc->duplicates.size(), 2u);
  ASSERT_EQ(doc->duplicates_in(doc->value).size(), 1u);
  EXPECT_EQ(doc->duplicates_in(doc->value)[0].key, "a");
  ASSERT_EQ(doc->duplicates_in(doc->value["b"]).size(), 1u);
  EXPECT_EQ(doc->duplicates_in(doc->value["b"])[0].key, "c");
  EXPECT_TRUE(doc->duplicates_in(doc->value["a"]).empty());
}

TEST(JsonParse, EveryRepeatedNameIsNotedOnceWhereItFirstRepeats) {
  const std::string text = R"({"x":0,"x":1,"k":2,"y":3,"k":4,"x":5,"y":6,"k":7})";
  auto doc = parse_document(text);
  ASSERT_TRUE(doc);
  const auto& dups = doc->duplicates_in(doc->value);
  ASSERT_EQ(dups.size(), 3u);
  EXPECT_EQ(dups[0].key, "x");
  // Adding 3 skips the quoted one-letter name, so the offset is that of the colon after it: the
  // second "x" starts at 7 and its note says 10.
  EXPECT_EQ(dups[0].offset, text.find(R"("x":1)") + 3);
  EXPECT_EQ(dups[1].key, "k");
  EXPECT_EQ(dups[1].offset, text.find(R"("k":4)") + 3);
  // The third "x" comes before the second "y" yet adds no note, so the order is that of first
  // repeats: x, k, y.
  EXPECT_EQ(dups[2].key, "y");
  EXPECT_EQ(dups[2].offset, text.find(R"("y":6)") + 3);
}

TEST(JsonParse, ManyMembersAndManyRepeatsStayFast) {
  std::string text = "{";
  // Distinct names make a linear search per member show: 200000 of them would need about 20
  // billion comparisons.
  for (int i = 0; i < 200000; ++i)
    text += "\"k" + std::to_string(i) + "\":0,";
  for (int i = 0; i < 200000; ++i)
    text += "\"k7\":1,";
  text += "\"end\":0}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  // The repeats of k7 add no members, which leaves the 200000 distinct names and "end".
  EXPECT_EQ(v->size(), 200001u);
  EXPECT_EQ((*v)["k7"], 1);
}

TEST(JsonEqual, IgnoresMemberOrderButNotNumberKinds) {
  auto a = *parse(R"({"x":1,"y":[1,{"p":null,"q":"s"}]})");
  auto b = *parse(R"({"y":[1,{"q":"s","p":null}],"x":1})");
  EXPECT_TRUE(json_equal(a, b));
  EXPECT_FALSE(json_equal(*parse("1"), *parse("1.0")));
  EXPECT_FALSE(json_equal(*parse("[1,2]"), *parse("[2,1]")));
  EXPECT_FALSE(json_equal(*parse(R"({"x":1})"), *parse(R"({"x":1,"y":2})")));
  EXPECT_TRUE(json_equal(Json(int64_t{5}), Json(uint64_t{5})));
  // Converted to unsigned, -1 becomes UINT64_MAX, so comparing after a plain cast would wrongly
  // find these equal.
  EXPECT_FALSE(json_equal(Json(int64_t{-1}), Json(UINT64_MAX)));
}

TEST(JsonDescribe, NamesWhatWasFound) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An integer cannot hold the sign of -0, so it is described as floating point, unlike 0. The
  // long number is 2^64 - 1, the largest unsigned 64-bit value, and must not turn into a float.
  for (const Case& c : std::vector<Case>{
           {"null", "null"},
           {"true", "boolean `true`"},
           {"5", "integer `5`"},
           {"-7", "integer `-7`"},
           {"-0", "floating point `-0.0`"},
           {"0", "integer `0`"},
           {"18446744073709551615", "integer `18446744073709551615`"},
           {"1.5", "floating point `1.5`"},
           {"24.0", "floating point `24.0`"},
           {"1e2", "floating point `100.0`"},
           {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
           {R"("a\u0085\u009fb\u00e9")", "string \"a\\u{85}\\u{9f}b\u00e9\""},
           {"[]", "sequence"},
           {"{}", "map"},
       }) {
    EXPECT_EQ(describe_unexpected(*parse(c.text)), c.want) << c.text;
  }
}

TEST(JsonQuote, EscapesTheControlCodePointsAndKeepsOtherText) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
           // C0 and DEL
           {"a\x01z", R"("a\u{1}z")"},
           {"\x1b[31m", R"("\u{1b}[31m")"},
           {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
           // C1: U+0080..U+009F, two bytes each in UTF-8
           {"a\u0085\u009fb", R"("a\u{85}\u{9f}b")"},
           {"\u0080", R"("\u{80}")"},
           // Other characters stay, the first after C1 included.
           {"\u00a0caf\u00e9 \u65e5 \U0001f600", "\"\u00a0caf\u00e9 \u65e5 \U0001f600\""},
           // Bytes outside well-formed UTF-8, one escape each: a lone continuation byte, a lone
           // 0x9B (CSI to a terminal reading 8-bit controls), a cut sequence, an overlong form, a
           // surrogate, a code point above U+10FFFF, a byte that never occurs.
           {"\x85", R"("\x85")"},
           {"\x9b[31m", R"("\x9b[31m")"},
           {"\xc2", R"("\xc2")"},
           {"\xe2\x82!", R"("\xe2\x82!")"},
           {"\xc0\x80", R"("\xc0\x80")"},
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
           {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
           {"\xff\u0085", R"("\xff\u{85}")"},
       }) {
    const std::string got = quote(c.text);
    EXPECT_EQ(got, c.want) << c.want;
    // Must hold for the ill-formed inputs too, since their bad bytes come out as ASCII escapes.
    EXPECT_TRUE(is_valid_utf8(got)) << c.want;
  }
}

TEST(JsonDump, PrettyFormMatchesTheStateFiles) {
  auto v = *parse(R"({"a":[],"b":{},"c":[1,{"d":"e"}]})");
  // Empty containers stay on one line, while filled ones give each element its own line, two
  // spaces deeper per level.
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"e\"\n    }\n "
            " ]\n}");
}

TEST(JsonDump, ExactFormsRefuseInvalidUtf8) {
  Json v = Json::object();
  v["a"] = "fine";
  EXPECT_EQ(*dump_exact(v), R"({"a":"fine"})");
  EXPECT_EQ(*dump_pretty_exact(v), "{\n  \"a\": \"fine\"\n}");
  v["b"] = std::string("x\xFF");
  // The index counts bytes within the offending string, not within the output: x is at 0 and the
  // bad byte at 1.
  EXPECT_EQ(dump_exact(v).error(), "invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_FALSE(dump_pretty_exact(v));
  EXPECT_EQ(dump(v), "{\"a\":\"fine\",\"b\":\"x\xEF\xBF\xBD\"}");  // the lenient form replaces
}

}  // namespace
}  // namespace kiv::json
