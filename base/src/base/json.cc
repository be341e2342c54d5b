/*
 * Parses JSON text into a value plus the positions that messages need, and writes values back as
 * text. parse_document runs nlohmann's SAX reader over an iterator that publishes its progress
 * through a shared pointer; Builder receives the events, keeps a stack of the open containers and
 * reads that pointer to learn where it stands. After a successful parse, take moves the result out
 * of the Builder. The dump functions differ in indentation and in whether invalid UTF-8 is
 * replaced or reported, and the remaining functions compare values or word them for messages.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>

#include "base/text.h"

namespace kiv::json {

namespace {

// An input iterator over the text that publishes how far the reader has read, so SAX events can
// be given positions.
struct TrackingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points at a variable outside the iterator, because the reader works on its own copy: a
  // position kept only in here would be out of Builder's reach.
  const char** mark = nullptr;

  reference operator*() const { return *p; }
  TrackingIter& operator++() {
    ++p;
    *mark = p;
    return *this;
  }
  // Goes through the prefix form so that the mark moves as well.
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
};

// Objects with more members than this get a hash index so repeated names are found in O(1).
constexpr size_t kIndexThreshold = 16;

// Assembles the tree from SAX events. Scalars go through put, containers through open and close. A
// handler that returns false stops the reader, and error() and error_offset() then say why and
// where.
class Builder {
 public:
  Builder(const char* begin, const char** mark) : begin_(begin), mark_(mark) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  // The reader reports only negative integers here, so 0 is the text "-0": that is the
  // floating-point value -0.0, not the integer 0 (which no integer member would then refuse).
  bool number_integer(Json::number_integer_t v) { return put(v == 0 ? Json(-0.0) : Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the member's value and leaves the name, and the slot of a repeated one, in the
  // frame for place to pick up. A repeated name keeps its first position and takes the last value:
  // {"a":1,"b":2,"a":3} gives a=3, then b=2, with one duplicate noted.
  bool key(std::string& k) {
    Frame& f = stack_.back();
    auto& obj = members_of(f.node->get_ref<Json::object_t&>());
    // Built once, when a name arrives with 16 members already stored; from then on place adds each
    // new member to it.
    if (!f.index && obj.size() >= kIndexThreshold) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < obj.size(); ++i)
        f.index->emplace(obj[i].first, i);
    }
    f.slot = find_member(f, obj, k);
    if (f.slot != kNone) {
      // Each name is noted once, where it repeats for the first time.
      if (f.repeated.size() <= f.slot) f.repeated.resize(obj.size());
      if (!f.repeated[f.slot]) {
        f.repeated[f.slot] = true;
        // The name is copied because the frame takes the original below.
        f.dups.push_back(Duplicate{k, offset()});
      }
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's text starts with "[json.exception.parse_error.N] parse error at line L, column C:
    // "; keep what follows and add our own position.
    std::string what = ex.what();
    auto colon = what.find(": ");
    error_ = colon == std::string::npos ? what : what.substr(colon + 2);
    error_offset_ = offset();
    return false;
  }

  // Good for one call after a successful parse, since it moves the tree and the tables out.
  Document take(std::string_view text) {
    Document doc;
    doc.value = std::move(root_);
    doc.text = text;
    doc.value_end = value_end_;
    doc.child_ends = std::move(child_ends_);
    for (auto& [path, dup] : dups_)
      doc.duplicates.emplace(resolve(doc.value, path), std::move(dup));
    return doc;
  }

  const std::string& error() const { return error_; }
  size_t error_offset() const { return error_offset_; }

 private:
  // No member can have this index, so it stands both for "not found" and for "a new name".
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Frame {
    // Stays valid while the frame is on the stack: the parent can't grow, and so can't move this
    // node, until the container has closed.
    Json* node;
    // Element or member position in the parent; not used for the root.
    size_t index_in_parent;
    std::string key;
    size_t slot = kNone;  // existing member index when `key` repeats a name
    std::vector<Duplicate> dups;
    std::vector<bool> repeated;  // by member index: already in `dups`
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Measures what the reader has consumed, not where a token ends: a number is known to be over
  // only once the character after it is read, so its offset can lie past its last digit.
  size_t offset() const { return static_cast<size_t>(*mark_ - begin_); }

  static size_t find_member(const Frame& f, const Json::object_t::Container& obj,
                            const std::string& k) {
    if (f.index) {
      auto it = f.index->find(k);
      return it == f.index->end() ? kNone : it->second;
    }
    for (size_t i = 0; i < obj.size(); ++i)
      if (obj[i].first == k) return i;
    return kNone;
  }

  bool fail(std::string msg) {
    error_ = std::move(msg);
    error_offset_ = offset();
    return false;
  }

  // Places a value in its parent and returns where it now lives.
  Json* place(Json&& v, size_t* index_in_parent) {
    if (stack_.empty()) {
      root_ = std::move(v);
      *index_in_parent = 0;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<Json::array_t&>();
      *index_in_parent = arr.size();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = members_of(f.node->get_ref<Json::object_t&>());
    if (f.slot != kNone) {
      *index_in_parent = f.slot;
      obj[f.slot].second = std::move(v);
      return &obj[f.slot].second;
    }
    *index_in_parent = obj.size();
    // Has to come before the append, which moves the name out of the frame and changes the size
    // used here as the new member's index.
    if (f.index) f.index->emplace(f.key, obj.size());
    // Append without ordered_map's linear search: the name is known to be new.
    obj.emplace_back(std::move(f.key), std::move(v));
    return &obj.back().second;
  }

  bool put(Json&& v) {
    size_t idx;
    place(std::move(v), &idx);
    ended_value();
    return true;
  }

  bool open(Json&& container) {
    // Tested before place, so a refused container leaves the tree as it was. With kMaxDepth
    // containers open, the next one fails, while scalars are still accepted.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    size_t idx;
    Json* node = place(std::move(container), &idx);
    stack_.push_back(Frame{node, idx, {}, kNone, {}, {}, nullptr});
    return true;
  }

  bool close() {
    Frame& f = stack_.back();
    if (!f.dups.empty()) {
      std::vector<size_t> path;
      path.reserve(stack_.size());
      for (size_t i = 1; i < stack_.size(); ++i)
        path.push_back(stack_[i].index_in_parent);
      dups_.emplace_back(std::move(path), std::move(f.dups));
    }
    // Popped before ended_value, which judges the depth by the frames still open: a container
    // directly under the root has to find just the root's frame there. `f` dangles from here on.
    stack_.pop_back();
    ended_value();
    return true;
  }

  // A value (scalar or container) has just been completed at the current depth.
  void ended_value() {
    // No open frame means the whole value is over, one means a direct child of the root; deeper
    // ends are not kept. [1,[2,3]] stores two child ends, for 1 and for the inner array.
    if (stack_.empty()) {
      value_end_ = offset();
    } else if (stack_.size() == 1) {
      child_ends_.push_back(offset());
    }
  }

  static const Json* resolve(const Json& root, const std::vector<size_t>& path) {
    // The root gets null instead of an address: it sits inside the Document and moves with it,
    // while nested values live in heap storage that a move hands over unchanged.
    if (path.empty()) return nullptr;
    const Json* node = &root;
    for (size_t i : path) {
      if (node->is_array()) {
        node = &(*node->get_ptr<const Json::array_t*>())[i];
      } else {
        node = &members_of(*node->get_ptr<const Json::object_t*>())[i].second;
      }
    }
    return node;
  }

  const char* begin_;
  const char** mark_;
  Json root_;
  std::vector<Frame> stack_;
  std::vector<size_t> child_ends_;
  size_t value_end_ = 0;
  std::vector<std::pair<std::vector<size_t>, std::vector<Duplicate>>> dups_;
  std::string error_;
  size_t error_offset_ = 0;
};

void line_column(std::string_view text, size_t offset, size_t* line, size_t* column) {
  offset = std::min(offset, text.size());
  size_t l = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++l;
      line_start = i + 1;
    }
  }
  *line = l;
  *column = offset - line_start;
}

std::string suffix(std::string_view text, size_t offset) {
  size_t line, column;
  line_column(text, offset, &line, &column);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::string Document::position_suffix(size_t offset) const {
  return suffix(text, offset);
}

tl::expected<Document, std::string> parse_document(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The reader underneath silently skips a byte-order mark; a body must be exactly one value.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return tl::unexpected("expected value" + suffix(text, 1));
  }
  const char* mark = begin;
  Builder builder(begin, &mark);
  bool ok = Json::sax_parse(TrackingIter{begin, &mark}, TrackingIter{end, &mark}, &builder,
                            nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) {
    std::string msg = builder.error().empty() ? std::string("invalid JSON") : builder.error();
    return tl::unexpected(msg + suffix(text, builder.error_offset()));
  }
  return builder.take(text);
}

// Drops the positions and the notes on repeated names, so a caller that has to refuse repeats
// needs parse_document.
tl::expected<Json, std::string> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  // The explicit move matters: returning a member of a local would otherwise copy the whole tree.
  return std::move(doc->value);
}

void dump_to(std::string& out, const Json& value) {
  // Invalid UTF-8 in a text (only possible in texts this program made) is written as U+FFFD
  // rather than failing the whole encode.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {
tl::expected<std::string, std::string> dump_strict(const Json& value, int indent) {
  // The strict handler throws on invalid UTF-8; catching it here turns that into an ordinary error
  // result.
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error& e) {
    // "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF": keep the text.
    std::string what = e.what();
    auto bracket = what.find("] ");
    return tl::unexpected(bracket == std::string::npos ? what : what.substr(bracket + 2));
  }
}
}  // namespace

tl::expected<std::string, std::string> dump_exact(const Json& value) {
  return dump_strict(value, -1);
}

tl::expected<std::string, std::string> dump_pretty_exact(const Json& value) {
  return dump_strict(value, 2);
}

// Compares by value: the order of object members doesn't matter, nor does whether an integer is
// stored signed or unsigned. An integer never equals a float, so 1 and 1.0 differ.
bool json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  auto integral = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (integral(a.type()) && integral(b.type())) {
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<uint64_t>() == b.get<uint64_t>();
    // is_number_integer is also true for unsigned values, hence the two extra tests.
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() &&
        !b.is_number_unsigned())
      return a.get<int64_t>() == b.get<int64_t>();
    // One signed, one unsigned: equal only when both are non-negative and agree.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    int64_t sv = s.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64_t and make
    // it equal to that number.
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null:
      return true;
    case T::boolean:
      return a.get<bool>() == b.get<bool>();
    case T::number_float:
      // Plain double comparison: -0.0 equals 0.0, and NaN equals nothing, itself included.
      return a.get<double>() == b.get<double>();
    case T::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Spares a linear search of `y` for each member of `x`. The views and pointers borrow from
      // `y`, which outlives the index. Given equal sizes and unique names, finding each member of
      // `x` is enough.
      std::unordered_map<std::string_view, const Json*> index;
      index.reserve(y.size());
      for (const auto& [k, v] : y)
        index.emplace(k, &v);
      for (const auto& [k, v] : x) {
        auto it = index.find(k);
        if (it == index.end() || !json_equal(v, *it->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::string format_float(double v) {
  // Handled first, so that the ".0" below is not added to these words.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  // Fixed notation gets long: 1e300 takes 301 digits, and the smallest doubles need over 320
  // decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Keeps a whole float distinguishable from an integer: 3 is written as 3.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const size_t n = decode_utf8(text.substr(i), c);
    if (n == 0) {
      // A byte outside well-formed UTF-8 is written as \xHH: the text stays UTF-8, and a lone
      // byte such as 0x9B (CSI to a terminal that reads 8-bit controls) never goes out raw.
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
      // Skips just the one byte, so decoding resumes right behind it: FF 41 becomes \xffA.
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The control characters: C0, DEL and C1 (U+0080..U+009F, two bytes in UTF-8).
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Scalars are shown with their value, containers only by kind, which keeps the text short however
// large they are.
std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      // Read as unsigned, since a value above the int64_t maximum would otherwise print as
      // negative.
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

}  // namespace kiv::json
