// Every record with both an encoder and a decoder: a random valid record, encoded and read back
// (as text, as a value, and in the positional array form), is the same record.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "kiv-daemon/ipc/msg.h"

namespace kiv::daemon {
namespace {

using json::Json;

// Source of random test values. Each draw advances the one engine, so the values depend on the
// seed and on the order of calls.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must not be 0, since the remainder would be undefined.
  uint64_t below(uint64_t n) { return rng_() % n; }
  bool coin() { return (rng_() & 1) != 0; }

  template <class T>
  T integer() {
    using L = std::numeric_limits<T>;
    // Half of the draws are the type's limits, where range errors show up. For unsigned types the
    // minimum is 0.
    switch (below(4)) {
      case 0:
        return L::max();
      case 1:
        return L::min();
      case 2:
        return static_cast<T>(below(10));
      default:
        // The random shift varies the magnitude, from full-width values down to single bits. It
        // stays within 0 to 63 because shifting 64 bits by 64 is undefined.
        return static_cast<T>(rng_() >> below(64));
    }
  }

  // Texts with the characters JSON must escape, and multi-byte UTF-8.
  std::string text() {
    // The NUL piece is built with an explicit length, since the literal "\0" would convert to an
    // empty string.
    static const std::vector<std::string> pieces = {
        "a",    "Z",    "0", " ", "\"", "\\", "\n", "\t",   std::string(1, '\0'),
        "\x1f", "\x7f", "é", "€", "😀",  "/",  "=",  "PATH", "Path"};
    std::string s;
    for (uint64_t n = below(8); n > 0; --n)
      s += pieces[below(pieces.size())];
    return s;
  }

  Json value(int depth = 0) {
    // Containers are possible at depths 0 to 2 only; from depth 3 the choice is limited to the
    // five scalar cases, which ends the recursion.
    switch (below(depth > 2 ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return coin();
      case 2:
        return integer<uint64_t>();
      case 3:
        // Gives -1 to -1000000, so this case is strictly negative; case 2 supplies the other
        // integers.
        return -static_cast<int64_t>(below(1000000)) - 1;
      case 4:
        return text();
      case 5: {
        Json a = Json::array();
        for (uint64_t n = below(4); n > 0; --n)
          a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // The counter at the end of the name keeps the names in one object distinct, even when
        // text() repeats itself.
        for (uint64_t n = below(4); n > 0; --n)
          o[text() + std::to_string(n)] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Declared ahead because fill calls random_of and random_of calls fill for each member.
template <class T>
T random_of(Gen& g);

// Deduces the member's type from the reference, so the lambda in random_of need not name it.
template <class T>
void fill(Gen& g, T& v) {
  v = random_of<T>(g);
}

// Builds a value by type, and the order of branches matters. bool comes before the integers
// because it is an integral type too, and strings come before the sequence branch because they
// also have push_back.
template <class T>
T random_of(Gen& g) {
  if constexpr (std::is_same_v<T, bool>) {
    return g.coin();
  } else if constexpr (std::is_integral_v<T>) {
    return g.template integer<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return g.text();
  } else if constexpr (std::is_same_v<T, Json>) {
    return g.value();
  } else if constexpr (std::is_same_v<T, std::optional<Json>>) {
    // A present value is never null: null reads back as absent.
    if (g.coin()) return std::nullopt;
    Json v = g.value();
    return v.is_null() ? Json::object() : v;
  } else if constexpr (requires {
                         typename T::value_type;
                         T{}.has_value();
                       }) {
    if (g.coin()) return std::nullopt;
    return random_of<typename T::value_type>(g);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    // A repeated key overwrites the earlier entry, so the map may hold fewer entries than were
    // drawn.
    T m;
    for (uint64_t n = g.below(4); n > 0; --n)
      m[g.text()] = g.text();
    return m;
  } else if constexpr (requires {
                         typename T::value_type;
                         T{}.push_back({});
                       }) {
    T out;
    for (uint64_t n = g.below(4); n > 0; --n)
      out.push_back(random_of<typename T::value_type>(g));
    return out;
  } else if constexpr (std::is_same_v<T, net::AttachIntent>) {
    return static_cast<net::AttachIntent>(g.below(3));
  } else if constexpr (std::is_same_v<T, SubscribedReply>) {
    SubscribedReply r{g.integer<uint64_t>(), {}};
    r.outcome.kind = static_cast<SubscribeOutcome::Kind>(g.below(4));
    // by is filled only for this kind. Decoding ignores it for the other roles, so a text there
    // would be lost and the comparison would fail.
    if (r.outcome.kind == SubscribeOutcome::Kind::BusyControlled) r.outcome.by = g.text();
    return r;
  } else {
    T r{};
    rec::detail::for_each_member(rec::RecordDesc<T>::members, [&](const auto& m, size_t) {
      fill(g, r.*(m.ptr));
      return true;
    });
    return r;
  }
}

// The record as a positional array holding every member, absent ones as null.
template <class R>
Json as_array(const R& r) {
  Json a = Json::array();
  // Every member is pushed, even one the object form would leave out, because a gap would shift
  // the later positions.
  rec::detail::for_each_member(rec::RecordDesc<R>::members, [&](const auto& m, size_t) {
    a.push_back(rec::encode(r.*(m.ptr)));
    return true;
  });
  return a;
}

using Decodable =
    std::tuple<SpawnReq, SubscribeReq, UnsubscribeReq, InputReq, ResizeReq, KillReq, NetDialReq,
               PairJoinReq, NetStreamOpenReq, NetStreamSendReq, EndpointInputReq,
               NetStreamSubscribeReq, NetPresenceSubscribeReq, OutputEvent, Spawned, ExitEvent,
               SubscribedReply, SizeEvent, DisplacedEvent, ViewerEvictedEvent, AppliedEvent,
               SessionInfo, SessionsReply, ErrorEvent, NetStatusReply, NetDialed, NetStreamOpened,
               NetSent, NetStreamInfo, NetStreamsReply, PairJoinReply, NetStreamData, NetStreamEof,
               NetPresenceEvent>;
// Adding or removing a record in the list means changing this count as well.
static_assert(std::tuple_size_v<Decodable> == 34);

// A failed ASSERT returns from this function only, so the remaining record types are still tried.
template <class R>
void round_trip(Gen& g) {
  for (int i = 0; i < 300; ++i) {
    const R r = random_of<R>(g);
    const std::string text = json::dump(rec::encode(r));
    auto from_text = rec::decode_text<R>(text);
    ASSERT_TRUE(from_text) << record_name<R>() << " " << text << ": " << from_text.error();
    ASSERT_EQ(*from_text, r) << record_name<R>() << " " << text;
    auto from_value = rec::decode<R>(*json::parse(text));
    ASSERT_TRUE(from_value && *from_value == r) << record_name<R>() << " " << text;
    // Records without a member description have no array form; SubscribedReply, for one, refuses a
    // sequence.
    if constexpr (rec::DescribedRecord<R>) {
      const Json arr = as_array(r);
      auto from_array = rec::decode<R>(arr);
      ASSERT_TRUE(from_array) << record_name<R>() << " " << json::dump(arr) << ": "
                              << from_array.error();
      ASSERT_EQ(*from_array, r) << record_name<R>() << " " << json::dump(arr);
    }
  }
}

TEST(RoundTrip, EveryDecodableRecord) {
  // The fixed seed makes a failure repeatable. One generator serves the whole list, so moving a
  // record changes the values drawn for those after it.
  Gen g(20260101);
  // The tuple's default-built records serve only to carry their types, and the fold runs
  // round_trip in list order.
  std::apply([&](auto... records) { (round_trip<decltype(records)>(g), ...); }, Decodable{});
}

}  // namespace
}  // namespace kiv::daemon
