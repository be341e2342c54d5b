/*
 * Exercises the wire format in which an envelope travels: a 4-byte big-endian length, then that
 * many bytes of JSON. Envelopes go through write_frame or encode_frame and come back through
 * read_frame, over in-memory streams first and then over a real socket pair. Malformed input is
 * built by hand with prefix and frame_of, since the encoder would not produce it. Exact bytes,
 * error kinds and message texts are compared, so a change to the wording or position of an error
 * fails here as surely as a change to the format.
 */
#include "kiv-daemon/ipc/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/memstream.h"

namespace kiv::daemon {
namespace {

// Packs the length most significant byte first: 300 (0x012C) gives 00 00 01 2C. Each cast keeps
// only the low 8 bits of its shifted value, so no masking is needed, and the braced list keeps
// zero bytes that a C string would end at.
std::string prefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Gives any body, even invalid JSON, its true length, so a case built with it fails on its content
// and not on its framing.
std::string frame_of(const std::string& body) {
  return prefix(static_cast<uint32_t>(body.size())) + body;
}

TEST(FrameCodec, WritesTheKillExampleByteForByte) {
  MemWriter w;
  ASSERT_TRUE(write_frame(w, Envelope::make("kill", json::parse(R"({"session_id":3})").value())));
  const std::string body = R"({"protocol_version":1,"kind":"kill","payload":{"session_id":3}})";
  ASSERT_EQ(body.size(), 63u);
  // The explicit count of 4 is needed because the literal starts with a zero byte; without it the
  // string would be empty. 0x3F is the 63 asserted above.
  EXPECT_EQ(w.data, std::string("\x00\x00\x00\x3F", 4) + body);
}

TEST(FrameCodec, PrefixIsBigEndianBodyLength) {
  // The size of the body around an empty string payload, 46 bytes here. The letter 'a' needs no
  // escape, so every one added grows the body by one byte: 254 of them make exactly 300.
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"x","payload":""})").size();
  Envelope env = Envelope::make("x", Json(std::string(300 - overhead, 'a')));
  MemWriter w;
  ASSERT_TRUE(write_frame(w, env));
  ASSERT_EQ(w.data.size(), 304u);
  EXPECT_EQ(w.data.substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
}

TEST(FrameCodec, CapIsInclusive) {
  // A body of exactly MAX_FRAME_LEN bytes passes both ways; one more byte is refused.
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"k","payload":""})").size();
  Envelope at_cap = Envelope::make("k", Json(std::string(MAX_FRAME_LEN - overhead, 'a')));
  MemWriter w;
  ASSERT_TRUE(write_frame(w, at_cap));
  // The cap applies to the body alone; the 4 prefix bytes come on top of it.
  EXPECT_EQ(w.data.size(), MAX_FRAME_LEN + 4);
  MemReader r(w.data);
  auto back = read_frame(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), MAX_FRAME_LEN - overhead);

  Envelope over = Envelope::make("k", Json(std::string(MAX_FRAME_LEN - overhead + 1, 'a')));
  MemWriter w2;
  auto err = write_frame(w2, over);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(err.error().message, "frame too large: 16777217 bytes");
  // The size is checked before anything is written. A prefix already sent would leave the reader
  // waiting for a body that never comes.
  EXPECT_TRUE(w2.data.empty());
}

TEST(FrameCodec, ReadFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    IoErrorKind kind;
    // Only the start of the message is compared. An empty string matches any message, leaving such
    // a case to check the kind and the presence of a position.
    std::string message_start;
  };
  // Columns count from 1 and point at the last byte consumed: the body of "missing kind" is 22
  // bytes long, so its closing brace is column 22.
  const std::vector<Case> cases = {
      {"nothing", "", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"half a prefix", std::string("\x00\x00", 2), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"body cut short", prefix(10) + "{\"a\"", IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      // The body is not there at all: refused on the length alone, before reading or allocating.
      {"over the cap", prefix(MAX_FRAME_LEN + 1), IoErrorKind::InvalidData,
       "frame too large: 16777217 bytes"},
      {"largest length", prefix(0xFFFFFFFF), IoErrorKind::InvalidData,
       "frame too large: 4294967295 bytes"},
      {"empty body", prefix(0), IoErrorKind::InvalidData, ""},
      {"trailing text", frame_of(R"({"protocol_version":1,"kind":"k"} x)"),
       IoErrorKind::InvalidData, ""},
      {"repeated member", frame_of(R"({"protocol_version":1,"kind":"k","kind":"j"})"),
       IoErrorKind::InvalidData, "duplicate field `kind` at line 1 column "},
      {"missing kind", frame_of(R"({"protocol_version":1})"), IoErrorKind::InvalidData,
       "missing field `kind` at line 1 column 22"},
      {"short array", frame_of(R"([1])"), IoErrorKind::InvalidData,
       "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {"long array", frame_of(R"([1,"k",null,4])"), IoErrorKind::InvalidData, "invalid length 4"},
      {"not an object", frame_of("5"), IoErrorKind::InvalidData,
       "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {"version out of range", frame_of(R"({"protocol_version":4294967296,"kind":"k"})"),
       IoErrorKind::InvalidData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column"},
      {"version minus zero", frame_of(R"({"protocol_version":-0,"kind":"k"})"),
       IoErrorKind::InvalidData,
       "invalid type: floating point `-0.0`, expected u32 at line 1 column"},
      {"byte-order mark", frame_of("\xEF\xBB\xBF{\"protocol_version\":1,\"kind\":\"k\"}"),
       IoErrorKind::InvalidData, ""},
  };
  for (const Case& c : cases) {
    MemReader r(c.bytes);
    auto env = read_frame(r);
    ASSERT_FALSE(env) << c.name;
    EXPECT_EQ(env.error().kind, c.kind) << c.name;
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // starts-with test.
    EXPECT_EQ(env.error().message.rfind(c.message_start, 0), 0u)
        << c.name << ": " << env.error().message;
    // The two oversized lengths are refused from the prefix, before there is any JSON text to give
    // a line and column for.
    if (c.kind == IoErrorKind::InvalidData && c.name != "over the cap" &&
        c.name != "largest length") {
      EXPECT_NE(env.error().message.find(" at line "), std::string::npos) << c.name;
    }
  }
}

// An envelope member given twice is refused where it repeats, whatever unknown members repeated
// before it; the first of the envelope's own members to repeat is the one named.
TEST(FrameCodec, RepeatedEnvelopeMembers) {
  struct Case {
    std::string body;
    std::string result;  // the error, or the kind read
  };
  for (const Case& c : std::vector<Case>{
           {R"({"x":0,"x":0,"protocol_version":1,"kind":"spawn","kind":"sessions","payload":null})",
            "duplicate field `kind` at line 1 column 55"},
           {R"({"kind":"a","x":1,"protocol_version":1,"x":2,"kind":"b"})",
            "duplicate field `kind` at line 1 column 51"},
           {R"({"a":0,"b":0,"a":1,"b":1,"protocol_version":1,"protocol_version":1,"kind":"k"})",
            "duplicate field `protocol_version` at line 1 column 64"},
           {R"({"kind":"a","payload":1,"payload":2,"kind":"b","protocol_version":1})",
            "duplicate field `payload` at line 1 column 33"},
           {R"({"protocol_version":1,"kind":"a","x":1,"x":2,"x":3,"kind":"b","kind":"c"})",
            "duplicate field `kind` at line 1 column 57"},
           {"{\"x\":0,\n\"x\":0,\n\"protocol_version\":1,\"kind\":\"k\",\n\"kind\":\"j\"}",
            "duplicate field `kind` at line 4 column 6"},
           // Unknown members alone may repeat, as may members inside the payload.
           {R"({"x":0,"x":1,"y":0,"y":1,"protocol_version":1,"kind":"k"})", "k"},
           {R"({"protocol_version":1,"kind":"k","payload":{"kind":1,"kind":2},"z":[],"z":{}})",
            "k"},
       }) {
    MemReader r(frame_of(c.body));
    auto env = read_frame(r);
    // Either outcome is checked against the same string. A wrong one still fails, because no kind
    // read here equals an expected error text.
    if (env) {
      EXPECT_EQ(env->kind, c.result) << c.body;
    } else {
      EXPECT_EQ(env.error().kind, IoErrorKind::InvalidData) << c.body;
      EXPECT_EQ(env.error().message, c.result) << c.body;
    }
  }
}

// Accepted variations: an array gives version, kind and payload by position, and a payload left
// out reads as null in either form. Unknown members are skipped, white space may surround the
// body, and versions other than 1 pass through unjudged. Inside the payload the last of two equal
// names wins.
TEST(FrameCodec, ReadForms) {
  struct Case {
    std::string body;
    uint32_t version;
    std::string kind;
    std::string payload;
  };
  for (const Case& c : std::vector<Case>{
           {R"([1,"spawn",{}])", 1, "spawn", "{}"},
           {R"([1,"spawn"])", 1, "spawn", "null"},
           {R"({"kind":"k","protocol_version":7,"extra":[1,{"x":2}]})", 7, "k", "null"},
           {R"( {"protocol_version":0,"kind":"k","payload":{"a":1,"a":2}} )", 0, "k", R"({"a":2})"},
       }) {
    MemReader r(frame_of(c.body));
    auto env = read_frame(r);
    ASSERT_TRUE(env) << c.body << ": " << env.error().message;
    EXPECT_EQ(env->protocol_version, c.version);
    EXPECT_EQ(env->kind, c.kind);
    EXPECT_EQ(json::dump(env->payload), c.payload);
  }
}

TEST(FrameCodec, BackToBackFramesAreReadOneAtATime) {
  MemWriter w;
  ASSERT_TRUE(write_frame(w, Envelope::make("a", Json(1))));
  const size_t first = w.data.size();
  ASSERT_TRUE(write_frame(w, Envelope::make("b", Json(2))));
  MemReader r(w.data, 1);  // one byte per read
  auto a = read_frame(r);
  ASSERT_TRUE(a);
  // Reading must stop exactly at the end of the first frame. Any byte taken beyond it would be
  // lost to the next read_frame call, which starts afresh from the stream.
  EXPECT_EQ(r.consumed(), first);
  auto b = read_frame(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->kind, "a");
  EXPECT_EQ(b->kind, "b");
  EXPECT_FALSE(read_frame(r));
}

TEST(FrameCodec, WriteZeroAndPartialWrites) {
  // Once this writer takes no more bytes, write_frame has to report it; trying again would loop
  // forever.
  MemWriter stuck(SIZE_MAX, 3);
  auto err = write_frame(stuck, Envelope::make("k", Json()));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::WriteZero);
  EXPECT_EQ(err.error().message, "failed to write whole buffer");

  // Short writes are not errors: the rest of the frame must follow from where the last write
  // stopped.
  MemWriter trickle(1);
  ASSERT_TRUE(write_frame(trickle, Envelope::make("k", Json("v"))));
  MemReader r(trickle.data);
  EXPECT_EQ(read_frame(r)->payload, Json("v"));
}

// A real socket pair: one writer trickling a byte at a time, then closing mid-frame.
class FdStream : public ByteReader, public ByteWriter {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return io_errno(errno);
    // A closed peer gives 0 here, not an error; read_frame turns that into UnexpectedEof when a
    // frame is incomplete.
    return static_cast<size_t>(n);
  }
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    // With MSG_NOSIGNAL a closed peer yields EPIPE as an ordinary error instead of a SIGPIPE,
    // which would by default end the whole test process.
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) return io_errno(errno);
    return static_cast<size_t>(n);
  }

 private:
  // Borrowed: the stream never closes it, the test does.
  int fd_;
};

TEST(FrameCodec, ByteByByteOverASocketThenPeerClosesMidFrame) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto frame = encode_frame(Envelope::make("spawn", json::parse(R"({"program":"x"})").value()));
  ASSERT_TRUE(frame);
  std::thread writer([&] {
    for (char c : *frame)
      ASSERT_EQ(::send(sv[1], &c, 1, MSG_NOSIGNAL), 1);
    // Six bytes are the whole prefix and two bytes of body, so the second read knows its length
    // and then meets the end of the stream inside the body.
    ASSERT_EQ(::send(sv[1], frame->data(), 6, MSG_NOSIGNAL), 6);  // part of a second frame
    ::close(sv[1]);
  });
  FdStream s(sv[0]);
  auto env = read_frame(s);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, "spawn");
  auto cut = read_frame(s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoErrorKind::UnexpectedEof);
  // The thread uses sv and frame by reference, so it must finish before they go out of scope.
  writer.join();
  ::close(sv[0]);
}

// Two encoders produce envelope text, and they must agree byte for byte. The inputs cover what
// could set them apart: member order, a fraction, a control character, non-ASCII text, and quotes
// and backslashes in both payload and kind.
TEST(FrameCodec, FastEnvelopeTextMatchesTheRecordEncoder) {
  for (const char* payload : {"null", R"({"b":[1,2.5,"\u0001é"],"a":{}})", "\"x\\\"y\""}) {
    Envelope env = Envelope::make("k\"ind", json::parse(payload).value());
    std::string fast;
    append_envelope_json(fast, env);
    EXPECT_EQ(fast, json::dump(rec::encode(env)));
  }
}

}  // namespace
}  // namespace kiv::daemon
