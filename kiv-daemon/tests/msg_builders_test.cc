/*
 * Holds the hand-written fast paths for output and stream-send frames to the same bytes and values
 * as the general route through envelope, record and JSON. The envelope builders are first pinned
 * to literal JSON; the general encoder then serves as the reference for the direct frame writers,
 * and the general readers for the direct body readers. Direct readers accept just the exact
 * compact form the writers produce and refuse the rest, which leaves the body to the general
 * reader. A change to a record's fields or their order therefore has to be made on both routes.
 */
#include <gtest/gtest.h>

#include <random>

#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"

namespace kiv::daemon {
namespace {

// The JSON body alone, without the four-byte length that a frame puts in front of it.
std::string body_of(const Envelope& env) {
  std::string out;
  append_envelope_json(out, env);
  return out;
}

// A view, not a copy: the text must outlive the span. The callers here pass string literals.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Compares whole texts, so member order and the spelling of kinds count, including the mix of
// underscores and hyphens. Absent values follow two rules: an op_id of nullopt is left out
// altogether, while an empty remote_addr is written as null. Empty output data still gives a
// data_b64 member, with an empty string.
TEST(Builders, EveryBuilderWritesItsKindAndRecord) {
  NetPresenceEvent presence{4, "disconnected", 2, "cd"};
  for (
      const auto& [env, want] : std::vector<std::pair<Envelope, std::string>>{
          {output_envelope(1, 2, bytes_of("abc")),
           R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"YWJj"}})"},
          {output_envelope(1, 0, {}),
           R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":""}})"},
          {size_envelope(1, 24, 80),
           R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"rows":24,"cols":80}})"},
          {viewer_evicted_envelope(5),
           R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":5}})"},
          {displaced_envelope(5, "them"),
           R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":5,"by":"them"}})"},
          {applied_envelope(5, 6, true),
           R"({"protocol_version":1,"kind":"applied","payload":{"session_id":5,"op_id":6,"applied_now":true}})"},
          {subscribed_envelope(5, SubscribeOutcome::busy_controlled("x")),
           R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":5,"role":"busy_controlled","by":"x"}})"},
          {subscribed_envelope(5, SubscribeOutcome::took_control()),
           R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":5,"role":"took_control"}})"},
          {endpoint_injected_envelope("ep", true),
           R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"ep","delivered":true}})"},
          {net_dialed_envelope(1, "ab", std::nullopt, false, nullptr),
           R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null}})"},
          {net_dialed_envelope(1, "ab", 7, true,
                               json::Json{{"id", "ab"}, {"addrs", json::Json::array()}}),
           R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":true,"remote_addr":{"id":"ab","addrs":[]}}})"},
          {net_stream_data_envelope(3, 4, bytes_of(std::string_view("\x00\xff", 2))),
           R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":4,"data_b64":"AP8="}})"},
          {net_stream_eof_envelope(3, 5),
           R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":5}})"},
          {net_presence_envelope(presence),
           R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":4,"kind":"disconnected","conn_id":2,"remote_id_hex":"cd"}})"},
          {envelope_of(KillReq{3}),
           R"({"protocol_version":1,"kind":"kill","payload":{"session_id":3}})"},
          {envelope_of(BrainRestarted{false}),
           R"({"protocol_version":1,"kind":"brain-restarted","payload":{"honored":false}})"},
      }) {
    EXPECT_EQ(env.protocol_version, 1u);
    EXPECT_EQ(body_of(env), want);
  }
  // The builder was handed a named event, which must be unchanged afterwards.
  EXPECT_EQ(presence, (NetPresenceEvent{4, "disconnected", 2, "cd"}));
}

std::vector<uint8_t> random_chunk(std::mt19937_64& rng, size_t len) {
  std::vector<uint8_t> data(len);
  for (auto& b : data)
    b = static_cast<uint8_t>(rng());
  return data;
}

// Mixes sizes so that the decimal text varies in length up to the full 20 digits: a quarter of the
// draws are 0 to 9, a quarter are within 2 of UINT64_MAX, and the other half are shifted right by
// 0 to 63 bits. Uniform 64-bit values alone would almost always have 19 or 20 digits.
uint64_t random_u64(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 10;
    case 1:
      return UINT64_MAX - rng() % 3;
    default:
      return rng() >> (rng() % 64);
  }
}

// Byte equality here is what allows the direct encoder to replace the general one without the
// receiver noticing. It covers the length prefix as well as the JSON.
TEST(OutputFrame, DirectEncoderMatchesTheGenericFrame) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Lengths 0 to 15 come first, so empty data and each padding case are certain to be tried;
    // later lengths are random up to 8192.
    const size_t len = i < 16 ? static_cast<size_t>(i) : rng() % 8193;
    const auto data = random_chunk(rng, len);
    const uint64_t session = random_u64(rng);
    const uint64_t seq = random_u64(rng);
    auto direct = output_frame(session, seq, data);
    auto generic = encode_frame(output_envelope(session, seq, data));
    ASSERT_TRUE(direct && generic);
    ASSERT_EQ(*direct, *generic) << "len " << len;
  }
}

// Both routes must refuse the same chunk with the same message, so that callers can't tell which
// one they used.
TEST(OutputFrame, OversizedChunkIsRefusedLikeTheGenericFrame) {
  // Base64 turns 3 bytes into 4 characters, so this much data alone encodes to about MAX_FRAME_LEN
  // characters. The JSON around it then takes the body over the limit.
  std::vector<uint8_t> big(MAX_FRAME_LEN / 4 * 3, 0);
  auto direct = output_frame(1, 2, big);
  ASSERT_FALSE(direct);
  auto generic = encode_frame(output_envelope(1, 2, big));
  ASSERT_FALSE(generic);
  EXPECT_EQ(direct.error().message, generic.error().message);
  EXPECT_EQ(direct.error().kind, IoErrorKind::InvalidData);
}

// The generic reading of a frame body as an output event.
tl::expected<OutputChunk, std::string> read_generic(std::string_view body) {
  // Works from the outside in: envelope, kind, record, then base64. The first step that fails
  // returns its own message, so a body with sound JSON but bad data yields the base64 decoder's
  // error.
  auto env = rec::decode_text<Envelope>(body);
  if (!env) return tl::unexpected(env.error());
  // The payload is decoded only once the kind is known to be output, as the record type depends on
  // it.
  if (match_event_kind(env->kind) != EventKind::Output) return tl::unexpected("kind " + env->kind);
  auto ev = rec::decode<OutputEvent>(env->payload);
  if (!ev) return tl::unexpected(ev.error());
  auto data = decode_b64(ev->data_b64);
  if (!data) return tl::unexpected(data.error());
  return OutputChunk{ev->session_id, ev->seq, std::move(*data)};
}

TEST(OutputFrame, DirectReaderMatchesTheGenericReader) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const auto data = random_chunk(rng, i < 16 ? static_cast<size_t>(i) : rng() % 8193);
    const uint64_t session = random_u64(rng);
    const uint64_t seq = random_u64(rng);
    auto frame = output_frame(session, seq, data);
    ASSERT_TRUE(frame);
    // Skips the four-byte length prefix, because the readers take the body alone. The view points
    // into `frame`, which has to stay alive while it is read.
    const std::string_view body = std::string_view(*frame).substr(4);
    auto fast = read_output_body(body);
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, (OutputChunk{session, seq, data}));
    auto generic = read_generic(body);
    ASSERT_TRUE(generic) << generic.error();
    // Agreement with the input is checked above; this checks that the general reader sees the same
    // chunk, so a body means the same on either route.
    EXPECT_EQ(*fast, *generic);
  }
}

TEST(OutputFrame, OtherBodiesAreLeftToTheGenericReader) {
  // Ends right before the session id's value, so a case can start with a malformed number.
  const std::string head = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
  for (
      const std::string& body : std::vector<std::string>{
          head + R"(1,"seq":2,"data_b64":"YQ="}})",                  // non-canonical base64
          head + R"(1,"seq":2,"data_b64":"YR=="}})",                 // non-zero unused bits
          head + R"(1,"seq":2,"data_b64":"Y\u0051=="}})",            // an escape in the text
          head + R"(01,"seq":2,"data_b64":""}})",                    // leading zero: not JSON
          head + R"(18446744073709551616,"seq":2,"data_b64":""}})",  // beyond u64
          head + R"(-1,"seq":2,"data_b64":""}})",
          head + R"(1.0,"seq":2,"data_b64":""}})",
          head + R"(1,"seq":2,"data_b64":""}} )",  // trailing whitespace
          head + R"(1,"seq":2,"data_b64":""}}x)",
          head + R"(1,"seq":2,"data_b64":"","x":1}})",  // an extra member
          head + R"(1,"seq":2,"data_b64":""})",         // truncated
          R"({"protocol_version":2,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":""}})",
          R"({"kind":"output","protocol_version":1,"payload":{"session_id":1,"seq":2,"data_b64":""}})",
          R"({"protocol_version":1,"kind":"output","payload":{"seq":2,"session_id":1,"data_b64":""}})",
          R"({"protocol_version":1,"kind":"spawned","payload":{"session_id":1,"seq":2,"data_b64":""}})",
          R"([1,"output",[1,2,"YQ=="]])",
      }) {
    // None of these is the exact compact form: the direct reader stands aside.
    EXPECT_FALSE(read_output_body(body)) << body;
  }
  // The generic reader accepts what the direct one leaves to it, where it is valid.
  auto reordered = read_generic(
      R"({"kind":"output","protocol_version":1,"payload":{"seq":2,"session_id":1,"data_b64":"YQ=="}})");
  // Member order doesn't matter to the general reader, so a sender that writes the same JSON in
  // another order is still understood.
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, (OutputChunk{1, 2, {'a'}}));
  // R is 17, 010001 in bits, and its low four bits are not zero; Q, 010000, would be accepted. The
  // direct reader only declines such a body, so it is the general reader that supplies the
  // message.
  EXPECT_EQ(read_generic(head + R"(1,"seq":2,"data_b64":"YR=="}})").error(),
            "Invalid last symbol 82, offset 1.");
}

// The generic reading of a frame body as a "net-stream-send" request.
tl::expected<StreamSendChunk, std::string> read_send_generic(std::string_view body) {
  // Same sequence as read_generic, but over request kinds and the request record. The op_id stays
  // optional all the way through: leaving it out gives nullopt, not 0.
  auto env = rec::decode_text<Envelope>(body);
  if (!env) return tl::unexpected(env.error());
  if (match_request_kind(env->kind) != RequestKind::NetStreamSend)
    return tl::unexpected("kind " + env->kind);
  auto req = rec::decode<NetStreamSendReq>(env->payload);
  if (!req) return tl::unexpected(req.error());
  auto data = decode_b64(req->data_b64);
  if (!data) return tl::unexpected(data.error());
  return StreamSendChunk{req->stream_id, std::move(*data), req->op_id, req->finish};
}

TEST(StreamSendFrame, DirectFrameAndReaderMatchTheGenericOnes) {
  // One frame spelled out (its length from Python's len()), then random ones against the
  // envelope and record path in both directions.
  auto hi = stream_send_frame(7, bytes_of("hi"), 9, true);
  ASSERT_TRUE(hi);
  // The prefix is the body length as four big-endian bytes, here 0x73 = 115. The explicit size of
  // 4 is needed: built from the pointer alone, the string would stop at the first NUL and be
  // empty.
  EXPECT_EQ(*hi,
            std::string("\0\0\0\x73", 4) +
                R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":7,"data_b64":"aGk=","op_id":9,"finish":true}})");
  std::mt19937_64 rng(12);
  for (int i = 0; i < 500; ++i) {
    StreamSendChunk want;
    want.stream_id = random_u64(rng);
    // After the lengths 0 to 15, round 16 sends 70000 bytes. They become 93336 base64 characters,
    // so the body length no longer fits in the low two bytes of the prefix.
    want.data = random_chunk(rng, i < 16 ? static_cast<size_t>(i) : i == 16 ? 70000 : rng() % 8193);
    // Present in about half the rounds, so the frame is tried both with and without the op_id
    // member.
    if (rng() % 2) want.op_id = random_u64(rng);
    want.finish = rng() % 2 == 0;
    auto direct = stream_send_frame(want.stream_id, want.data, want.op_id, want.finish);
    auto generic = encode_frame(envelope_of(
        NetStreamSendReq{want.stream_id, encode_b64(want.data), want.op_id, want.finish}));
    ASSERT_TRUE(direct && generic);
    ASSERT_EQ(*direct, *generic) << "len " << want.data.size();
    // Both readers get this view of the body without its prefix, and `direct` owns the bytes until
    // the round ends.
    const std::string_view body = std::string_view(*direct).substr(4);
    auto fast = read_stream_send_body(body);
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, want);
    auto slow = read_send_generic(body);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(*fast, *slow);
  }
  // As with output frames, the encoded data alone takes up about the whole frame limit. The direct
  // writer must fail with the general encoder's message.
  std::vector<uint8_t> big(MAX_FRAME_LEN / 4 * 3, 0);
  auto too_big = stream_send_frame(1, big, std::nullopt, false);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message,
            encode_frame(envelope_of(NetStreamSendReq{1, encode_b64(big), std::nullopt, false}))
                .error()
                .message);
}

TEST(StreamSendFrame, OtherBodiesAreLeftToTheGenericReader) {
  // Ends right before the stream id's value, so the cases supply the number and the rest of the
  // payload.
  const std::string head =
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)";
  // The optional op_id has only two compact forms, a plain number or no member at all, so an
  // explicit null is declined. `finish` must be exactly true or false followed by the closing
  // braces, which rules out both 1 and truex.
  for (const std::string& body : std::vector<std::string>{
           head + R"(1,"data_b64":"YQ=","finish":false}})",             // non-canonical base64
           head + R"(1,"data_b64":"Y\u0051==","finish":false}})",       // an escape in the text
           head + R"(01,"data_b64":"","finish":false}})",               // leading zero
           head + R"(18446744073709551616,"data_b64":"","finish":false}})",  // beyond u64
           head + R"(1,"data_b64":"","op_id":-1,"finish":false}})",
           head + R"(1,"data_b64":"","op_id":null,"finish":false}})",
           head + R"(1,"data_b64":"","finish":1}})",
           head + R"(1,"data_b64":"","finish":truex}})",
           head + R"(1,"data_b64":""}})",                               // finish left out
           head + R"(1,"data_b64":"","finish":false,"x":1}})",          // an extra member
           head + R"(1,"data_b64":"","finish":false}} )",               // trailing whitespace
           head + R"(1,"data_b64":"","finish":false})",                 // truncated
           head + R"(1,"finish":false,"data_b64":""}})",                // another order
           R"({"protocol_version":1,"kind":"net-stream-open","payload":{"stream_id":1,"data_b64":"","finish":false}})",
       }) {
    EXPECT_FALSE(read_stream_send_body(body)) << body;
  }
  // The generic reader takes a valid request the direct one leaves to it.
  auto reordered = read_send_generic(head + R"(1,"finish":true,"data_b64":"YQ=="}})");
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(*reordered, (StreamSendChunk{1, {'a'}, std::nullopt, true}));
}

}  // namespace
}  // namespace kiv::daemon
