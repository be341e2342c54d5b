/*
 * Exercises the local IPC handshake and framing from both ends. In-memory streams check the JSON
 * send_hello produces and which frames read_hello accepts or refuses, with the exact error text.
 * The last test runs the same exchange over a real local socket between two threads, up to the end
 * of the stream. hello_frame assembles its input by hand, so odd frames reach the reader without
 * passing through the encoder.
 */
#include "kiv-daemon/ipc/transport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/memstream.h"
#include "kiv-daemon/ipc/codec.h"
#include "testing/local_socket.h"

namespace kiv::daemon {
namespace {

// The payload is spliced in as raw JSON, so a case can pass null, an array or an object with
// fields left out; only `kind` is escaped. `version` is the envelope's number, separate from the
// one inside the payload.
std::string hello_frame(const std::string& kind, const std::string& payload, int version = 1) {
  std::string body = "{\"protocol_version\":" + std::to_string(version) +
                     ",\"kind\":" + json::dump(json::Json(kind)) + ",\"payload\":" + payload + "}";
  // The prefix counts the body alone and goes out highest byte first: a body of 300 bytes gives 0,
  // 0, 1, 44.
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

TEST(Handshake, SendHelloWritesTheExactFrame) {
  MemWriter w;
  ASSERT_TRUE(send_hello(w, Role::Brain));
  // Skips the four-byte length prefix. The rest is compared as text, so the member order counts
  // too.
  EXPECT_EQ(
      w.data.substr(4),
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

TEST(Handshake, ReadHelloTable) {
  struct Case {
    std::string frame;
    std::string error;  // empty: accepted
  };
  // The accepted rows show that a newer payload version, an unknown field, an array in field order
  // and a role written as an object with a null value all pass, and that the envelope's version (0
  // or 7) is not held against the peer. The first refused row is wrong in both version and role
  // and expects the version message, which pins the order of the checks.
  const std::vector<Case> cases = {
      {hello_frame("hello", R"({"protocol_version":1,"role":"brain"})"), ""},
      {hello_frame("hello", R"({"protocol_version":2,"role":"brain"})"), ""},
      {hello_frame("hello", R"({"protocol_version":4294967295,"role":"brain"})"), ""},
      {hello_frame("hello", R"({"protocol_version":1,"role":"brain","x":[1]})"), ""},
      {hello_frame("hello", R"([1,"brain"])"), ""},
      {hello_frame("hello", R"({"role":{"brain":null},"protocol_version":1})"), ""},
      {hello_frame("hello", R"({"protocol_version":1,"role":"brain"})", 0), ""},
      {hello_frame("hello", R"({"protocol_version":1,"role":"brain"})", 7), ""},
      {hello_frame("hello", R"({"protocol_version":0,"role":"broker"})"),
       "peer protocol version 0 below minimum supported 1"},
      {hello_frame("hello", R"({"protocol_version":1,"role":"broker"})"),
       "expected peer role Brain, got Broker"},
      {hello_frame("hello", R"({"protocol_version":1})"), "missing field `role`"},
      {hello_frame("hello", R"({"protocol_version":1,"role":"Brain"})"),
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {hello_frame("hello", "null"), "invalid type: null, expected struct Hello"},
      {hello_frame("hello", "[1]"), "invalid length 1, expected struct Hello with 2 elements"},
      {hello_frame("Hello", R"({"protocol_version":1,"role":"brain"})"),
       "expected hello frame, got kind \"Hello\""},
      {hello_frame("spawn", "{}"), "expected hello frame, got kind \"spawn\""},
      {hello_frame("a\"b\\c", "{}"), R"(expected hello frame, got kind "a\"b\\c")"},
      {hello_frame("a\u0085\u009fb\x1b", "{}"),
       R"(expected hello frame, got kind "a\u{85}\u{9f}b\u{1b}")"},
  };
  for (const Case& c : cases) {
    MemReader r(c.frame);
    auto hello = read_hello(r, Role::Brain);
    if (c.error.empty()) {
      EXPECT_TRUE(hello) << c.frame << ": " << hello.error().message;
    } else {
      // Must end the test here, since the lines below read error(), which exists only on a failed
      // result.
      ASSERT_FALSE(hello) << c.frame;
      EXPECT_EQ(hello.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(hello.error().message, c.error) << c.frame;
    }
  }
}

TEST(Handshake, ReadHelloPassesReadErrorsThrough) {
  // With no bytes at all, not even the length prefix can be read; the error must stay
  // UnexpectedEof and not turn into InvalidData.
  MemReader r("");
  auto hello = read_hello(r, Role::Brain);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, IoErrorKind::UnexpectedEof);
}

using kiv::testing::unique_socket_name;

TEST(Handshake, OverARealLocalSocket) {
  const std::string name = unique_socket_name("hs");
  EXPECT_FALSE(connect(name));  // nothing listens yet
  // Bound before the thread starts; otherwise its connect could fail just as the one above does.
  auto listener = bind_listener(name);
  ASSERT_TRUE(listener) << listener.error().message;
  std::thread brain([&] {
    auto stream = connect(name);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(send_hello(*stream, Role::Brain));
    // Sent right behind the hello, so read_hello must stop at the end of its own frame or the
    // "sessions" frame would be lost.
    ASSERT_TRUE(write_frame(*stream, Envelope::make("sessions", Json())));
  });
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto [recv, send] = std::move(*conn).split();
  auto hello = read_hello(recv, Role::Brain);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->role, Role::Brain);
  auto next = read_frame(recv);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "sessions");
  // Once the thread has ended, its stream is destroyed, so the next read meets the end of the data
  // between two frames.
  brain.join();
  auto end = read_frame(recv);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace kiv::daemon
