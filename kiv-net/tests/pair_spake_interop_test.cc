// SPAKE2 against an independent implementation of the same construction (python_spake2.h).
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv-net/net/pairing/spake.h"
#include "kiv-net/net/pairing/transcript.h"
#include "kiv-proto/identity.h"
#include "testing/net/pair_test_util.h"
#include "testing/net/python_spake2.h"

namespace kiv::net {
namespace {

using namespace test;

std::string key_line(const SpakeKey& k) {
  return "key " + hex(k.bytes());
}

// Codes: the empty one, fixed ones with characters beyond ASCII, and random texts drawn from
// ASCII and multi-byte characters.
std::vector<std::string> codes(std::mt19937& rng) {
  std::vector<std::string> out = {"", "4417-quartz", "Grüße-∂-中-🙂", " 1234 "};
  const std::vector<std::string> alphabet = {"a", "Z", "7", "-", " ", "é", "ß", "∂", "中", "🙂"};
  for (int i = 0; i < 6; ++i) {
    std::string code;
    size_t len = std::uniform_int_distribution<size_t>(1, 12)(rng);
    for (size_t j = 0; j < len; ++j)
      code += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    out.push_back(code);
  }
  return out;
}

proto::PublicKey random_key() {
  return proto::public_key_of(proto::generate_signing_key());
}

// A transcript whose identities are 135 + n bytes for a random subnet name of n bytes.
Transcript random_transcript(std::mt19937& rng) {
  std::string subnet(std::uniform_int_distribution<size_t>(0, 300)(rng), 's');
  for (char& ch : subnet)
    ch = static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(rng));
  return Transcript{subnet, rng(), rng(), random_key(), random_key()};
}

struct Exchange {
  std::string code;
  Transcript transcript;
  std::vector<uint8_t> id_a, id_b;
};

std::vector<Exchange> exchanges(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Exchange> out;
  for (std::string& code : codes(rng)) {
    Transcript t = random_transcript(rng);
    auto id_a = transcript_identity(t, PairRole::Initiator);
    auto id_b = transcript_identity(t, PairRole::Responder);
    EXPECT_EQ(id_a.size(), 135 + t.subnet.size());
    out.push_back(Exchange{std::move(code), std::move(t), std::move(id_a), std::move(id_b)});
  }
  return out;
}

// The joining side (side A) against a responder built on the standard library: the responder's
// tag, made with the key the library derived, verifies, and the joining side's tag is the one
// that key gives. With another code on the responder's side the keys differ.
TEST(PairSpakeInterop, JoiningSideAgainstTheStandardLibrary) {
  PythonSpake2 py;
  ASSERT_TRUE(py.start());
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (Exchange& x : exchanges(seed)) {
    SCOPED_TRACE(::testing::Message() << "code '" << x.code << "', subnet of "
                                      << x.transcript.subnet.size() << " bytes");
    for (bool same_code : {true, false}) {
      const std::string responder_code = same_code ? x.code : x.code + "0";
      auto [pending, a_msg] = spake_start(x.transcript, x.code);
      auto b_msg = py.begin('B', bytes(responder_code), x.id_a, x.id_b);
      std::string reply = py.end(a_msg);
      ASSERT_TRUE(reply.starts_with("key ")) << reply;
      std::vector<uint8_t> py_key = unhex(reply.substr(4));
      Tag responder_tag = confirm_tag(x.transcript, py_key, PairRole::Responder, a_msg, b_msg);
      auto own = spake_finish(std::move(pending), b_msg, responder_tag);
      if (same_code) {
        ASSERT_TRUE(own.has_value()) << own.error().value_or("tag mismatch");
        EXPECT_EQ(*own, confirm_tag(x.transcript, py_key, PairRole::Initiator, a_msg, b_msg));
      } else {
        ASSERT_FALSE(own.has_value());
        EXPECT_FALSE(own.error().has_value());  // a tag mismatch, not a refused message
      }
    }
  }
}

// Both sides of our component against the library's other side: equal keys with equal codes,
// different keys with different codes.
TEST(PairSpakeInterop, BothSidesAgreeWithTheStandardLibrary) {
  PythonSpake2 py;
  ASSERT_TRUE(py.start());
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (Exchange& x : exchanges(seed)) {
    SCOPED_TRACE(::testing::Message() << "code '" << x.code << "'");
    for (SpakeSide ours : {SpakeSide::A, SpakeSide::B}) {
      for (bool same_code : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "we are side " << static_cast<char>(ours)
                                          << (same_code ? ", same code" : ", other code"));
        const std::string their_code = same_code ? x.code : "0" + x.code;
        auto [state, msg] = Spake2::start(ours, bytes(x.code), x.id_a, x.id_b);
        auto their_msg =
            py.begin(ours == SpakeSide::A ? 'B' : 'A', bytes(their_code), x.id_a, x.id_b);
        std::string their_key = py.end(msg);
        auto key = Spake2::finish(std::move(state), their_msg);
        ASSERT_TRUE(key.has_value()) << key.error();
        ASSERT_TRUE(their_key.starts_with("key ")) << their_key;
        EXPECT_EQ(key_line(*key) == their_key, same_code) << their_key;
      }
    }
  }
}

// A message sent back to its sender is refused by both implementations.
TEST(PairSpakeInterop, ReflectedMessagesAreRefused) {
  PythonSpake2 py;
  ASSERT_TRUE(py.start());
  std::mt19937 rng(std::random_device{}());
  Transcript t = random_transcript(rng);
  auto id_a = transcript_identity(t, PairRole::Initiator);
  auto id_b = transcript_identity(t, PairRole::Responder);
  // Our side A message fed back to us, as it is and under side B's byte.
  for (uint8_t side_byte : {0x41, 0x42}) {
    auto [state, msg] = Spake2::start(SpakeSide::A, bytes("1234"), id_a, id_b);
    std::vector<uint8_t> back = msg;
    back[0] = side_byte;
    auto key = Spake2::finish(std::move(state), back);
    EXPECT_FALSE(key.has_value()) << "side byte " << int{side_byte};
  }
  // The library refuses its own element under the other side's byte the same way.
  auto their_msg = py.begin('A', bytes("1234"), id_a, id_b);
  std::vector<uint8_t> back = their_msg;
  back[0] = 0x42;
  EXPECT_EQ(py.end(back), "refused ReflectionThwarted");
}

}  // namespace
}  // namespace kiv::net
