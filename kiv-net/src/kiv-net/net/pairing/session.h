// One attempt of the joining side of a pairing over an established connection to the responder:
// Hello with the subnet and time step, SPAKE2 over the code with key confirmation, then the
// subnet's seed and roster, recorded in the caller's stores in memory (saving them is the
// ceremony's). The session has no time limit of its own: the ceremony bounds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv-net/net/byte_stream.h"
#include "kiv-net/net/pairing/wire.h"
#include "kiv-proto/identity.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"
#include "platform/quic/endpoint.h"

namespace kiv::net {

// This machine's (label, machine_id), sent in Hello when both are known.
using Intro = std::optional<std::pair<std::string, std::string>>;

struct JoinSessionArgs {
  proto::PublicKey own_key;
  std::string subnet;
  std::string_view code;  // the SPAKE2 password; never sent, logged or put in an error text
  store::SubnetStore* subnets = nullptr;
  store::RosterStore* roster = nullptr;
  uint64_t ceremony_time = 0;  // corrected Unix seconds at the start of the attempt
  uint64_t back_off = 0;       // time steps to go back: 0, or 1 on the ceremony's retry
  Intro intro;
  // When set, receives the Seed frame as it arrived (before the stores were changed), for a caller
  // that applies it again to stores of its own.
  SeedFrame* received = nullptr;
};

// Opens the pairing stream on `conn` and runs the exchange. Errors: "open_bi: {}", "invalid
// remote id: {}", and those of the exchange.
Task<PairResult<void>> join_session(platform::quic::Connection conn, JoinSessionArgs args);

// The exchange over an open stream to the responder whose key is `responder_key`.
Task<PairResult<void>> join_exchange(ByteSender& send, ByteReceiver& recv,
                                     const proto::PublicKey& responder_key,
                                     const JoinSessionArgs& args);

// Merges a Seed frame's roster into the store: members (given the session's subnet) by lease
// epoch, then tombstones, in frame order.
void apply_roster(store::RosterStore& roster, std::string_view subnet,
                  std::vector<store::RosterEntry> members,
                  const std::vector<store::Tombstone>& tombstones);

}  // namespace kiv::net
