// Pairing frames: the body codec and one frame at a time over a byte stream.
#include "kiv-net/net/pairing/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "testing/net/pair_test_util.h"

namespace kiv::net {
namespace {

using namespace test;

// A body that decodes gives "decoded " and its kind, so a malformed row that is accepted by
// mistake shows up as a readable text mismatch.
std::string decode_error(const std::vector<uint8_t>& body) {
  auto f = decode_frame(body);
  if (f) return "decoded " + std::string(kind_name(*f));
  return f.error().text();
}

TEST(PairWire, EncodersGiveTheExactBytes) {
  // The tag 0, one reason byte and the value as 8 big-endian bytes: 10 bytes, whatever the value.
  EXPECT_EQ(encode_abort(AbortReason{6}, 0), (std::vector<uint8_t>{0, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Without an intro nothing follows the step, neither a flag nor an empty field. The decoder
  // tells the two forms apart by whether any bytes are left.
  EXPECT_EQ(encode_hello("ab", 5, std::nullopt),
            (std::vector<uint8_t>{1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(encode_hello("ab", 5, std::make_pair(std::string("L"), std::string("mid"))),
            cat({{1}, field("ab"), be64(5), field("L"), field("mid")}));
  EXPECT_EQ(encode_spake1(bytes("xyz")), cat({{3}, field("xyz")}));
  Tag t;
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = static_cast<uint8_t>(i);
  // The tag has a fixed size and goes out without a length prefix, unlike the Spake1 message
  // above.
  EXPECT_EQ(encode_confirm(t), cat({{5}, std::vector<uint8_t>(t.begin(), t.end())}));
}

TEST(PairWire, EncodedFramesDecodeBack) {
  auto h =
      decode_frame(encode_hello("sub", 77, std::make_pair(std::string("lab"), std::string("m"))));
  ASSERT_TRUE(h);
  // A reference into the result h, which must stay alive while it is used. std::get throws if the
  // frame is of another kind.
  auto& hello = std::get<HelloFrame>(*h);
  EXPECT_EQ(hello.subnet, "sub");
  EXPECT_EQ(hello.step, 77u);
  ASSERT_TRUE(hello.intro);
  EXPECT_EQ(hello.intro->first, "lab");
  EXPECT_EQ(hello.intro->second, "m");

  auto a = decode_frame(encode_abort(AbortReason{2}, 30));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<AbortFrame>(*a).reason, 2);
  EXPECT_EQ(std::get<AbortFrame>(*a).value, 30u);

  auto s1 = decode_frame(encode_spake1(bytes("m")));
  ASSERT_TRUE(s1);
  EXPECT_EQ(std::get<Spake1Frame>(*s1).msg, bytes("m"));
}

TEST(PairWire, ResponderKindsDecode) {
  std::vector<uint8_t> tag(32, 0xab);
  // Eight different bytes, so a wrong byte order would show. Bytes left over are ignored here,
  // whereas after a Hello's step they are read as the intro.
  auto ann =
      decode_frame(cat({{2}, be64(0x0102030405060708), {9, 9, 9, 9}}));  // extra bytes ignored
  ASSERT_TRUE(ann);
  EXPECT_EQ(std::get<AnnounceFrame>(*ann).announce, 0x0102030405060708u);

  // The message field carries its length; the 32 bytes after it are the tag, without one.
  auto s2 = decode_frame(cat({{4}, field("BB"), tag}));
  ASSERT_TRUE(s2);
  EXPECT_EQ(std::get<Spake2Frame>(*s2).msg, bytes("BB"));
  EXPECT_EQ(std::vector<uint8_t>(std::get<Spake2Frame>(*s2).tag.begin(),
                                 std::get<Spake2Frame>(*s2).tag.end()),
            tag);

  // Of the bytes tried only 0 means not ok; 2 and 255 count as ok just like 1, so readers must not
  // compare the raw byte with 1.
  for (auto [byte, ok] : {std::pair<uint8_t, bool>{0, false}, {1, true}, {2, true}, {255, true}}) {
    auto d = decode_frame(std::vector<uint8_t>{6, byte});
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<DoneFrame>(*d).ok, ok) << int(byte);
  }
  auto c = decode_frame(cat({{5}, tag}));
  ASSERT_TRUE(c);
  EXPECT_EQ(kind_name(*c), "Confirm");
}

TEST(PairWire, SeedWithAndWithoutRoster) {
  std::vector<uint8_t> seed(20);
  for (size_t i = 0; i < 20; ++i)
    seed[i] = static_cast<uint8_t>(100 + i);
  // Ends right after the epoch, and with counts 0 and 0: the same empty lists.
  for (const auto& tail : {std::vector<uint8_t>{}, cat({be32(0), be32(0)})}) {
    // The shortest accepted body is 29 bytes: the tag 7, the 20 seed bytes without a length prefix
    // and the 8-byte epoch.
    auto f = decode_frame(cat({{7}, seed, be64(9), tail}));
    ASSERT_TRUE(f);
    auto& s = std::get<SeedFrame>(*f);
    EXPECT_EQ(std::vector<uint8_t>(s.seed.begin(), s.seed.end()), seed);
    EXPECT_EQ(s.epoch, 9u);
    EXPECT_TRUE(s.members.empty());
    EXPECT_TRUE(s.tombstones.empty());
  }
  // A member is sent as public key, label, machine id, address, last-seen text and an 8-byte
  // number, and a tombstone as public key and stamp. Each list has a 4-byte count in front.
  auto body = cat({{7},
                   seed,
                   be64(3),
                   be32(2),
                   // a member with no address, one whose address is the JSON number 42
                   field("k1"),
                   field("L1"),
                   field("m1"),
                   field(""),
                   field("100"),
                   be64(4),
                   field("k2"),
                   field(""),
                   field(""),
                   field(" 42 "),
                   field("5"),
                   be64(0),
                   be32(1),
                   field("k3"),
                   field("st")});
  auto f = decode_frame(body);
  ASSERT_TRUE(f) << f.error().to_string();
  auto& s = std::get<SeedFrame>(*f);
  ASSERT_EQ(s.members.size(), 2u);
  // The frame carries no subnet, so the entry's subnet stays empty and the caller has to know it
  // from elsewhere. The empty address field becomes nullopt, not an empty JSON string.
  EXPECT_EQ(s.members[0], (store::RosterEntry{"k1", "", "L1", "m1", std::nullopt, "100", 4}));
  ASSERT_TRUE(s.members[1].address);
  // The field is parsed as JSON text, so the blanks around 42 do no harm; "1 2" is refused in
  // MalformedBodies because a second value follows.
  EXPECT_EQ(*s.members[1].address, json::Json(42));
  EXPECT_EQ(s.members[1].subnet, "");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0], (store::Tombstone{"k3", "", "st"}));
}

TEST(PairWire, MalformedBodies) {
  std::vector<uint8_t> seed(20, 1);
  // The byte 0xff never occurs in UTF-8, so a field with these bytes is well formed in length and
  // fails only as text.
  const std::vector<uint8_t> bad_utf8{0xff, 0xfe};
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* error;
  };
  // The roster and tombstone rows for bad text mostly end right after the bad field, so its text
  // must be checked before the next field is read, or the error would be "frame truncated". A
  // length of 70000 is refused for its size, while 10 with two bytes left is a truncation. The
  // single byte after a Hello's step counts as the start of a label's 4-byte length.
  const Case cases[] = {
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 200", {200, 1, 2}, "unknown frame tag 200"},
      {"empty abort", {0}, "frame truncated"},
      {"hello with one byte after the step", cat({{1}, field("ab"), be64(5), {0}}),
       "frame truncated"},
      {"hello with a label and no machine id", cat({{1}, field("ab"), be64(5), field("L")}),
       "frame truncated"},
      {"hello subnet not utf-8", cat({{1}, field(bad_utf8), be64(5)}), "subnet name not utf-8"},
      {"hello label not utf-8", cat({{1}, field("a"), be64(5), field(bad_utf8), field("m")}),
       "intro label not utf-8"},
      {"hello machine id not utf-8", cat({{1}, field("a"), be64(5), field("L"), field(bad_utf8)}),
       "intro machine id not utf-8"},
      {"field length 70000 in a short body", cat({{3}, be32(70000), {1, 2}}),
       "field length out of range"},
      {"field longer than the body", cat({{3}, be32(10), {1, 2}}), "frame truncated"},
      {"spake2 without its tag", cat({{4}, field("m"), std::vector<uint8_t>(31)}),
       "frame truncated"},
      {"seed shorter than 20 bytes", cat({{7}, std::vector<uint8_t>(19)}), "frame truncated"},
      {"seed with a member count and nothing else", cat({{7}, seed, be64(1), be32(1)}),
       "frame truncated"},
      {"huge member count", cat({{7}, seed, be64(1), be32(0xffffffff)}), "frame truncated"},
      {"roster address not json",
       cat({{7},
            seed,
            be64(1),
            be32(1),
            field("k"),
            field("l"),
            field("m"),
            field("abc"),
            field("t"),
            be64(0),
            be32(0)}),
       "roster address not json"},
      {"two json values as an address",
       cat({{7},
            seed,
            be64(1),
            be32(1),
            field("k"),
            field("l"),
            field("m"),
            field("1 2"),
            field("t"),
            be64(0),
            be32(0)}),
       "roster address not json"},
      {"roster pubkey", cat({{7}, seed, be64(1), be32(1), field(bad_utf8)}),
       "roster pubkey not utf-8"},
      {"roster label", cat({{7}, seed, be64(1), be32(1), field("k"), field(bad_utf8)}),
       "roster label not utf-8"},
      {"roster machine_id",
       cat({{7}, seed, be64(1), be32(1), field("k"), field("l"), field(bad_utf8)}),
       "roster machine_id not utf-8"},
      {"roster last_seen",
       cat({{7},
            seed,
            be64(1),
            be32(1),
            field("k"),
            field("l"),
            field("m"),
            field(""),
            field(bad_utf8)}),
       "roster last_seen not utf-8"},
      {"tombstone pubkey", cat({{7}, seed, be64(1), be32(0), be32(1), field(bad_utf8)}),
       "tombstone pubkey not utf-8"},
      {"tombstone stamp", cat({{7}, seed, be64(1), be32(0), be32(1), field("k"), field(bad_utf8)}),
       "tombstone stamp not utf-8"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_error(c.body), c.error) << c.what;
  // The loop compares only texts; this checks the kind for one of them.
  auto e = decode_frame(cat({{3}, be32(70000)}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), PairingError::Kind::Protocol);
}

TEST(PairWire, AbortReasons) {
  struct Case {
    uint8_t reason;
    uint64_t value;
    PairingError::Kind kind;
    std::string text;
    std::optional<uint64_t> retry;
  };
  // The value matters only for some reasons: 99 is dropped for reason 1, while 30 becomes the
  // retry time for reason 2. Reason 4 takes its text from the caller's subnet "mine", not from the
  // frame. 0 and 7 are the nearest values outside the known range of 1 to 6.
  const Case cases[] = {
      {1, 99, PairingError::Kind::Busy, "", std::nullopt},
      {2, 30, PairingError::Kind::Busy, "", 30},
      {3, 0, PairingError::Kind::StepRejected, "", std::nullopt},
      {4, 7, PairingError::Kind::NoSuchSubnet, "mine", std::nullopt},
      {5, 0, PairingError::Kind::ConfirmationFailed, "", std::nullopt},
      {6, 1, PairingError::Kind::ConfirmationFailed, "", std::nullopt},
      {0, 0, PairingError::Kind::Protocol, "unknown abort reason 0", std::nullopt},
      {7, 0, PairingError::Kind::Protocol, "unknown abort reason 7", std::nullopt},
      {9, 0, PairingError::Kind::Protocol, "unknown abort reason 9", std::nullopt},
      {255, 0, PairingError::Kind::Protocol, "unknown abort reason 255", std::nullopt},
  };
  for (const Case& c : cases) {
    PairingError e = abort_error(c.reason, c.value, "mine");
    EXPECT_EQ(e.kind(), c.kind) << int(c.reason);
    // The text column is left empty for these three kinds and is not compared; that leaves the
    // NoSuchSubnet and Protocol rows.
    if (c.kind != PairingError::Kind::Busy && c.kind != PairingError::Kind::ConfirmationFailed &&
        c.kind != PairingError::Kind::StepRejected) {
      EXPECT_EQ(e.text(), c.text) << int(c.reason);
    }
    EXPECT_EQ(e.retry_after_secs(), c.retry) << int(c.reason);
    if (c.kind == PairingError::Kind::ConfirmationFailed) {
      // Reasons 5 and 6 both end here without detail, in line with spake_finish, which gives no
      // text when a tag does not verify.
      EXPECT_FALSE(e.detail());
    }
  }
  // Reason 9 passes through encoder and decoder unchanged; an unknown reason becomes an error only
  // in abort_error.
  auto f = decode_frame(encode_abort(AbortReason{9}, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(unexpected_frame("Announce", *f).text(), "expected Announce, got Abort");
}

// Frames on the in-memory pipe. Each case is its own small coroutine.
void run(platform::Task<void> t) {
  // A new runtime for each call, so no case inherits tasks from an earlier one.
  platform::Runtime rt;
  block_on(rt, std::move(t));
}

TEST(PairWire, FrameLengthLimits) {
  // 65536 is read (a Spake1 whose field fills the body).
  run([]() -> platform::Task<void> {
    auto [a, b] = pipe_pair();
    // A Spake1 body adds 5 bytes to its message, one for the tag and four for the field length, so
    // 65531 message bytes give exactly 65536.
    std::vector<uint8_t> msg(65536 - 5, 7);
    std::vector<uint8_t> big = encode_spake1(msg);
    CO_ASSERT_TRUE(big.size() == 65536);
    // The write is awaited before anything reads, so the frame with its 4 length bytes, 65540 in
    // all, has to fit the pipe's default limit of 1 << 20.
    CO_ASSERT_TRUE(co_await write_pair_frame(*a.send, big));
    auto f = co_await read_pair_frame(*b.recv);
    CO_ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::get<Spake1Frame>(*f).msg, msg);
  }());
  // 65537 and 0 are refused before any body is read.
  for (uint32_t len : {65537u, 0u, 0xffffffffu}) {
    // The length is a parameter because parameters are copied into the coroutine's frame, while a
    // capture would stay in the lambda object.
    run([](uint32_t len) -> platform::Task<void> {
      auto [a, b] = pipe_pair();
      auto lenb = be32(len);
      // Only the length is sent and the sender stays open, so for 65537 a reader that went on to
      // the body would wait for bytes that never come instead of returning an error.
      CO_ASSERT_TRUE(co_await a.send->write_all(lenb));
      auto f = co_await read_pair_frame(*b.recv);
      CO_ASSERT_TRUE(!f.has_value());
      EXPECT_EQ(f.error().text(), "frame length " + std::to_string(len) + " out of range");
      EXPECT_EQ(f.error().kind(), PairingError::Kind::Protocol);
    }(len));
  }
}

TEST(PairWire, StreamEndsWithinAFrame) {
  struct Case {
    std::vector<uint8_t> sent;
    const char* prefix;
  };
  // The first case stops after two of the four length bytes, the second promises 10 body bytes and
  // sends 2. The prefix tells which of the two reads failed.
  const Case cases[] = {{{0, 0}, "read len: "}, {cat({be32(10), {0, 6}}), "read body: "}};
  for (const Case& c : cases) {
    run([](std::vector<uint8_t> sent, std::string prefix) -> platform::Task<void> {
      auto [a, b] = pipe_pair();
      CO_ASSERT_TRUE(co_await a.send->write_all(sent));
      // Ends the sending direction, so the reader sees the end of the stream instead of waiting
      // for the missing bytes.
      CO_ASSERT_TRUE(a.send->finish());
      auto f = co_await read_pair_frame(*b.recv);
      CO_ASSERT_TRUE(!f.has_value());
      EXPECT_EQ(f.error().kind(), PairingError::Kind::Transport);
      // rfind with position 0 matches only at the start of the text. What follows the prefix comes
      // from the stream and is not fixed here.
      EXPECT_EQ(f.error().text().rfind(prefix, 0), 0u) << f.error().text();
    }(c.sent, c.prefix));
  }
}

TEST(PairWire, SendAbortWritesTheFrameThenEnds) {
  run([]() -> platform::Task<void> {
    auto [a, b] = pipe_pair();
    CO_ASSERT_TRUE(co_await send_abort(*a.send, AbortReason{6}, 0));
    // The 4 length bytes plus the 10 bytes of an abort body.
    std::vector<uint8_t> got(14);
    CO_ASSERT_TRUE(co_await b.recv->read_exact(got));
    EXPECT_EQ(got, cat({{0, 0, 0, 10}, encode_abort(AbortReason{6}, 0)}));
    std::vector<uint8_t> one(1);
    // This read can only return because send_abort also ended the stream; with the stream still
    // open it would wait for another byte.
    auto end = co_await b.recv->read_exact(one);
    EXPECT_FALSE(end.has_value());
  }());
  // Towards a side nobody reads any more: the write fails on the length.
  run([]() -> platform::Task<void> {
    auto [a, b] = pipe_pair();
    // Destroying the receiver is what leaves the pipe without a reader, while the sender itself
    // stays usable and reports the failure.
    b.recv.reset();
    std::vector<uint8_t> abort = encode_abort(AbortReason{6}, 0);
    auto w = co_await write_pair_frame(*a.send, abort);
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(w.error().kind(), PairingError::Kind::Transport);
    EXPECT_EQ(w.error().text().rfind("write len: ", 0), 0u) << w.error().text();
    // send_abort hands the failed write back to its caller, who has to expect an error when the
    // peer has already gone.
    auto s = co_await send_abort(*a.send, AbortReason{6}, 0);
    CO_ASSERT_TRUE(!s.has_value());
  }());
}

}  // namespace
}  // namespace kiv::net
