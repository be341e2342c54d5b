#include "kiv-net/net/pairing/spake.h"

#include <sodium.h>

#include <cstring>

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-proto/sodium.h"

namespace kiv::net {
namespace {

using Point = std::array<uint8_t, 32>;

// Both points are in the prime-order subgroup and neither is the neutral point.
constexpr Point kPointM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                           0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                           0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kPointN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                           0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                           0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// w·P, or nothing when w is 0 modulo the order (then w·P is the neutral point).
bool mul(Point& out, std::span<const uint8_t, 32> scalar, const Point& p) {
  return crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), p.data()) == 0;
}

}  // namespace

std::array<uint8_t, 32> spake_point_m() {
  return kPointM;
}
std::array<uint8_t, 32> spake_point_n() {
  return kPointN;
}

proto::Secret<32> spake_password_scalar(std::span<const uint8_t> password) {
  proto::ensure_sodium();
  static constexpr std::string_view info = "SPAKE2 pw";
  uint8_t okm[48];
  if (!proto::hkdf_sha256({}, password, as_bytes(info), okm))
    fatal("48 bytes is a valid HKDF-SHA-256 output length");
  // The 48 bytes are a big-endian number; the reduction takes 64 little-endian bytes.
  uint8_t wide[64] = {};
  for (size_t i = 0; i < sizeof okm; ++i)
    wide[i] = okm[sizeof okm - 1 - i];
  proto::Secret<32> w;
  crypto_core_ed25519_scalar_reduce(w.mut().data(), wide);
  sodium_memzero(okm, sizeof okm);
  sodium_memzero(wide, sizeof wide);
  return w;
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
  s.w_ = spake_password_scalar(password);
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
  if (mul(blind, s.w_.bytes(), side == SpakeSide::A ? kPointM : kPointN)) {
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
  // The canonical encoding of a point of the prime-order subgroup, not the neutral point. (Unlike
  // a public key, an element here must be in that subgroup, so this check is the right one: it
  // refuses an encoding that does not decode, a point of small or mixed order and the neutral
  // point in any encoding.)
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1)
    return tl::unexpected(std::string("spake2: peer element is not a valid group element"));
  // Our own element sent back under the other side's byte would otherwise pass.
  if (sodium_memcmp(peer.data(), s.own_element_.data(), peer.size()) == 0)
    return tl::unexpected(std::string("spake2: peer element is our own (reflected)"));

  Point unblinded = peer;
  Point blind;
  if (mul(blind, s.w_.bytes(), peer_side == SpakeSide::A ? kPointM : kPointN))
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
