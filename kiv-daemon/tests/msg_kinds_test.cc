/*
 * Pins the message kind names and how they map to enum values and record types. The lookups rely
 * on each name's position in its table being equal to its enum value, so a kind added to one must
 * go into the same place in the other. The runtime tests cover lookup, error text and uniqueness,
 * while the record mapping is checked when this compiles.
 */
#include <gtest/gtest.h>

#include <set>

#include "kiv-daemon/ipc/msg.h"

namespace kiv::daemon {
namespace {

// Goes from name to value and back. Matching is on the whole text and case-sensitive: a trailing
// space, a capital letter or an underscore for a hyphen is a miss, and so is the event name
// "output".
TEST(Kinds, RequestsMatchExactlyInOrder) {
  for (size_t i = 0; i < kRequestKinds.size(); ++i) {
    auto k = match_request_kind(kRequestKinds[i]);
    ASSERT_TRUE(k) << kRequestKinds[i];
    EXPECT_EQ(static_cast<size_t>(*k), i);
    EXPECT_EQ(kind_text(*k), kRequestKinds[i]);
  }
  for (std::string_view other : {"hello", "Spawn", "spawn ", "", "output", "net_status"})
    EXPECT_FALSE(match_request_kind(other)) << other;
  EXPECT_EQ(match_request_kind("net-dial-loopback"), RequestKind::NetDialLoopback);
  EXPECT_EQ(match_request_kind("brain-restart"), RequestKind::BrainRestart);
}

TEST(Kinds, UnknownCommandKindIsQuoted) {
  EXPECT_EQ(unknown_command_kind("Spawn"), R"(unknown command kind "Spawn")");
  EXPECT_EQ(unknown_command_kind("hello"), R"(unknown command kind "hello")");
  EXPECT_EQ(unknown_command_kind("a\"b\\c\n"), R"(unknown command kind "a\"b\\c\n")");
  EXPECT_EQ(unknown_command_kind(""), R"(unknown command kind "")");
  // Control characters are escaped by code point, C1 (two bytes in UTF-8) included.
  EXPECT_EQ(unknown_command_kind("a\u0085\u009fb"), R"(unknown command kind "a\u{85}\u{9f}b")");
  // ESC and DEL are escaped, but the printable é passes through as it is, so escaping depends on
  // the character and not on it being outside ASCII.
  EXPECT_EQ(unknown_command_kind("\x1b\x7f\u00e9"),
            "unknown command kind \"\\u{1b}\\u{7f}\u00e9\"");
}

// Only the first kDecodedEventKinds entries of the event table are matched, so their order
// matters: a decodable kind has to stand in that leading part.
TEST(Kinds, EventsTheBrainDecodes) {
  for (size_t i = 0; i < kDecodedEventKinds; ++i) {
    auto k = match_event_kind(kEventKinds[i]);
    ASSERT_TRUE(k) << kEventKinds[i];
    EXPECT_EQ(static_cast<size_t>(*k), i);
  }
  EXPECT_EQ(match_event_kind("viewer_evicted"), EventKind::ViewerEvicted);
  for (std::string_view other :
       {"endpoint-injected", "brain-restarted", "viewer-evicted", "Output", "spawn", ""})
    EXPECT_FALSE(match_event_kind(other)) << other;
}

// The set drops duplicates, so a name shared by the two tables or with the hello kind lowers the
// count. Adding a kind means raising the number here.
TEST(Kinds, FortyDistinctKinds) {
  std::set<std::string_view> all(kRequestKinds.begin(), kRequestKinds.end());
  all.insert(kEventKinds.begin(), kEventKinds.end());
  all.insert(HELLO_KIND);
  EXPECT_EQ(all.size(), 40u);
}

// Each record names the kind it travels under; the five requests without a record carry none.
static_assert(kind_of<SpawnReq> == "spawn");
static_assert(kind_of<NetPresenceSubscribeReq> == "net-presence-subscribe");
static_assert(kind_of<PairJoinReply> == "pair-joined");
static_assert(kind_of<ViewerEvictedEvent> == "viewer_evicted");
static_assert(kind_of<BrainRestarted> == "brain-restarted");
static_assert(kind_of<SubscribedReply> == "subscribed");
// These two records have no kind of their own, which shows as an empty name.
static_assert(kind_of<SessionInfo>.empty() && kind_of<NetStreamInfo>.empty());
static_assert(std::is_same_v<request_record_t<RequestKind::NetStatus>, NoPayload>);
static_assert(std::is_same_v<request_record_t<RequestKind::NetDialLoopback>, NoPayload>);
static_assert(std::is_same_v<request_record_t<RequestKind::NetStreams>, NoPayload>);
static_assert(std::is_same_v<request_record_t<RequestKind::Sessions>, NoPayload>);
static_assert(std::is_same_v<request_record_t<RequestKind::BrainRestart>, NoPayload>);
static_assert(record_name<SubscribedReply>() == "SubscribedReply");
static_assert(record_name<NetSent>() == "NetSent");

}  // namespace
}  // namespace kiv::daemon
