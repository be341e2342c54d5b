/*
 * Pins the JSON form of the network replies and events in both directions. Encoding is compared as
 * exact text, so member order, nulls and left-out members all count. Decoding is checked in two
 * ways: decode_ok yields a record to compare with an expected one, while decode_result yields a
 * text to compare with an exact error message. The error table pairs each input with the
 * decode_result instance for its record type, so one loop serves many types.
 */
#include <gtest/gtest.h>

#include "kiv-daemon/ipc/msg.h"
#include "msg_test_util.h"

namespace kiv::daemon {
namespace {

using testing::decode_ok;
using testing::decode_result;
using testing::DecodeCase;
using testing::encoded;

// Two kinds of absent value appear here. An empty optional such as node_id_hex, op_id, class or
// retry_after_secs leaves its member out, while a null addr or remote_addr is still written as
// null.
TEST(NetworkReplies, Encoding) {
  EXPECT_EQ(encoded(NetStatusReply{false, std::nullopt, nullptr, 0}),
            R"({"enabled":false,"addr":null,"conn_count":0})");
  EXPECT_EQ(encoded(NetStatusReply{true, "ab", json::Json{{"id", "ab"}}, 2}),
            R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":2})");
  EXPECT_EQ(encoded(NetDialed{1, "ab", std::nullopt, false, nullptr}),
            R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})");
  EXPECT_EQ(encoded(NetStreamOpened{3, 1, 9, true}),
            R"({"stream_id":3,"conn_id":1,"op_id":9,"applied_now":true})");
  EXPECT_EQ(encoded(NetStreamOpened{3, 1, std::nullopt, false}),
            R"({"stream_id":3,"conn_id":1,"applied_now":false})");
  EXPECT_EQ(encoded(NetSent{3, 9, false}), R"({"stream_id":3,"op_id":9,"applied_now":false})");
  EXPECT_EQ(encoded(NetStreamsReply{}), R"({"streams":[]})");
  EXPECT_EQ(encoded(NetStreamsReply{{{1, 2, "ab", 3, false, true}}}),
            R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,)"
            R"("finished":false,"initiated_locally":true}]})");
  EXPECT_EQ(encoded(PairJoinReply{true, std::nullopt, std::nullopt, ""}),
            R"({"ok":true,"detail":""})");
  // UINT64_MAX must come out with all twenty digits; a detour through a double would round it up
  // to 18446744073709551616.
  EXPECT_EQ(encoded(PairJoinReply{false, "busy", UINT64_MAX, "try later"}),
            R"({"ok":false,"class":"busy","retry_after_secs":18446744073709551615,)"
            R"("detail":"try later"})");
  EXPECT_EQ(encoded(NetStreamData{1, 2, "YQ=="}), R"({"stream_id":1,"seq":2,"data_b64":"YQ=="})");
  EXPECT_EQ(encoded(NetStreamEof{1, 2}), R"({"stream_id":1,"next_seq":2})");
  EXPECT_EQ(encoded(NetPresenceEvent{0, "connected", 1, "ab"}),
            R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})");
}

// Only members without a default have to be present: enabled alone is enough for NetStatusReply,
// and conn_id with remote_id_hex for NetDialed.
TEST(NetworkReplies, DecodedValues) {
  EXPECT_EQ(decode_ok<NetStatusReply>(R"({"enabled":false})"),
            (NetStatusReply{false, std::nullopt, nullptr, 0}));
  EXPECT_EQ(decode_ok<NetDialed>(R"({"conn_id":1,"remote_id_hex":"ab"})"),
            (NetDialed{1, "ab", std::nullopt, false, nullptr}));
  // The later of two repeated members is the one read.
  EXPECT_EQ(
      decode_ok<NetDialed>(R"({"conn_id":1,"remote_id_hex":"ab","op_id":5,"op_id":null})").op_id,
      std::nullopt);
  // Repeating a required member is no error either; the second conn_id replaces the first, giving
  // 2.
  EXPECT_EQ(decode_ok<NetDialed>(R"({"conn_id":1,"conn_id":2,"remote_id_hex":"ab"})").conn_id, 2u);
  // An array is read by position and may stop before trailing members that have defaults: [1,2]
  // fills stream_id and op_id, and applied_now stays false.
  EXPECT_EQ(decode_ok<NetSent>("[1,2]"), (NetSent{1, 2, false}));
  // streams has a default, so an empty object and an empty array are both complete inputs.
  EXPECT_EQ(decode_ok<NetStreamsReply>("{}"), NetStreamsReply{});
  EXPECT_EQ(decode_ok<NetStreamsReply>("[]"), NetStreamsReply{});
  EXPECT_EQ(decode_ok<NetStreamsReply>(
                R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"a","next_seq":3}]})"),
            (NetStreamsReply{{{1, 2, "a", 3, false, false}}}));
  EXPECT_EQ(decode_ok<PairJoinReply>(R"({"ok":false})"),
            (PairJoinReply{false, std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(decode_ok<PairJoinReply>(R"({"ok":false,"class":null})").class_, std::nullopt);
  // kind is read as free text, so an unfamiliar event kind decodes instead of failing, and
  // remote_id_hex may be empty.
  EXPECT_EQ(
      decode_ok<NetPresenceEvent>(R"({"seq":1,"kind":"weird","conn_id":2,"remote_id_hex":""})")
          .kind,
      "weird");
  const uint64_t max = UINT64_MAX;
  EXPECT_EQ(decode_ok<NetStreamEof>("[18446744073709551615,18446744073709551615]"),
            (NetStreamEof{max, max}));
}

// The two length messages count differently. For a short array the number is the position where a
// required member was missing, followed by the record's full size: [1] for NetDialed gives 1 and
// 5, although two elements would do. For a long array it is the actual length, such as 5 for the
// four-member NetStatusReply.
TEST(NetworkReplies, DecodeErrors) {
  // A default covers a missing member, not a null one, so a null streams fails where {} succeeds.
  // Names match by exact case: Conn_id is passed over as unknown, and the error is then that
  // conn_id is missing.
  for (const DecodeCase& c : std::vector<DecodeCase>{
           {&decode_result<NetStatusReply>, "{}", "missing field `enabled`"},
           {&decode_result<NetStatusReply>, "[]",
            "invalid length 0, expected struct NetStatusReply with 4 elements"},
           {&decode_result<NetStatusReply>, R"([true,null,null,0,0])",
            "invalid length 5, expected fewer elements in array"},
           {&decode_result<NetDialed>, R"(["1","a"])", R"(invalid type: string "1", expected u64)"},
           {&decode_result<NetDialed>, "[1]",
            "invalid length 1, expected struct NetDialed with 5 elements"},
           {&decode_result<NetDialed>, R"({"Conn_id":1,"remote_id_hex":"a"})",
            "missing field `conn_id`"},
           {&decode_result<NetStreamOpened>, "[1]",
            "invalid length 1, expected struct NetStreamOpened with 4 elements"},
           {&decode_result<NetSent>, R"({"stream_id":1})", "missing field `op_id`"},
           {&decode_result<NetSent>, "[1]",
            "invalid length 1, expected struct NetSent with 3 elements"},
           {&decode_result<NetSent>, "[1,2,true,4]",
            "invalid length 4, expected fewer elements in array"},
           {&decode_result<NetSent>, "null", "invalid type: null, expected struct NetSent"},
           {&decode_result<NetStreamsReply>, R"({"streams":null})",
            "invalid type: null, expected a sequence"},
           {&decode_result<NetStreamsReply>,
            R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"a"}]})",
            "missing field `next_seq`"},
           {&decode_result<NetStreamsReply>, R"({"streams":[[1,2,"a"]]})",
            "invalid length 3, expected struct NetStreamInfo with 6 elements"},
           {&decode_result<NetStreamInfo>, R"([1,2,"a",3,false,false,0])",
            "invalid length 7, expected fewer elements in array"},
           {&decode_result<PairJoinReply>, R"({"ok":true,"detail":null})",
            "invalid type: null, expected a string"},
           {&decode_result<PairJoinReply>, "[]",
            "invalid length 0, expected struct PairJoinReply with 4 elements"},
           {&decode_result<PairJoinReply>, R"({"ok":true,"retry_after_secs":-1})",
            "invalid value: integer `-1`, expected u64"},
           {&decode_result<NetStreamData>, "[1,2]",
            "invalid length 2, expected struct NetStreamData with 3 elements"},
           {&decode_result<NetStreamEof>, "[1]",
            "invalid length 1, expected struct NetStreamEof with 2 elements"},
           {&decode_result<NetPresenceEvent>, R"([1,"connected",2])",
            "invalid length 3, expected struct NetPresenceEvent with 4 elements"},
           {&decode_result<NetPresenceEvent>, "1.5",
            "invalid type: floating point `1.5`, expected struct NetPresenceEvent"},
       }) {
    EXPECT_EQ(c.decode(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kiv::daemon
