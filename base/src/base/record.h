// Declarative records: one description per record drives both its encoder and its decoder.
//
// A record is a plain struct with a specialization of RecordDesc naming it and listing its members
// in declaration order:
//
//   template <> struct kiv::rec::RecordDesc<KillReq> {
//     static constexpr std::string_view name = "KillReq";
//     static constexpr auto members = std::make_tuple(req("session_id", &KillReq::session_id));
//   };
//
// The encoder writes an object with the members in that order. The decoder accepts the object form
// (members in any order, unknown members skipped, missing ones settled in declaration order) and
// the positional array form, and reports failures with fixed texts:
//   missing field `x`                      invalid type: string "5", expected u64
//   invalid value: integer `70000`, expected u16
//   invalid length 1, expected struct InputReq with 4 elements
//   invalid length 5, expected fewer elements in array
//   unknown variant `x`, expected `a` or `b`          duplicate field `x` (read from text only)
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"

namespace kiv::rec {

using json::Json;

struct DecodeError {
  std::string message;
  std::optional<size_t> child;   // member/element of the top-level value where it arose
  std::optional<size_t> offset;  // exact text offset, when known
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

inline tl::unexpected<DecodeError> decode_error(std::string message) {
  return tl::unexpected(DecodeError{std::move(message), std::nullopt, std::nullopt});
}

// What a decode knows beyond the value: the document it came from, when read from text.
struct Ctx {
  const json::Document* doc = nullptr;
  bool is_top(const Json& node) const { return doc != nullptr && &node == &doc->value; }
};

inline tl::unexpected<DecodeError> invalid_type(const Json& found, std::string_view expected) {
  return decode_error("invalid type: " + json::describe_unexpected(found) + ", expected " +
                      std::string(expected));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(const std::string_view* names, size_t count);

// ---------------------------------------------------------------------------------------------
// Codecs of member types. Each has encode(const T&) -> Json and decode(const Json&, const Ctx&).

template <class T, class Enable = void>
struct Codec;

template <class T>
struct IntName;
template <>
struct IntName<uint64_t> {
  static constexpr std::string_view v = "u64";
};
template <>
struct IntName<uint32_t> {
  static constexpr std::string_view v = "u32";
};
template <>
struct IntName<uint16_t> {
  static constexpr std::string_view v = "u16";
};
template <>
struct IntName<uint8_t> {
  static constexpr std::string_view v = "u8";
};
template <>
struct IntName<int64_t> {
  static constexpr std::string_view v = "i64";
};
template <>
struct IntName<int32_t> {
  static constexpr std::string_view v = "i32";
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json encode(const T& v) { return Json(v); }
  static Decoded<T> decode(const Json& j, const Ctx&) {
    using L = std::numeric_limits<T>;
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max())) return out_of_range(j);
      return static_cast<T>(u);
    }
    if (j.is_number_integer()) {  // negative
      int64_t i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return out_of_range(j);
      } else {
        if (i < static_cast<int64_t>(L::min()) || i > static_cast<int64_t>(L::max()))
          return out_of_range(j);
        return static_cast<T>(i);
      }
    }
    return invalid_type(j, IntName<T>::v);
  }
  static tl::unexpected<DecodeError> out_of_range(const Json& j) {
    return decode_error("invalid value: " + json::describe_unexpected(j) + ", expected " +
                        std::string(IntName<T>::v));
  }
};

template <>
struct Codec<bool> {
  static Json encode(const bool& v) { return Json(v); }
  static Decoded<bool> decode(const Json& j, const Ctx&) {
    if (!j.is_boolean()) return invalid_type(j, "a boolean");
    return j.get<bool>();
  }
};

template <>
struct Codec<std::string> {
  static Json encode(const std::string& v) { return Json(v); }
  static Decoded<std::string> decode(const Json& j, const Ctx&) {
    if (!j.is_string()) return invalid_type(j, "a string");
    return j.get_ref<const std::string&>();
  }
};

// A free JSON value, carried unchanged; null is a value.
template <>
struct Codec<Json> {
  static Json encode(const Json& v) { return v; }
  static Decoded<Json> decode(const Json& j, const Ctx&) { return j; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json encode(const std::vector<T>& v) {
    Json arr = Json::array();
    auto& a = arr.get_ref<Json::array_t&>();
    a.reserve(v.size());
    for (const auto& e : v)
      a.push_back(Codec<T>::encode(e));
    return arr;
  }
  static Decoded<std::vector<T>> decode(const Json& j, const Ctx& ctx) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    std::vector<T> out;
    const auto& a = j.get_ref<const Json::array_t&>();
    out.reserve(a.size());
    for (const auto& e : a) {
      auto d = Codec<T>::decode(e, ctx);
      if (!d) return tl::unexpected(std::move(d.error()));
      out.push_back(std::move(*d));
    }
    return out;
  }
};

// A map keyed by text: an object whose member values are each decoded as T, held sorted by name
// bytes. A repeated name keeps its last value, as in any free JSON object.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static Json encode(const Map& m) {
    Json obj = Json::object();
    auto& o = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    for (const auto& [k, v] : m)
      o.emplace_back(k, Codec<T>::encode(v));
    return obj;
  }
  static Decoded<Map> decode(const Json& j, const Ctx& ctx) {
    if (!j.is_object()) return invalid_type(j, "a map");
    Map out;
    for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) {
      auto d = Codec<T>::decode(v, ctx);
      if (!d) return tl::unexpected(std::move(d.error()));
      out.insert_or_assign(k, std::move(*d));
    }
    return out;
  }
};

// An optional value: null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
  static Decoded<std::optional<T>> decode(const Json& j, const Ctx& ctx) {
    if (j.is_null()) return std::optional<T>();
    auto d = Codec<T>::decode(j, ctx);
    if (!d) return tl::unexpected(std::move(d.error()));
    return std::optional<T>(std::move(*d));
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations of plain values, written as their text.
//
//   template <> struct kiv::rec::EnumDesc<Role> {
//     static constexpr std::array<std::pair<Role, std::string_view>, 2> values{
//         {{Role::Broker, "broker"}, {Role::Brain, "brain"}}};
//   };

template <class E>
struct EnumDesc;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  EnumDesc<E>::values;
};

template <class E>
std::string_view enum_text(E v) {
  for (const auto& [e, text] : EnumDesc<E>::values)
    if (e == v) return text;
  return {};
}

template <class E>
std::string enum_expected() {
  constexpr size_t n = EnumDesc<E>::values.size();
  std::array<std::string_view, n> names;
  for (size_t i = 0; i < n; ++i)
    names[i] = EnumDesc<E>::values[i].second;
  return expected_list(names.data(), n);
}

template <DescribedEnum E>
struct Codec<E> {
  static Json encode(const E& v) { return Json(std::string(enum_text(v))); }
  static Decoded<E> decode(const Json& j, const Ctx&) {
    if (j.is_string()) return by_text(j.get_ref<const std::string&>());
    if (j.is_object()) {
      const auto& o = j.get_ref<const Json::object_t&>();
      if (o.size() != 1) return decode_error("invalid value: map, expected map with a single key");
      auto e = by_text(o.front().first);
      if (!e) return e;
      if (!o.front().second.is_null()) return invalid_type(o.front().second, "unit");
      return e;
    }
    return invalid_type(j, "string or map");
  }
  static Decoded<E> by_text(std::string_view text) {
    for (const auto& [e, t] : EnumDesc<E>::values)
      if (t == text) return e;
    return decode_error("unknown variant `" + std::string(text) + "`, expected " +
                        enum_expected<E>());
  }
};

// ---------------------------------------------------------------------------------------------
// Untagged alternatives: a type derived from std::variant whose JSON form is that of whichever
// alternative it holds. Decoding tries the alternatives in their order and takes the first that
// decodes; when none does: "data did not match any variant of untagged enum <name>".
//
//   struct PidValue : std::variant<uint32_t, std::string> { using variant::variant; };
//   template <> struct kiv::rec::UntaggedDesc<PidValue> {
//     static constexpr std::string_view name = "PidValue";
//   };

template <class V>
struct UntaggedDesc;

namespace detail {
template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
}  // namespace detail

template <class V>
concept DescribedUntagged = requires(const V& v) {
  UntaggedDesc<V>::name;
  detail::variant_base(v);
};

template <DescribedUntagged V>
struct Codec<V> {
  using Base = decltype(detail::variant_base(std::declval<const V&>()));

  static Json encode(const V& v) {
    return std::visit(
        [](const auto& alt) { return Codec<std::decay_t<decltype(alt)>>::encode(alt); },
        static_cast<const Base&>(v));
  }
  static Decoded<V> decode(const Json& j, const Ctx& ctx) { return try_from<0>(j, ctx); }

 private:
  template <size_t I>
  static Decoded<V> try_from(const Json& j, const Ctx& ctx) {
    if constexpr (I == std::variant_size_v<Base>) {
      return decode_error("data did not match any variant of untagged enum " +
                          std::string(UntaggedDesc<V>::name));
    } else {
      using A = std::variant_alternative_t<I, Base>;
      auto d = Codec<A>::decode(j, ctx);
      if (d) return V(std::in_place_index<I>, std::move(*d));
      return try_from<I + 1>(j, ctx);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

enum class Absent {
  Required,          // missing: "missing field `x`"; always written
  Default,           // missing: the default; always written
  DefaultOmitEmpty,  // missing: the default; not written when empty
  OptionalOmit,      // std::optional; missing or null: absent; not written when absent
  OptionalNull,      // std::optional; missing or null: absent; written as null when absent
};

template <class R, class T>
struct Member {
  using Record = R;
  using Type = T;
  std::string_view name;
  T R::*ptr;
  Absent absent;
  bool array_optional;  // may be left off the end of the array form
  T (*make_default)();  // the default when missing; the type's empty value when null

  // The array form must hold this member although the object form may leave it out.
  constexpr Member array_required() const {
    Member m = *this;
    m.array_optional = false;
    return m;
  }
};

template <class R, class T>
constexpr Member<R, T> req(std::string_view name, T R::*ptr) {
  return {name, ptr, Absent::Required, false, nullptr};
}
template <class R, class T>
constexpr Member<R, T> dflt(std::string_view name, T R::*ptr, T (*make_default)() = nullptr) {
  return {name, ptr, Absent::Default, true, make_default};
}
template <class R, class T>
constexpr Member<R, T> dflt_omit_empty(std::string_view name, T R::*ptr) {
  return {name, ptr, Absent::DefaultOmitEmpty, true, nullptr};
}
template <class R, class T>
constexpr Member<R, std::optional<T>> opt_omit(std::string_view name, std::optional<T> R::*ptr) {
  return {name, ptr, Absent::OptionalOmit, true, nullptr};
}
template <class R, class T>
constexpr Member<R, std::optional<T>> opt_null(std::string_view name, std::optional<T> R::*ptr) {
  return {name, ptr, Absent::OptionalNull, true, nullptr};
}

// Whether a record also accepts the positional array form.
enum class ArrayForm { Accepted, Refused };

template <class R>
struct RecordDesc;

template <class R>
concept DescribedRecord = requires {
  RecordDesc<R>::name;
  RecordDesc<R>::members;
};

template <class R>
constexpr ArrayForm array_form_of() {
  if constexpr (requires { RecordDesc<R>::array_form; }) {
    return RecordDesc<R>::array_form;
  } else {
    return ArrayForm::Accepted;
  }
}

namespace detail {

template <class Tuple, class F, size_t... I>
constexpr bool for_each_until(const Tuple& t, F&& f, std::index_sequence<I...>) {
  // Calls f(member, index) in order until one returns false; returns false when one did.
  return (f(std::get<I>(t), I) && ...);
}

template <class Tuple, class F>
constexpr bool for_each_member(const Tuple& t, F&& f) {
  return for_each_until(t, std::forward<F>(f),
                        std::make_index_sequence<std::tuple_size_v<std::decay_t<Tuple>>>{});
}

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class M>
void set_absent(typename M::Record& r, const M& m) {
  if (m.make_default != nullptr) {
    r.*(m.ptr) = m.make_default();
  } else {
    r.*(m.ptr) = typename M::Type{};
  }
}

std::string length_expectation(std::string_view name, size_t count);

}  // namespace detail

template <DescribedRecord R>
Json encode_record(const R& r) {
  Json obj = Json::object();
  auto& o = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  detail::for_each_member(RecordDesc<R>::members, [&](const auto& m, size_t) {
    using T = typename std::decay_t<decltype(m)>::Type;
    const T& v = r.*(m.ptr);
    switch (m.absent) {
      case Absent::DefaultOmitEmpty:
        if (detail::is_empty_value(v)) return true;
        break;
      case Absent::OptionalOmit:
        if constexpr (requires { v.has_value(); }) {
          if (!v.has_value()) return true;
        }
        break;
      default:
        break;
    }
    o.emplace_back(std::string(m.name), Codec<T>::encode(v));
    return true;
  });
  return obj;
}

template <DescribedRecord R>
Decoded<R> decode_record(const Json& j, const Ctx& ctx) {
  constexpr auto& members = RecordDesc<R>::members;
  constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(members)>>;
  const std::string_view name = RecordDesc<R>::name;
  const bool top = ctx.is_top(j);
  R r{};
  std::optional<DecodeError> err;

  auto fail_at = [&](DecodeError e, size_t index) {
    if (top) e.child = index;
    err = std::move(e);
    return false;
  };

  if (j.is_object()) {
    const auto& o = json::members_of(j.get_ref<const Json::object_t&>());
    if (ctx.doc != nullptr) {
      // The first of this record's own members to repeat is refused where it repeats; unknown
      // members may repeat freely, also before it.
      for (const json::Duplicate& dup : ctx.doc->duplicates_in(j)) {
        bool known = !detail::for_each_member(
            members, [&](const auto& m, size_t) { return m.name != dup.key; });
        if (known) {
          return tl::unexpected(
              DecodeError{"duplicate field `" + dup.key + "`", std::nullopt, dup.offset});
        }
      }
    }
    std::array<bool, count> seen{};
    for (size_t i = 0; i < o.size() && !err; ++i) {
      const std::string& key = o[i].first;
      const Json& value = o[i].second;
      detail::for_each_member(members, [&](const auto& m, size_t mi) {
        if (m.name != key) return true;
        using T = typename std::decay_t<decltype(m)>::Type;
        auto d = Codec<T>::decode(value, ctx);
        if (!d) return fail_at(std::move(d.error()), i);
        r.*(m.ptr) = std::move(*d);
        seen[mi] = true;
        return false;
      });
    }
    if (err) return tl::unexpected(std::move(*err));
    detail::for_each_member(members, [&](const auto& m, size_t mi) {
      if (seen[mi]) return true;
      if (m.absent == Absent::Required) {
        err =
            DecodeError{"missing field `" + std::string(m.name) + "`", std::nullopt, std::nullopt};
        return false;
      }
      detail::set_absent(r, m);
      return true;
    });
    if (err) return tl::unexpected(std::move(*err));
    return r;
  }

  if (j.is_array() && array_form_of<R>() == ArrayForm::Accepted) {
    const auto& a = j.get_ref<const Json::array_t&>();
    detail::for_each_member(members, [&](const auto& m, size_t mi) {
      using T = typename std::decay_t<decltype(m)>::Type;
      if (mi < a.size()) {
        auto d = Codec<T>::decode(a[mi], ctx);
        if (!d) return fail_at(std::move(d.error()), mi);
        r.*(m.ptr) = std::move(*d);
        return true;
      }
      if (!m.array_optional) {
        err = DecodeError{"invalid length " + std::to_string(mi) + ", expected " +
                              detail::length_expectation(name, count),
                          std::nullopt, std::nullopt};
        return false;
      }
      detail::set_absent(r, m);
      return true;
    });
    if (err) return tl::unexpected(std::move(*err));
    if (a.size() > count) {
      return decode_error("invalid length " + std::to_string(a.size()) +
                          ", expected fewer elements in array");
    }
    return r;
  }

  return invalid_type(j, "struct " + std::string(name));
}

// A record that is only ever written says `static constexpr bool encode_only = true;` in its
// RecordDesc: its codec then has no decode, so no reader can pick it by mistake.
template <class R>
constexpr bool encode_only_of() {
  if constexpr (requires { RecordDesc<R>::encode_only; }) {
    return RecordDesc<R>::encode_only;
  } else {
    return false;
  }
}

template <DescribedRecord R>
struct Codec<R> {
  static Json encode(const R& r) { return encode_record(r); }
  static Decoded<R> decode(const Json& j, const Ctx& ctx) requires(!encode_only_of<R>()) {
    return decode_record<R>(j, ctx);
  }
};

// Whether a type has a decoder.
template <class T>
concept Decodable = requires(const Json& j, const Ctx& ctx) {
  Codec<T>::decode(j, ctx);
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Encodes any described type (record, enumeration, member type) as a JSON value.
template <class T>
Json encode(const T& v) {
  return Codec<T>::encode(v);
}

// Decodes from a JSON value (a payload): repeated members were already merged, errors carry no
// position.
template <class T>
tl::expected<T, std::string> decode(const Json& j) {
  auto d = Codec<T>::decode(j, Ctx{});
  if (!d) return tl::unexpected(std::move(d.error().message));
  return std::move(*d);
}

// Decodes from JSON text: a record's own member given twice is refused, and every error ends with
// " at line L column C".
template <class T>
tl::expected<T, std::string> decode_text(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  auto d = Codec<T>::decode(doc->value, Ctx{&*doc});
  if (!d) {
    const DecodeError& e = d.error();
    size_t offset = doc->value_end;
    if (e.offset) {
      offset = *e.offset;
    } else if (e.child && *e.child < doc->child_ends.size()) {
      offset = doc->child_ends[*e.child];
    }
    return tl::unexpected(e.message + doc->position_suffix(offset));
  }
  return std::move(*d);
}

}  // namespace kiv::rec
