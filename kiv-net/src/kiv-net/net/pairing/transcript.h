// What both sides of a pairing bind their key exchange to (the subnet, the responder's announce
// value, the time step and both endpoint keys), the SPAKE2 identities made from it, and the
// key-confirmation tags with their constant-time check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv-net/net/pairing/wire.h"
#include "kiv-proto/identity.h"

namespace kiv::net {

enum class PairRole { Initiator, Responder };

// The role's fixed 9-byte label, the same on both sides.
std::string_view role_name(PairRole role);

struct Transcript {
  std::string subnet;
  uint64_t announce = 0;
  uint64_t step = 0;
  proto::PublicKey initiator_key;
  proto::PublicKey responder_key;
};

// The fixed labels (22 and 27 ASCII bytes).
extern const std::string_view kIdentityLabel;
extern const std::string_view kConfirmLabel;

std::vector<uint8_t> transcript_identity(const Transcript& t, PairRole role);

// HMAC-SHA-256 under the shared key over the transcript and both SPAKE2 messages (the
// initiator's first); `role` is the role of the side whose tag it is.
Tag confirm_tag(const Transcript& t, std::span<const uint8_t> key, PairRole role,
                std::span<const uint8_t> initiator_msg, std::span<const uint8_t> responder_msg);

// The received tag against the expected one, in constant time; another length is unequal.
bool verify_confirm(const Transcript& t, std::span<const uint8_t> key, PairRole role,
                    std::span<const uint8_t> initiator_msg, std::span<const uint8_t> responder_msg,
                    std::span<const uint8_t> received);

}  // namespace kiv::net
