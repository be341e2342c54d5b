/*
 * Pins the JSON form of the session replies and events. Plain records are checked as exact text
 * when encoded, and as values or error messages when decoded. SubscribedReply has a test of its
 * own because its outcome is not nested: role and by sit beside session_id in one object, and role
 * decides whether by is read. Compile-time checks at the end record which types can be decoded.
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
using Outcome = SubscribeOutcome;

// The absent optionals here, pid, code and controller_by, are written as null and not left out, so
// a reader finds the same members in each message of a kind.
TEST(SessionReplies, Encoding) {
  EXPECT_EQ(encoded(OutputEvent{1, 2, "YQ=="}), R"({"session_id":1,"seq":2,"data_b64":"YQ=="})");
  EXPECT_EQ(encoded(Spawned{1, std::nullopt}), R"({"session_id":1,"pid":null})");
  EXPECT_EQ(encoded(Spawned{1, 4294967295u}), R"({"session_id":1,"pid":4294967295})");
  // An exit code of 2^31 or more arrives as the same 32 bits read as a signed number.
  EXPECT_EQ(encoded(ExitEvent{1, static_cast<int32_t>(uint32_t{0xC000013A})}),
            R"({"session_id":1,"code":-1073741510})");
  EXPECT_EQ(encoded(ExitEvent{1, std::nullopt}), R"({"session_id":1,"code":null})");
  EXPECT_EQ(encoded(SizeEvent{1, 24, 80}), R"({"session_id":1,"rows":24,"cols":80})");
  EXPECT_EQ(encoded(DisplacedEvent{1, ""}), R"({"session_id":1,"by":""})");
  EXPECT_EQ(encoded(ViewerEvictedEvent{1}), R"({"session_id":1})");
  EXPECT_EQ(encoded(AppliedEvent{1, 2, false}),
            R"({"session_id":1,"op_id":2,"applied_now":false})");
  EXPECT_EQ(encoded(SessionsReply{}), R"({"sessions":[]})");
  // Elements of the list use the same encoding as a lone SessionInfo, including an empty endpoint
  // and a null controller_by.
  EXPECT_EQ(encoded(SessionsReply{{{1, "", 0, std::nullopt}, {2, "ep", 5, "me"}}}),
            R"({"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null},)"
            R"({"session_id":2,"endpoint":"ep","resume_seq":5,"controller_by":"me"}]})");
  EXPECT_EQ(encoded(ErrorEvent{"unknown command kind \"x\""}),
            R"({"message":"unknown command kind \"x\""})");
  EXPECT_EQ(encoded(EndpointInjected{"ep", false}), R"({"endpoint":"ep","delivered":false})");
  EXPECT_EQ(encoded(BrainRestarted{true}), R"({"honored":true})");
}

// The four roles share one flat object. by is written for busy_controlled alone, where it can
// carry a reason such as the text below as well as a name.
TEST(SessionReplies, SubscribedMergesTheOutcome) {
  EXPECT_EQ(encoded(SubscribedReply{1, Outcome::controller()}),
            R"({"session_id":1,"role":"controller"})");
  EXPECT_EQ(encoded(SubscribedReply{1, Outcome::viewer()}), R"({"session_id":1,"role":"viewer"})");
  EXPECT_EQ(encoded(SubscribedReply{1, Outcome::took_control()}),
            R"({"session_id":1,"role":"took_control"})");
  EXPECT_EQ(encoded(SubscribedReply{1, Outcome::busy_controlled("viewer cap reached")}),
            R"({"session_id":1,"role":"busy_controlled","by":"viewer cap reached"})");

  // Members may come in any order: role before session_id here, and by before role further down,
  // so by cannot be judged until role is known.
  EXPECT_EQ(decode_ok<SubscribedReply>(R"({"role":"viewer","session_id":4})"),
            (SubscribedReply{4, Outcome::viewer()}));
  // For a role that has no by, the member is skipped like any unknown one. Its type is not checked
  // either, which is why the number 5 passes in the next case.
  EXPECT_EQ(decode_ok<SubscribedReply>(R"({"session_id":4,"role":"viewer","by":"x","z":[1]})"),
            (SubscribedReply{4, Outcome::viewer()}));
  EXPECT_EQ(decode_ok<SubscribedReply>(R"({"session_id":4,"role":"controller","by":5})"),
            (SubscribedReply{4, Outcome::controller()}));
  EXPECT_EQ(decode_ok<SubscribedReply>(R"({"by":"b","session_id":4,"role":"busy_controlled"})"),
            (SubscribedReply{4, Outcome::busy_controlled("b")}));
  EXPECT_EQ(decode_ok<SubscribedReply>(R"({"session_id":4,"role":"took_control"})"),
            (SubscribedReply{4, Outcome::took_control()}));

  // The rows below cover failures in the shared object; by is required, and must be a string, only
  // once role is busy_controlled.
  const auto sub = &decode_result<SubscribedReply>;
  // Common end of the unknown-role messages. The order of names is part of the compared text, so
  // reordering the roles in the decoder's list would show up here.
  const std::string four = "one of `controller`, `viewer`, `busy_controlled`, `took_control`";
  // role must be a plain string in exact lower case. A map such as {"viewer":null} is refused,
  // unlike the intent of a SubscribeReq, which accepts that form. The positional form is refused
  // too, so [1,"viewer"] fails by type and not by length.
  for (const DecodeCase& c : std::vector<DecodeCase>{
           {sub, R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
           {sub, R"({"session_id":1,"role":"busy_controlled","by":null})",
            "invalid type: null, expected a string"},
           {sub, R"({"session_id":1})", "missing field `role`"},
           {sub, R"({"session_id":1,"role":"boss"})", "unknown variant `boss`, expected " + four},
           {sub, R"({"session_id":1,"role":"Viewer"})",
            "unknown variant `Viewer`, expected " + four},
           {sub, R"({"session_id":1,"role":null})",
            "invalid type: null, expected variant identifier"},
           {sub, R"({"session_id":1,"role":true})",
            "invalid type: boolean `true`, expected variant identifier"},
           {sub, R"({"session_id":1,"role":[]})",
            "invalid type: sequence, expected variant identifier"},
           {sub, R"({"session_id":1,"role":{"viewer":null}})",
            "invalid type: map, expected variant identifier"},
           // session_id is settled before the outcome is looked at.
           {sub, R"({"role":"boss"})", "missing field `session_id`"},
           {sub, R"({"role":null,"session_id":"1"})", R"(invalid type: string "1", expected u64)"},
           {sub, R"({"session_id":null,"role":"viewer"})", "invalid type: null, expected u64"},
           {sub, R"([1,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
           {sub, "null", "invalid type: null, expected struct SubscribedReply"},
       }) {
    // The input goes into the failure message because one line checks every row.
    EXPECT_EQ(c.decode(c.text), c.want) << c.text;
  }
}

// Although pid and code are always written, they may be missing on reading: a missing member, a
// null and a short array such as [1] give the same absent value.
TEST(SessionReplies, DecodedValues) {
  EXPECT_EQ(decode_ok<Spawned>(R"({"session_id":1})"), (Spawned{1, std::nullopt}));
  EXPECT_EQ(decode_ok<Spawned>(R"({"session_id":1,"pid":null})"), (Spawned{1, std::nullopt}));
  EXPECT_EQ(decode_ok<Spawned>("[1]"), (Spawned{1, std::nullopt}));
  EXPECT_EQ(decode_ok<ExitEvent>(R"({"session_id":1})"), (ExitEvent{1, std::nullopt}));
  // INT32_MIN is the lowest code that fits; the table in DecodeErrors holds the first value above
  // the other end, 2147483648.
  EXPECT_EQ(decode_ok<ExitEvent>(R"({"session_id":1,"code":-2147483648})"),
            (ExitEvent{1, INT32_MIN}));
  // session_id is the one required member of SessionInfo. An absent endpoint becomes "", and an
  // absent resume_seq becomes 0.
  EXPECT_EQ(decode_ok<SessionInfo>(R"({"session_id":1})"), (SessionInfo{1, "", 0, std::nullopt}));
  EXPECT_EQ(decode_ok<SessionInfo>(R"({"session_id":1,"controller_by":null})"),
            (SessionInfo{1, "", 0, std::nullopt}));
  // An empty object and an empty array both mean no sessions.
  EXPECT_EQ(decode_ok<SessionsReply>("{}"), SessionsReply{});
  EXPECT_EQ(decode_ok<SessionsReply>("[]"), SessionsReply{});
  // Each element is decoded on its own, so one list may mix the array form [1] with the object
  // form.
  EXPECT_EQ(decode_ok<SessionsReply>(R"({"sessions":[[1],{"session_id":2,"endpoint":"e"}]})"),
            (SessionsReply{{{1, "", 0, std::nullopt}, {2, "e", 0, std::nullopt}}}));
  EXPECT_EQ(decode_ok<AppliedEvent>(R"({"session_id":1,"op_id":2})"), (AppliedEvent{1, 2, false}));
  EXPECT_EQ(decode_ok<ViewerEvictedEvent>("[7]"), ViewerEvictedEvent{7});
  // Both ends of u16 pass, zero included: decoding checks only that the number fits, so code that
  // needs a usable size has to test for zero itself.
  EXPECT_EQ(decode_ok<SizeEvent>(R"({"session_id":1,"rows":65535,"cols":0})"),
            (SizeEvent{1, 65535, 0}));
  // Values are matched by name, so the reversed member order still fills session_id with 1 and seq
  // with the maximum.
  EXPECT_EQ(decode_ok<OutputEvent>(R"({"data_b64":"","seq":18446744073709551615,"session_id":1})"),
            (OutputEvent{1, UINT64_MAX, ""}));
}

// Ranges follow the width of each member: pid stops at 4294967295, code at 2147483647 and rows at
// 65535. A whole number written as 1.0 is refused for its type before any range applies.
TEST(SessionReplies, DecodeErrors) {
  // A default does not excuse a null: applied_now, endpoint, resume_seq and sessions may be left
  // out but fail when null. An error inside a list element comes through without its index, so the
  // second session lacking session_id gives the same text as a lone record would.
  for (const DecodeCase& c : std::vector<DecodeCase>{
           {&decode_result<Spawned>, R"({"session_id":1,"pid":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
           {&decode_result<Spawned>, R"({"session_id":1,"pid":-1})",
            "invalid value: integer `-1`, expected u32"},
           {&decode_result<Spawned>, "[1,2,3]",
            "invalid length 3, expected fewer elements in array"},
           {&decode_result<Spawned>, "[]",
            "invalid length 0, expected struct Spawned with 2 elements"},
           {&decode_result<ExitEvent>, R"({"session_id":1,"code":2147483648})",
            "invalid value: integer `2147483648`, expected i32"},
           {&decode_result<ExitEvent>, R"({"session_id":1,"code":1.0})",
            "invalid type: floating point `1.0`, expected i32"},
           {&decode_result<ExitEvent>, "[]",
            "invalid length 0, expected struct ExitEvent with 2 elements"},
           {&decode_result<SizeEvent>, R"({"session_id":1,"rows":65536,"cols":0})",
            "invalid value: integer `65536`, expected u16"},
           {&decode_result<SizeEvent>, "[1,2]",
            "invalid length 2, expected struct SizeEvent with 3 elements"},
           {&decode_result<OutputEvent>, R"([1,2])",
            "invalid length 2, expected struct OutputEvent with 3 elements"},
           {&decode_result<OutputEvent>, R"({"session_id":1,"seq":2})", "missing field `data_b64`"},
           {&decode_result<DisplacedEvent>, R"({"session_id":1})", "missing field `by`"},
           {&decode_result<DisplacedEvent>, "[1]",
            "invalid length 1, expected struct DisplacedEvent with 2 elements"},
           {&decode_result<ViewerEvictedEvent>, "[]",
            "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
           {&decode_result<AppliedEvent>, R"({"session_id":1,"op_id":2,"applied_now":null})",
            "invalid type: null, expected a boolean"},
           {&decode_result<AppliedEvent>, "[1]",
            "invalid length 1, expected struct AppliedEvent with 3 elements"},
           {&decode_result<SessionInfo>, R"({"session_id":1,"endpoint":null})",
            "invalid type: null, expected a string"},
           {&decode_result<SessionInfo>, R"({"session_id":1,"resume_seq":null})",
            "invalid type: null, expected u64"},
           {&decode_result<SessionInfo>, "[]",
            "invalid length 0, expected struct SessionInfo with 4 elements"},
           {&decode_result<SessionsReply>, R"({"sessions":null})",
            "invalid type: null, expected a sequence"},
           {&decode_result<SessionsReply>, R"({"sessions":[{"session_id":1},{"endpoint":""}]})",
            "missing field `session_id`"},
           {&decode_result<SessionsReply>, R"([[],1])",
            "invalid length 2, expected fewer elements in array"},
           {&decode_result<ErrorEvent>, "[]",
            "invalid length 0, expected struct ErrorEvent with 1 element"},
           {&decode_result<ErrorEvent>, "true",
            "invalid type: boolean `true`, expected struct ErrorEvent"},
       }) {
    // Compares the whole message, so a change of wording fails here as much as a change of
    // behaviour.
    EXPECT_EQ(c.decode(c.text), c.want) << c.text;
  }
}

// These two replies are only encoded. If either gains a decoder, this check stops the build, and
// the type then belongs in the round-trip list as well.
static_assert(!rec::Decodable<EndpointInjected>);
static_assert(!rec::Decodable<BrainRestarted>);
// SubscribedReply meets the concept even though its members are merged by hand and it has no array
// form.
static_assert(rec::Decodable<SubscribedReply>);
static_assert(rec::Decodable<SessionInfo>);

}  // namespace
}  // namespace kiv::daemon
