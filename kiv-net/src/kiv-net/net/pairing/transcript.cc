/*
 * Turns a Transcript into the exact bytes that the SPAKE2 identities and the confirmation tags are
 * computed over. Both sides must produce identical bytes, so the labels, the field order and the
 * integer widths are part of the protocol: changing one makes pairing fail with a peer that lacks
 * the change.
 */
#include "kiv-net/net/pairing/transcript.h"

#include "kiv-proto/crypto.h"

namespace kiv::net {

namespace {
constexpr std::string_view kInitiatorName = "initiator";
constexpr std::string_view kResponderName = "responder";
// confirm_tag hashes the role name without a length, so equal lengths keep everything after it at
// the same offset for both roles.
static_assert(kInitiatorName.size() == 9 && kResponderName.size() == 9);

constexpr std::string_view kIdentity = "kiv-core/pair/ident/v0";
constexpr std::string_view kConfirm = "kiv-core/pair/confirm-tag/0";
static_assert(kIdentity.size() == 22 && kConfirm.size() == 27);

// Gives an integer its own buffer so that it can go through put_field like the other identity
// parts.
std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out;
  put_u64_be(out, v);
  return out;
}
}  // namespace

const std::string_view kIdentityLabel = kIdentity;
const std::string_view kConfirmLabel = kConfirm;

std::string_view role_name(PairRole role) {
  return role == PairRole::Initiator ? kInitiatorName : kResponderName;
}

// The two roles give different identities from the same transcript, because the role name is the
// first field after the label.
std::vector<uint8_t> transcript_identity(const Transcript& t, PairRole role) {
  std::vector<uint8_t> out(kIdentity.begin(), kIdentity.end());
  put_field(out, as_bytes(role_name(role)));
  put_field(out, as_bytes(t.subnet));
  put_field(out, be64(t.announce));
  put_field(out, be64(t.step));
  put_field(out, proto::public_key_bytes(t.initiator_key));
  put_field(out, proto::public_key_bytes(t.responder_key));
  return out;
}

// Unlike in transcript_identity, the integers and keys go in bare; their widths are fixed, so only
// the messages and the subnet pass through put_field.
Tag confirm_tag(const Transcript& t, std::span<const uint8_t> key, PairRole role,
                std::span<const uint8_t> initiator_msg, std::span<const uint8_t> responder_msg) {
  std::vector<uint8_t> fields;
  put_field(fields, initiator_msg);
  put_field(fields, responder_msg);
  put_field(fields, as_bytes(t.subnet));
  put_u64_be(fields, t.announce);
  put_u64_be(fields, t.step);
  proto::KeyBytes ik = proto::public_key_bytes(t.initiator_key);
  proto::KeyBytes rk = proto::public_key_bytes(t.responder_key);
  proto::HmacSha256 mac(key);
  mac.update(as_bytes(kConfirm)).update(as_bytes(role_name(role))).update(fields);
  mac.update(ik).update(rk);
  return mac.finish();
}

bool verify_confirm(const Transcript& t, std::span<const uint8_t> key, PairRole role,
                    std::span<const uint8_t> initiator_msg, std::span<const uint8_t> responder_msg,
                    std::span<const uint8_t> received) {
  // `role` must be the sender's role, not the checker's: spake_finish passes Responder here and
  // makes its own tag as Initiator.
  Tag expected = confirm_tag(t, key, role, initiator_msg, responder_msg);
  return proto::ct_equal(expected, received);
}

}  // namespace kiv::net
