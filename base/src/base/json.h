// The JSON layer: one value type (insertion-ordered objects), a strict reader with positions in
// its messages, a compact and a pretty writer, and the order-free equality of the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kiv::json {

using Json = nlohmann::ordered_json;

// An object's members as the vector they are stored in (indexable, appendable without a search).
inline Json::object_t::Container& members_of(Json::object_t& o) {
  return static_cast<Json::object_t::Container&>(o);
}
inline const Json::object_t::Container& members_of(const Json::object_t& o) {
  return static_cast<const Json::object_t::Container&>(o);
}

// Nesting deeper than this is refused by the reader (a recursive copy of a very deep value would
// exhaust the stack).
inline constexpr size_t kMaxDepth = 128;

// Where a duplicate member was met while reading, for decoders that refuse one.
struct Duplicate {
  std::string key;
  size_t offset = 0;  // byte offset just after the repeated member name
};

// A value read from text, with what record decoders need to report positions.
struct Document {
  Json value;
  std::string_view text;
  size_t value_end = 0;            // byte offset just after the top-level value
  std::vector<size_t> child_ends;  // for each member/element of the top-level value, in text order
  // Objects in which a member name was repeated (the last value is the one kept), by node; the
  // top-level value is keyed by nullptr since its address changes when the document moves. Each
  // list holds every repeated name of its object once, at its second occurrence, in text order.
  std::unordered_map<const Json*, std::vector<Duplicate>> duplicates;

  // The repeated member names of `node` (a value inside this document); empty when none.
  const std::vector<Duplicate>& duplicates_in(const Json& node) const {
    static const std::vector<Duplicate> none;
    auto it = duplicates.find(&node == &value ? nullptr : &node);
    return it == duplicates.end() ? none : it->second;
  }

  // " at line L column C" for a byte offset into `text`.
  std::string position_suffix(size_t offset) const;
};

// Reads exactly one JSON value with optional surrounding whitespace. A repeated member keeps its
// last value (and is noted in `duplicates`). Errors read "<what> at line L column C".
tl::expected<Document, std::string> parse_document(std::string_view text);

// The same when only the value is wanted.
tl::expected<Json, std::string> parse(std::string_view text);

// Compact text: no whitespace, members in insertion order, UTF-8 kept as is.
std::string dump(const Json& value);
void dump_to(std::string& out, const Json& value);

// Pretty text: one member or element per line, two spaces per level, "name": value, empty
// containers as [] and {}, no final newline.
std::string dump_pretty(const Json& value);

// The same two texts for files that are saved strictly: a string holding invalid UTF-8 fails the
// encode with the writer's message instead of being written as U+FFFD.
tl::expected<std::string, std::string> dump_exact(const Json& value);
tl::expected<std::string, std::string> dump_pretty_exact(const Json& value);

// Equality of the system: order of object members aside, kinds and contents agree, and an integer
// never equals a floating-point number.
bool json_equal(const Json& a, const Json& b);

// How a decode error names what it found: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x" (escaped), sequence, map.
std::string describe_unexpected(const Json& value);

// A text in double quotes with quotes, backslashes and control characters escaped by backslashes.
// It is read as UTF-8 code points: \n, \r, \t and \0 have their short forms, the other control
// characters (C0, DEL, C1) are written \u{1b}, \u{7f}, \u{85}, and every other character stays as
// it is. A byte that is not part of well-formed UTF-8 is written \x and two hex digits (\xff).
std::string quote(std::string_view text);

// A floating-point number written as its shortest round-trip decimal, always with a decimal point
// when finite ("1.0", "0.5", "100000000000000000000.0").
std::string format_float(double v);

}  // namespace kiv::json
