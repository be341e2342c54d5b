#include "kiv-net/net/pairing/spake.h"

#include <sodium.h>

#include <cstring>

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-proto/sodium.h"

namespace kiv::net {
namespace {

using Point = std::array<uint8_t, 32>;

Point hash_to_point(std::string_view seed) {
  proto::ensure_sodium();
  proto::Digest d = proto::sha256(as_bytes(seed));
  Point p;
  crypto_core_ed25519_from_uniform(p.data(), d.data());
  return p;
}

const Point& point_m() {
  static const Point m = hash_to_point("kiv-core/pair SPAKE2 M");
  return m;
}
const Point& point_n() {
  static const Point n = hash_to_point("kiv-core/pair SPAKE2 N");
  return n;
}

// w·P, or nothing when w is 0 modulo the order (then w·P is the neutral point).
bool mul(Point& out, std::span<const uint8_t, 32> scalar, const Point& p) {
  return crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), p.data()) == 0;
}

}  // namespace

std::array<uint8_t, 32> spake_point_m() {
  return point_m();
}
std::array<uint8_t, 32> spake_point_n() {
  return point_n();
}

std::pair<Spake2, std::vector<uint8_t>> Spake2::start(SpakeSide side,
                                                      std::span<const uint8_t> password,
                                                      std::span<const uint8_t> id_a,
                                                      std::span<const uint8_t> id_b) {
  proto::ensure_sodium();
  proto::Secret<32> scalar;
  crypto_core_ed25519_scalar_random(scalar.mut().data());  // never 0
  return start_with_scalar(side, password, id_a, id_b, scalar.bytes());
}

std::pair<Spake2, std::vector<uint8_t>> Spake2::start_with_scalar(
    SpakeSide side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
    std::span<const uint8_t> id_b, std::span<const uint8_t, 32> scalar) {
  proto::ensure_sodium();
  Spake2 s;
  s.side_ = side;
  {
    uint8_t wide[64] = {};
    std::memcpy(wide, scalar.data(), 32);
    crypto_core_ed25519_scalar_reduce(s.scalar_.mut().data(), wide);
    sodium_memzero(wide, sizeof wide);
  }
  {
    static constexpr std::string_view info = "kiv-core/pair SPAKE2 password";
    uint8_t wide[64];
    if (!proto::hkdf_sha256({}, password, as_bytes(info), wide))
      fatal("64 bytes is a valid HKDF-SHA-256 output length");
    crypto_core_ed25519_scalar_reduce(s.w_.mut().data(), wide);
    sodium_memzero(wide, sizeof wide);
  }
  proto::Digest ph = proto::sha256(password);
  std::memcpy(s.pw_hash_.mut().data(), ph.data(), 32);
  proto::wipe(ph);
  s.id_a_hash_ = proto::sha256(id_a);
  s.id_b_hash_ = proto::sha256(id_b);

  Point t;
  if (crypto_scalarmult_ed25519_base_noclamp(t.data(), s.scalar_.bytes().data()) != 0) {
    // Only a zero scalar fails: a random one never is; a given one must not be.
    fatal("SPAKE2 scalar must not be zero");
  }
  Point blind;
  if (mul(blind, s.w_.bytes(), side == SpakeSide::A ? point_m() : point_n())) {
    crypto_core_ed25519_add(s.own_element_.data(), t.data(), blind.data());
  } else {
    s.own_element_ = t;  // w = 0: no blinding term
  }
  std::vector<uint8_t> msg;
  msg.reserve(SPAKE_MSG_LEN);
  msg.push_back(static_cast<uint8_t>(side));
  msg.insert(msg.end(), s.own_element_.begin(), s.own_element_.end());
  return {std::move(s), std::move(msg)};
}

tl::expected<SpakeKey, std::string> Spake2::finish(Spake2 s, std::span<const uint8_t> peer_msg) {
  proto::ensure_sodium();
  const SpakeSide peer_side = s.side_ == SpakeSide::A ? SpakeSide::B : SpakeSide::A;
  if (peer_msg.size() != SPAKE_MSG_LEN)
    return tl::unexpected(
        str_cat("spake2: message of ", peer_msg.size(), " bytes, expected ", SPAKE_MSG_LEN));
  if (peer_msg[0] != static_cast<uint8_t>(peer_side))
    return tl::unexpected(str_cat("spake2: message from side byte ", peer_msg[0], ", expected ",
                                  static_cast<uint8_t>(peer_side)));
  Point peer;
  std::memcpy(peer.data(), peer_msg.data() + 1, 32);
  // Canonical, on the curve, in the prime-order subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1)
    return tl::unexpected(std::string("spake2: peer element is not a valid group element"));

  Point unblinded = peer;
  Point blind;
  if (mul(blind, s.w_.bytes(), peer_side == SpakeSide::A ? point_m() : point_n()))
    crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data());
  proto::Secret<32> k;
  if (crypto_scalarmult_ed25519_noclamp(k.mut().data(), s.scalar_.bytes().data(),
                                        unblinded.data()) != 0)
    return tl::unexpected(std::string("spake2: peer element gives no shared point"));

  const Point& elem_a = s.side_ == SpakeSide::A ? s.own_element_ : peer;
  const Point& elem_b = s.side_ == SpakeSide::A ? peer : s.own_element_;
  proto::Sha256 h;
  h.update(s.pw_hash_.bytes()).update(s.id_a_hash_).update(s.id_b_hash_);
  h.update(elem_a).update(elem_b).update(k.bytes());
  proto::Digest d = h.finish();
  SpakeKey key(std::span<const uint8_t, 32>(d.data(), 32));
  proto::wipe(d);
  return key;
}

std::pair<PendingSpake, std::vector<uint8_t>> spake_start(Transcript transcript,
                                                          std::string_view code) {
  std::vector<uint8_t> id_a = transcript_identity(transcript, PairRole::Initiator);
  std::vector<uint8_t> id_b = transcript_identity(transcript, PairRole::Responder);
  auto [state, msg] = Spake2::start(SpakeSide::A, as_bytes(code), id_a, id_b);
  std::vector<uint8_t> copy = msg;
  return {PendingSpake(std::move(state), std::move(transcript), std::move(msg)), std::move(copy)};
}

tl::expected<Tag, std::optional<std::string>> spake_finish(PendingSpake pending,
                                                           std::span<const uint8_t> responder_msg,
                                                           std::span<const uint8_t> responder_tag) {
  auto key = Spake2::finish(std::move(pending.state_), responder_msg);
  if (!key) return tl::unexpected(std::optional<std::string>(key.error()));
  if (!verify_confirm(pending.transcript_, key->bytes(), PairRole::Responder, pending.own_msg_,
                      responder_msg, responder_tag))
    return tl::unexpected(std::optional<std::string>());
  return confirm_tag(pending.transcript_, key->bytes(), PairRole::Initiator, pending.own_msg_,
                     responder_msg);
}

}  // namespace kiv::net
