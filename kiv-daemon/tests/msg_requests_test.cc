/*
 * Pins how client requests are written to and read from JSON. Encoding tests compare exact text,
 * and decoding tests compare whole records or single members. The error tests compare the message
 * text, with "ok" standing for success, so a table can hold accepted inputs beside refused ones.
 * The last test takes the positional array form of each request and probes its shortest, longest,
 * too short and too long variants, deriving the too long one from the longest.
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

// args and endpoint are written even when empty, while cwd, env and translation_binary appear only
// when they hold something. For env that means a map with no entries is left out, not written as
// {}.
TEST(Requests, SpawnEncoding) {
  SpawnReq findstr{"findstr", {"."}, 24, 80, "", std::nullopt, {}, std::nullopt};
  EXPECT_EQ(encoded(findstr),
            R"({"program":"findstr","args":["."],"rows":24,"cols":80,"endpoint":""})");

  SpawnReq env = findstr;
  env.args = {};
  // The map sorts its keys by byte value, so the output order is fixed whatever the insertion
  // order: A, then PATH, then Path, because capital A (0x41) sorts before small a (0x61). Names
  // that differ only in case stay separate entries.
  env.env = {{"PATH", "1"}, {"Path", "2"}, {"A", "3"}};
  EXPECT_EQ(encoded(env), R"({"program":"findstr","args":[],"rows":24,"cols":80,"endpoint":"",)"
                          R"("env":{"A":"3","PATH":"1","Path":"2"}})");
  // The C++ literal holds one backslash, and the encoder escapes it again, so the raw string below
  // shows two.
  env.cwd = "C:\\w";
  env.translation_binary = "t.exe";
  env.endpoint = "ep";
  EXPECT_EQ(encoded(env),
            R"({"program":"findstr","args":[],"rows":24,"cols":80,"endpoint":"ep","cwd":"C:\\w",)"
            R"("env":{"A":"3","PATH":"1","Path":"2"},"translation_binary":"t.exe"})");
}

// program, rows and cols are the required members; the rest fall back to empty or absent.
TEST(Requests, SpawnDecodeDefaults) {
  auto r = decode_ok<SpawnReq>(R"({"program":"p","rows":1,"cols":2})");
  EXPECT_EQ(r, (SpawnReq{"p", {}, 1, 2, "", std::nullopt, {}, std::nullopt}));
  // Keys are not folded by case on reading either, so b and B both survive with their own values.
  auto env = decode_ok<SpawnReq>(R"({"program":"p","rows":1,"cols":2,"env":{"b":"1","B":"2"}})");
  EXPECT_EQ(env.env, (std::map<std::string, std::string>{{"B", "2"}, {"b", "1"}}));
  // The array form follows the member order of the record, and null stands for an absent optional
  // so that later positions keep their meaning.
  auto arr = decode_ok<SpawnReq>(R"(["p",["a"],1,2,"e",null,{},null])");
  EXPECT_EQ(arr, (SpawnReq{"p", {"a"}, 1, 2, "e", std::nullopt, {}, std::nullopt}));
}

// An absent by is left out, but an empty one is written as "", so the two stay distinct on the
// wire. The same holds for op_id, while ack is written whether true or false.
TEST(Requests, SubscribeAndInputEncoding) {
  EXPECT_EQ(encoded(SubscribeReq{3, 0, net::AttachIntent::Control, std::nullopt}),
            R"({"session_id":3,"from_seq":0,"intent":"control"})");
  EXPECT_EQ(encoded(SubscribeReq{3, 9, net::AttachIntent::Viewer, ""}),
            R"({"session_id":3,"from_seq":9,"intent":"viewer","by":""})");
  EXPECT_EQ(encoded(SubscribeReq{3, 9, net::AttachIntent::Take, "me"}),
            R"({"session_id":3,"from_seq":9,"intent":"take","by":"me"})");
  EXPECT_EQ(encoded(InputReq{1, "YQ==", std::nullopt, true}),
            R"({"session_id":1,"data_b64":"YQ==","ack":true})");
  EXPECT_EQ(encoded(InputReq{1, "", 7, false}),
            R"({"session_id":1,"data_b64":"","op_id":7,"ack":false})");
  EXPECT_EQ(encoded(KillReq{3}), R"({"session_id":3})");
}

TEST(Requests, DecodedValues) {
  // Leaving out intent means control, so a request without it asks for more than a viewer would.
  EXPECT_EQ(decode_ok<SubscribeReq>(R"({"session_id":1,"from_seq":2})").intent,
            net::AttachIntent::Control);
  // An enum value may also be given as a map with its name as the single key and null as the
  // content; {"take":null} reads the same as "take".
  EXPECT_EQ(
      decode_ok<SubscribeReq>(R"({"session_id":1,"from_seq":2,"intent":{"take":null}})").intent,
      net::AttachIntent::Take);
  EXPECT_EQ(decode_ok<SubscribeReq>(R"({"session_id":1,"from_seq":2,"by":null})").by, std::nullopt);
  // ack defaults to true, unlike finish in NetStreamSendReq, which defaults to false. A client
  // that wants no acknowledgement has to say so.
  EXPECT_EQ(decode_ok<InputReq>(R"({"session_id":1,"data_b64":"x"})"),
            (InputReq{1, "x", std::nullopt, true}));
  EXPECT_EQ(decode_ok<InputReq>(R"({"session_id":1,"data_b64":"x","ack":false,"op_id":null})"),
            (InputReq{1, "x", std::nullopt, false}));
  EXPECT_EQ(decode_ok<InputReq>(R"([1,"x"])"), (InputReq{1, "x", std::nullopt, true}));
  // addr is required but may hold any JSON value, null included, so a null here counts as present.
  // Leaving the member out is an error, as the table in DecodeErrors shows.
  EXPECT_TRUE(decode_ok<NetDialReq>(R"({"addr":null})").addr.is_null());
  EXPECT_EQ(decode_ok<NetDialReq>(R"([{"id":"ab"}])").addr, (json::Json{{"id", "ab"}}));
  EXPECT_TRUE(decode_ok<NetDialReq>(R"([null])").addr.is_null());
  // responder_addr is an optional JSON value, so null and a missing member both read as absent. An
  // empty object is a value and stays present.
  EXPECT_EQ(
      decode_ok<PairJoinReq>(R"({"subnet":"s","code":"c","responder_addr":null})").responder_addr,
      std::nullopt);
  EXPECT_EQ(decode_ok<PairJoinReq>(R"({"subnet":"s","code":"c"})").responder_addr, std::nullopt);
  auto empty_addr = decode_ok<PairJoinReq>(R"({"subnet":"s","code":"c","responder_addr":{}})");
  // ASSERT stops the test here if the optional is empty, since the next line dereferences it.
  ASSERT_TRUE(empty_addr.responder_addr);
  EXPECT_TRUE(empty_addr.responder_addr->is_object());
  EXPECT_FALSE(decode_ok<NetStreamSendReq>(R"({"stream_id":1,"data_b64":""})").finish);
  // Unknown members are skipped whatever their content, including nested values, so a newer sender
  // can add members without breaking this reader.
  EXPECT_EQ(decode_ok<KillReq>(R"({"session_id":1,"x":{"deep":[null]}})").session_id, 1u);
  EXPECT_EQ(decode_ok<KillReq>(R"({"session_id":1,"session_id":2})").session_id, 2u);
  EXPECT_EQ(decode_ok<KillReq>("[4]").session_id, 4u);
  // The largest 64-bit value must survive exactly in object and array form; reading it as a double
  // would lose the last digits.
  const uint64_t max = UINT64_MAX;
  EXPECT_EQ(decode_ok<SubscribeReq>(
                R"({"session_id":18446744073709551615,"from_seq":18446744073709551615})"),
            (SubscribeReq{max, max, net::AttachIntent::Control, std::nullopt}));
  EXPECT_EQ(decode_ok<NetStreamOpenReq>(R"([18446744073709551615,18446744073709551615])"),
            (NetStreamOpenReq{max, max}));
  EXPECT_EQ(decode_ok<NetStreamSubscribeReq>(R"([18446744073709551615,0])").stream_id, max);
}

// Member reading is strict about type: no text becomes a number, no number a boolean, and null is
// refused wherever the member is not optional. Thus a null cwd gives "ok" while a null args, env
// or endpoint fails.
TEST(Requests, DecodeErrors) {
  // These aliases pick the decoder for one record type and keep the rows short; they share one
  // function pointer type, so rows for different records fit in the same vector.
  const auto spawn = &decode_result<SpawnReq>;
  const auto sub = &decode_result<SubscribeReq>;
  const auto input = &decode_result<InputReq>;
  // Number rows mark the edges. For rows, 65535 passes and 65536 is out of range for u16, while
  // 24.0 and 1e1 fail as floating point even though their values are whole. An integer one above
  // the u64 maximum is also reported as floating point. In the array rows, ["findstr"] reports
  // length 2, not 1: args at position 1 has a default and is passed over, and reading stops at
  // rows, position 2.
  for (const DecodeCase& c : std::vector<DecodeCase>{
           {spawn, "{}", "missing field `program`"},
           {spawn, R"({"program":"p"})", "missing field `rows`"},
           {spawn, R"({"program":"p","rows":65535,"cols":0})", "ok"},
           {spawn, R"({"program":"p","rows":65536,"cols":1})",
            "invalid value: integer `65536`, expected u16"},
           {spawn, R"({"program":"p","rows":-1,"cols":1})",
            "invalid value: integer `-1`, expected u16"},
           {spawn, R"({"program":"p","rows":24.0,"cols":1})",
            "invalid type: floating point `24.0`, expected u16"},
           {spawn, R"({"program":"p","rows":1,"cols":1e1})",
            "invalid type: floating point `10.0`, expected u16"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"cwd":null})", "ok"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"args":null})",
            "invalid type: null, expected a sequence"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"env":null})",
            "invalid type: null, expected a map"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"endpoint":null})",
            "invalid type: null, expected a string"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"args":[".",1]})",
            "invalid type: integer `1`, expected a string"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"env":{"A":"x","B":null}})",
            "invalid type: null, expected a string"},
           {spawn, R"({"program":"p","rows":1,"cols":1,"env":{"A":[]}})",
            "invalid type: sequence, expected a string"},
           // The first failing member in object order is reported.
           {spawn, R"({"cols":"x","rows":"y","program":1})",
            R"(invalid type: string "x", expected u16)"},
           {spawn, R"(["findstr"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
           {spawn, R"(["p",[]])", "invalid length 2, expected struct SpawnReq with 8 elements"},
           {spawn, R"(["p",[],1])", "invalid length 3, expected struct SpawnReq with 8 elements"},
           {spawn, R"([])", "invalid length 0, expected struct SpawnReq with 8 elements"},
           {spawn, R"(["p",null,1,2])", "invalid type: null, expected a sequence"},
           {spawn, R"(["p",[],1,2,"",null,{},null,0])",
            "invalid length 9, expected fewer elements in array"},
           {spawn, "null", "invalid type: null, expected struct SpawnReq"},
           {sub, R"({"session_id":1,"from_seq":0,"intent":"Control"})",
            "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
           {sub, R"({"session_id":1,"from_seq":0,"intent":""})",
            "unknown variant ``, expected one of `viewer`, `control`, `take`"},
           {sub, R"({"session_id":1,"from_seq":0,"intent":null})",
            "invalid type: null, expected string or map"},
           {sub, R"({"session_id":1,"from_seq":0,"intent":{"take":1}})",
            "invalid type: integer `1`, expected unit"},
           {sub, R"({"session_id":1,"from_seq":0,"intent":{}})",
            "invalid value: map, expected map with a single key"},
           {sub, R"({"session_id":"5","from_seq":0})", R"(invalid type: string "5", expected u64)"},
           {sub, R"({"session_id":18446744073709551616,"from_seq":0})",
            "invalid type: floating point `18446744073709551616.0`, expected u64"},
           {sub, R"({"session_id":-1,"from_seq":0})", "invalid value: integer `-1`, expected u64"},
           {input, R"({"session_id":1,"data_b64":"x","ack":null})",
            "invalid type: null, expected a boolean"},
           {input, R"({"session_id":1,"data_b64":"x","ack":1})",
            "invalid type: integer `1`, expected a boolean"},
           {input, "[1]", "invalid length 1, expected struct InputReq with 4 elements"},
           {&decode_result<NetDialReq>, R"({"op_id":1})", "missing field `addr`"},
           {&decode_result<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","finish":null})",
            "invalid type: null, expected a boolean"},
           {&decode_result<EndpointInputReq>, R"({"data_b64":""})", "missing field `endpoint`"},
           {&decode_result<KillReq>, "null", "invalid type: null, expected struct KillReq"},
           {&decode_result<KillReq>, "[]",
            "invalid length 0, expected struct KillReq with 1 element"},
           {&decode_result<KillReq>, R"({"Session_id":1})", "missing field `session_id`"},
           {&decode_result<NetPresenceSubscribeReq>, R"("x")",
            R"(invalid type: string "x", expected struct NetPresenceSubscribeReq)"},
       }) {
    // The input is printed on a mismatch, because the line number is the same for each row.
    EXPECT_EQ(c.decode(c.text), c.want) << c.text;
  }
}

// The array form of every request: how many elements it takes, and its length texts.
TEST(Requests, ArrayFormLengths) {
  // One row per request type. The shortest array stops after the last required member, and the
  // longest one fills every position.
  struct Case {
    // The decoder for the row's record type; it returns "ok" or the error text.
    std::string (*decode)(std::string_view);
    std::string shortest;  // the smallest valid array
    std::string longest;   // the largest valid array
    // One element fewer than the shortest valid array, so a required member is missing.
    std::string too_short;
    // The exact message for too_short, which gives the position of the missing member and the full
    // member count, with "element" in the singular for a record of one.
    std::string want_short;
  };
  // Where shortest and longest are equal, as in ResizeReq, the record has no trailing member that
  // may be dropped. A new request type needs a row here, and a new member in an existing one
  // changes both the longest array and the count in its message.
  for (const Case& c : std::vector<Case>{
           {&decode_result<SpawnReq>, R"(["p",[],1,2])", R"(["p",[],1,2,"",null,{},null])",
            R"(["p",[],1])", "invalid length 3, expected struct SpawnReq with 8 elements"},
           {&decode_result<SubscribeReq>, "[1,2]", R"([1,2,"take","x"])", "[1]",
            "invalid length 1, expected struct SubscribeReq with 4 elements"},
           {&decode_result<UnsubscribeReq>, "[1]", "[1]", "[]",
            "invalid length 0, expected struct UnsubscribeReq with 1 element"},
           {&decode_result<InputReq>, R"([1,""])", R"([1,"",null,false])", "[1]",
            "invalid length 1, expected struct InputReq with 4 elements"},
           {&decode_result<ResizeReq>, "[1,2,3]", "[1,2,3]", "[1,2]",
            "invalid length 2, expected struct ResizeReq with 3 elements"},
           {&decode_result<KillReq>, "[1]", "[1]", "[]",
            "invalid length 0, expected struct KillReq with 1 element"},
           {&decode_result<NetDialReq>, "[{}]", "[{},1]", "[]",
            "invalid length 0, expected struct NetDialReq with 2 elements"},
           {&decode_result<PairJoinReq>, R"(["s","c"])", R"(["s","c",{}])", R"(["s"])",
            "invalid length 1, expected struct PairJoinReq with 3 elements"},
           {&decode_result<NetStreamOpenReq>, "[1]", "[1,2]", "[]",
            "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
           {&decode_result<NetStreamSendReq>, R"([1,""])", R"([1,"",2,true])", "[1]",
            "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
           {&decode_result<EndpointInputReq>, R"(["e",""])", R"(["e",""])", R"(["e"])",
            "invalid length 1, expected struct EndpointInputReq with 2 elements"},
           {&decode_result<NetStreamSubscribeReq>, "[1,2]", "[1,2]", "[1]",
            "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
           {&decode_result<NetPresenceSubscribeReq>, "[1]", "[1]", "[]",
            "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
       }) {
    EXPECT_EQ(c.decode(c.shortest), "ok") << c.shortest;
    EXPECT_EQ(c.decode(c.longest), "ok") << c.longest;
    EXPECT_EQ(c.decode(c.too_short), c.want_short) << c.too_short;
    // Replaces the closing bracket with one more element, turning [1,2] into [1,2,0]. This needs a
    // longest array with at least one element, or the result would begin with a comma.
    std::string too_long = c.longest.substr(0, c.longest.size() - 1) + ",0]";
    // Counts elements as commas plus one: [1,2,0] has two commas and three elements. It holds only
    // while no string or nested value in longest contains a comma, so keep such values out of the
    // table.
    const size_t n = std::count(too_long.begin(), too_long.end(), ',') + 1;
    // An extra element is refused even though an unknown member of an object is ignored, because a
    // position has no name to skip it by.
    EXPECT_EQ(c.decode(too_long),
              "invalid length " + std::to_string(n) + ", expected fewer elements in array")
        << too_long;
  }
}

}  // namespace
}  // namespace kiv::daemon
