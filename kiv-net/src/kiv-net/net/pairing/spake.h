// SPAKE2 over the Ed25519 group, and the joining side's two steps of the pairing key exchange:
// spake_start makes the Spake1 message, spake_finish checks the responder's confirmation tag and
// makes the joining side's own.
//
// SPAKE2 here is the construction of the widely used SPAKE2 Ed25519 libraries (python-spake2 and
// its ports), so that a responder built on one of them agrees with us:
// - the password becomes the scalar w: HKDF-SHA-256 (empty salt, the password as input key
//   material, info "SPAKE2 pw") to 48 bytes, read as a big-endian integer, reduced modulo the
//   group order l;
// - the blinding points M and N are that construction's hashes to the curve of the seeds "M" and
//   "N" (HKDF-SHA-256 with info "SPAKE2 arbitrary element", trial and increment, cofactor
//   cleared), fixed here as their compressed encodings;
// - side A sends X = x·G + w·M, side B sends Y = y·G + w·N, each as 33 bytes: the side byte ('A'
//   or 'B') and the compressed point;
// - K = x·(Y − w·N) = y·(X − w·M), and the key is SHA-256(SHA-256(password) ‖ SHA-256(identity
//   A) ‖ SHA-256(identity B) ‖ X ‖ Y ‖ K) with X and Y without their side byte.
// A peer element that is not the canonical encoding of a point of the prime-order subgroup other
// than the neutral point, that equals our own element (a reflected message), or that makes K the
// neutral point is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "kiv-net/net/pairing/transcript.h"
#include "kiv-proto/crypto.h"

namespace kiv::net {

enum class SpakeSide : uint8_t { A = 0x41, B = 0x42 };

inline constexpr size_t SPAKE_MSG_LEN = 33;
inline constexpr size_t SPAKE_KEY_LEN = 32;
using SpakeKey = proto::Secret<SPAKE_KEY_LEN>;

// One side's state between its message and the peer's. Move-only; every secret in it (the
// password's scalar and hash, the random scalar) is wiped when it goes away.
class Spake2 {
 public:
  // A fresh random scalar from the OS random source.
  static std::pair<Spake2, std::vector<uint8_t>> start(SpakeSide side,
                                                       std::span<const uint8_t> password,
                                                       std::span<const uint8_t> id_a,
                                                       std::span<const uint8_t> id_b);
  // The same with a given scalar (32 bytes, little-endian, reduced modulo the group order), for
  // fixed test vectors.
  static std::pair<Spake2, std::vector<uint8_t>> start_with_scalar(
      SpakeSide side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
      std::span<const uint8_t> id_b, std::span<const uint8_t, 32> scalar);

  // The shared key from the peer's message, or why the message is refused (its length, its side
  // byte, a point that is not a valid element of the prime-order group, our own element sent back,
  // a shared point that is the neutral point). Consumes the state.
  static tl::expected<SpakeKey, std::string> finish(Spake2 state,
                                                    std::span<const uint8_t> peer_msg);

  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;

 private:
  Spake2() = default;
  SpakeSide side_ = SpakeSide::A;
  proto::Secret<32> scalar_;   // x (side A) or y (side B)
  proto::Secret<32> w_;        // the password's scalar
  proto::Secret<32> pw_hash_;  // SHA-256 of the password
  proto::Digest id_a_hash_{};
  proto::Digest id_b_hash_{};
  std::array<uint8_t, 32> own_element_{};
};

// The blinding points.
std::array<uint8_t, 32> spake_point_m();
std::array<uint8_t, 32> spake_point_n();
// The password's scalar w, 32 bytes little-endian.
proto::Secret<32> spake_password_scalar(std::span<const uint8_t> password);

// The joining side's state between Spake1 and Spake2. Move-only.
class PendingSpake {
 public:
  PendingSpake(Spake2 state, Transcript transcript, std::vector<uint8_t> own_msg)
      : state_(std::move(state)),
        transcript_(std::move(transcript)),
        own_msg_(std::move(own_msg)) {}
  PendingSpake(PendingSpake&&) noexcept = default;
  PendingSpake& operator=(PendingSpake&&) noexcept = default;

  const Transcript& transcript() const { return transcript_; }
  const std::vector<uint8_t>& own_msg() const { return own_msg_; }

 private:
  friend tl::expected<Tag, std::optional<std::string>> spake_finish(
      PendingSpake pending, std::span<const uint8_t> responder_msg,
      std::span<const uint8_t> responder_tag);
  Spake2 state_;
  Transcript transcript_;
  std::vector<uint8_t> own_msg_;
};

// Side A with the code's UTF-8 bytes as they are (no trimming or case folding) and the two
// transcript identities. Returns the state and the Spake1 message.
std::pair<PendingSpake, std::vector<uint8_t>> spake_start(Transcript transcript,
                                                          std::string_view code);

// The joining side's confirmation tag, or the failure: the SPAKE2 component's text when the
// responder's message is refused, none when the responder's tag does not verify. The responder's
// tag is checked before the own tag is made.
tl::expected<Tag, std::optional<std::string>> spake_finish(PendingSpake pending,
                                                           std::span<const uint8_t> responder_msg,
                                                           std::span<const uint8_t> responder_tag);

}  // namespace kiv::net
