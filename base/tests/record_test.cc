/*
 * Checks how structs, enums, variants and maps become JSON and come back through compile-time
 * descriptors. Small types are declared first and described by specializing templates in kiv::rec;
 * the tests then run them through encode, decode and decode_text. decode takes an already parsed
 * value and gives a bare message, while the decode_text errors checked here also end with a line
 * and column. Messages are compared whole, so rewording one, or reordering a descriptor, fails
 * these tests.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <map>
#include <variant>

namespace {

enum class Color { Red, Green, Blue };

// Mixes required, defaulted and optional members of several widths, so one record can reach each
// of the rules in the decode table.
struct Sample {
  uint64_t id = 0;
  std::vector<std::string> tags;
  uint16_t rows = 0;
  std::string label;
  std::optional<std::string> note;
  std::optional<int32_t> code;
  Color color = Color::Green;
  kiv::json::Json extra;
};

// Green is not the zero value: a decoder that merely value-initialized a missing color would give
// Red, and the check in the array-form test would catch it.
Color default_color() {
  return Color::Green;
}

struct One {
  uint64_t id = 0;
};

// The order of the alternatives is the order in which decoding tries them, so swapping them
// changes the indexes checked below.
struct Pid : std::variant<uint32_t, std::string> {
  using variant::variant;
};

// std::map sorts its keys, so the encoded members come out in key order and not in the order of
// the input text.
struct Holder {
  std::map<std::string, kiv::json::Json> values;
  std::map<std::string, uint16_t> sizes;
};

}  // namespace

namespace kiv::rec {
template <>
struct EnumDesc<Color> {
  // The order here is the order in which the "unknown variant" message lists the names. The array
  // size must follow the enum: a size too large would leave value-initialized entries of Red with
  // an empty name.
  static constexpr std::array<std::pair<Color, std::string_view>, 3> values{
      {{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}}};
};
template <>
struct RecordDesc<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order of this tuple is both the order of the encoded members and the position of each
  // member in the array form, so moving an entry changes both.
  static constexpr auto members =
      std::make_tuple(req("id", &Sample::id), dflt("tags", &Sample::tags),
                      req("rows", &Sample::rows), dflt("label", &Sample::label),
                      opt_omit("note", &Sample::note), opt_null("code", &Sample::code),
                      dflt("color", &Sample::color, &default_color), dflt("extra", &Sample::extra));
};
template <>
struct UntaggedDesc<Pid> {
  // Only a name is given, since the alternatives come from the variant itself; it appears in the
  // message for a value that fits none of them.
  static constexpr std::string_view name = "Pid";
};
template <>
struct RecordDesc<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto members =
      std::make_tuple(dflt("values", &Holder::values), dflt("sizes", &Holder::sizes));
};
template <>
struct RecordDesc<One> {
  static constexpr std::string_view name = "One";
  static constexpr auto members = std::make_tuple(req("id", &One::id));
};
}  // namespace kiv::rec

namespace kiv::rec {
namespace {

// Returns "ok" or the error text, so that one table column can hold both outcomes. The text must
// be valid JSON, because the table is about record errors and not syntax errors.
std::string decode_error_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto r = decode<Sample>(*v);
  return r ? std::string("ok") : r.error();
}

TEST(Record, EncodesInDeclarationOrderWithAbsentRules) {
  Sample s;
  s.id = 7;
  s.rows = 24;
  // Both optionals are empty here, yet they differ: opt_omit leaves note out, while opt_null
  // writes code as null.
  EXPECT_EQ(json::dump(encode(s)),
            R"({"id":7,"tags":[],"rows":24,"label":"","code":null,"color":"green","extra":null})");
  s.note = "n";
  s.code = -2;
  EXPECT_EQ(
      json::dump(encode(s)),
      R"({"id":7,"tags":[],"rows":24,"label":"","note":"n","code":-2,"color":"green","extra":null})");
}

// In the array form, the length in a message is the position of the required member that is
// missing, not the number of elements given. "[1]" fills id, tags falls back to its default, and
// rows at index 2 is missing, hence "invalid length 2". Nine elements are one more than the eight
// members.
TEST(Record, DecodeTable) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The numbers sit at the edges of their types: 70000 is above the u16 limit of 65535, 2147483648
  // is one above the largest i32, and 18446744073709551616 is one above the largest u64, so the
  // parser hands it over as floating point.
  for (const Case& c : std::vector<Case>{
           {R"({"id":1,"rows":2})", "ok"},
           {R"({"rows":2,"id":1,"unknown":{"deep":[1]}})", "ok"},
           {R"({})", "missing field `id`"},
           {R"({"id":1})", "missing field `rows`"},
           {R"({"id":"5","rows":2})", R"(invalid type: string "5", expected u64)"},
           {R"({"id":1,"rows":70000})", "invalid value: integer `70000`, expected u16"},
           {R"({"id":1,"rows":-1})", "invalid value: integer `-1`, expected u16"},
           {R"({"id":1,"rows":24.0})", "invalid type: floating point `24.0`, expected u16"},
           // "-0" is read as the floating-point value -0.0, refused by every integer type.
           {R"({"id":-0,"rows":1})", "invalid type: floating point `-0.0`, expected u64"},
           {R"({"id":1,"rows":-0})", "invalid type: floating point `-0.0`, expected u16"},
           {R"({"id":1,"rows":1,"code":-0})", "invalid type: floating point `-0.0`, expected i32"},
           {R"([-0,[],1])", "invalid type: floating point `-0.0`, expected u64"},
           {R"({"id":0,"rows":1,"code":0,"extra":-0})", "ok"},
           {R"({"id":18446744073709551615,"rows":1})", "ok"},
           {R"({"id":18446744073709551616,"rows":1})",
            "invalid type: floating point `18446744073709551616.0`, expected u64"},
           {R"({"id":1,"rows":1,"code":2147483648})",
            "invalid value: integer `2147483648`, expected i32"},
           {R"({"id":1,"rows":1,"code":null,"note":null})", "ok"},
           {R"({"id":1,"rows":1,"label":null})", "invalid type: null, expected a string"},
           {R"({"id":1,"rows":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
           {R"({"id":1,"rows":1,"tags":null})", "invalid type: null, expected a sequence"},
           {R"({"id":true,"rows":"x"})", "invalid type: boolean `true`, expected u64"},
           {R"({"id":1,"rows":1,"color":"Red"})",
            "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
           {R"({"id":1,"rows":1,"color":{"blue":null}})", "ok"},
           {R"({"id":1,"rows":1,"color":{"blue":1}})", "invalid type: integer `1`, expected unit"},
           {R"({"id":1,"rows":1,"color":{"blue":null,"red":null}})",
            "invalid value: map, expected map with a single key"},
           {R"({"id":1,"rows":1,"color":null})", "invalid type: null, expected string or map"},
           {"null", "invalid type: null, expected struct Sample"},
           {"5", "invalid type: integer `5`, expected struct Sample"},
           {"[1]", "invalid length 2, expected struct Sample with 8 elements"},
           {"[1,[]]", "invalid length 2, expected struct Sample with 8 elements"},
           {"[1,[],3]", "ok"},
           {"[]", "invalid length 0, expected struct Sample with 8 elements"},
           {R"([1,[],3,"",null,null,"red",{},9])",
            "invalid length 9, expected fewer elements in array"},
       }) {
    EXPECT_EQ(decode_error_of(c.text), c.want) << c.text;
  }
}

TEST(Record, ArrayFormTakesAbsentValuesAtTheEnd) {
  // Five of the eight elements are given, so code, color and extra have to come from their rules
  // for absent values.
  auto r = decode<Sample>(*json::parse(R"([9,["a"],3,"l",null])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(r->label, "l");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->color, Color::Green);
  EXPECT_TRUE(r->extra.is_null());
}

TEST(Record, SingularLengthText) {
  // One has a single member, so the message must say "element" and not "elements".
  EXPECT_EQ(decode<One>(*json::parse("[]")).error(),
            "invalid length 0, expected struct One with 1 element");
}

TEST(Record, FromTextRefusesRepeatedOwnMembersWithPosition) {
  // Column 21 is the closing quote of the second "id", so the repeat is refused at its name,
  // before its value is read.
  auto r = decode_text<Sample>(R"({"id":1,"rows":2,"id":3})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `id` at line 1 column 21");
  // Inside a free value a repeat keeps its last value; an unknown member may repeat too.
  auto ok = decode_text<Sample>(R"({"id":1,"rows":2,"extra":{"a":1,"a":2},"x":1,"x":2})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->extra["a"], 2);
  auto missing = decode_text<Sample>("{\"id\":1}");
  ASSERT_FALSE(missing);
  // Column 8 is the closing brace: a member can only be called missing once the object ends.
  EXPECT_EQ(missing.error(), "missing field `rows` at line 1 column 8");
}

// Every repeated name of an object is seen: the record's own member that repeats first is refused
// where it repeats, even after unknown members that repeated earlier.
TEST(Record, FromTextRefusesTheFirstRepeatedOwnMember) {
  struct Case {
    std::string text;
    std::string want;  // the error, or "ok"
  };
  // In the third row rows repeats at column 47, before id does, so rows is named although id comes
  // first in the descriptor.
  for (const Case& c : std::vector<Case>{
           {R"({"x":0,"x":0,"id":1,"rows":2,"id":3})", "duplicate field `id` at line 1 column 33"},
           {R"({"x":0,"y":0,"x":0,"y":0,"z":0,"z":0,"id":1,"rows":2,"rows":3})",
            "duplicate field `rows` at line 1 column 59"},
           {R"({"id":1,"rows":2,"x":0,"label":"a","x":1,"rows":3,"id":4})",
            "duplicate field `rows` at line 1 column 47"},
           {R"({"id":1,"rows":2,"x":0,"x":0,"x":0,"extra":{"a":1,"a":2},"x":0})", "ok"},
       }) {
    auto r = decode_text<Sample>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.text;
  }
}

TEST(Record, UntaggedTriesAlternativesInOrder) {
  struct Case {
    std::string text;
    std::string want;  // encoded again, or the error
  };
  // 4294967295 is the largest uint32_t and fits the first alternative. 4294967296 does not, and
  // the string alternative takes no numbers, so nothing matches.
  for (const Case& c : std::vector<Case>{
           {"42", "42"},
           {"4294967295", "4294967295"},
           {R"("42")", R"("42")"},
           {"-1", "data did not match any variant of untagged enum Pid"},
           {"4294967296", "data did not match any variant of untagged enum Pid"},
           {"42.0", "data did not match any variant of untagged enum Pid"},
           {"null", "data did not match any variant of untagged enum Pid"},
           {"[1]", "data did not match any variant of untagged enum Pid"},
       }) {
    auto r = decode<Pid>(*json::parse(c.text));
    // Encoding again shows which alternative was held: a number comes back bare, a string comes
    // back in quotes.
    EXPECT_EQ(r ? json::dump(encode(*r)) : r.error(), c.want) << c.text;
  }
  EXPECT_EQ(decode<Pid>(*json::parse("7"))->index(), 0u);
  EXPECT_EQ(decode<Pid>(*json::parse(R"("7")"))->index(), 1u);
}

TEST(Record, MapsDecodeEachValueAndKeepKeyOrder) {
  auto r =
      decode_text<Holder>(R"({"values":{"b":{"x":1},"a":null,"b":[2]},"sizes":{"z":1,"y":2}})");
  ASSERT_TRUE(r) << r.error();
  // A repeated name inside a map keeps its last value, as in any free object.
  EXPECT_EQ(json::dump(encode(*r)), R"({"values":{"a":null,"b":[2]},"sizes":{"y":2,"z":1}})");
  // The number fills columns 15 to 19, and column 20 is the brace after it.
  EXPECT_EQ(decode_text<Holder>(R"({"sizes":{"a":70000}})").error(),
            "invalid value: integer `70000`, expected u16 at line 1 column 20");
  EXPECT_EQ(decode<Holder>(*json::parse(R"({"values":[]})")).error(),
            "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace kiv::rec
