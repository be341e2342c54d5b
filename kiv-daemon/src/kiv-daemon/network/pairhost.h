// The joining side of a pairing ceremony, from start to end: load the subnet and roster stores,
// find the responder (at the given address, or by rendezvous searches 500 ms apart for 75 s), run
// the pairing session under a 60 s limit, once more against the previous time step 1.2 s later
// when the first session fails its key confirmation, and on success record the responder's
// address, save the received seed, this machine's membership of every subnet it holds, and the
// roster. The session works on copies loaded at the start; what is saved is the received Seed
// applied again, under the store lock, to the stores as they are at the end, so that another
// writer's changes in between are kept. Nothing is saved when the ceremony fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "kiv-daemon/network/pair_error.h"
#include "kiv-net/net/endpoint.h"
#include "kiv-net/net/pairing/clock.h"
#include "kiv-net/net/pairing/meet.h"
#include "kiv-net/net/pairing/session.h"
#include "kiv-proto/crypto.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"

namespace kiv::daemon {

namespace quic = platform::quic;
using platform::Task;

inline constexpr uint64_t CEREMONY_TIMEOUT_SECS = 60;
inline constexpr std::chrono::milliseconds ROTATION_RETRY_DELAY_MS{1200};
inline constexpr std::chrono::seconds MEET_BUDGET_SECS{75};
inline constexpr std::chrono::milliseconds MEET_RETRY_INTERVAL_MS{500};

// One rendezvous search for the responder at a time step.
using MeetFn = std::function<Task<net::MeetResult<quic::Connection>>(
    quic::Endpoint endpoint, std::string subnet, uint64_t step)>;

// What a ceremony uses besides its inputs; tests replace them.
struct CeremonyEnv {
  // The clock of the ceremony's waits, its limit and its time steps.
  net::PairClock* clock = &net::system_pair_clock();
  // The rendezvous search; empty: meet_responder on `clock`.
  MeetFn meet;
};

// A ceremony that has not started. Move-only: it holds the code, which is wiped with it.
struct PairCeremony {
  std::optional<quic::EndpointAddr> responder;
  quic::Endpoint endpoint;
  std::string subnet;
  proto::SecretText code;
  CeremonyEnv env;
};

PairCeremony new_join_ceremony(std::optional<quic::EndpointAddr> responder, quic::Endpoint endpoint,
                               std::string subnet, std::string code, CeremonyEnv env = {});

// "joined subnet '{}'", or why the ceremony failed.
Task<PairJoinResult> run_join_ceremony(PairCeremony ceremony);

// The ceremony as the network host runs a pair-join (its join_ceremony setting): new_join_ceremony
// on the real clocks, then run_join_ceremony.
Task<PairJoinResult> pair_join_task(quic::Endpoint endpoint, std::string subnet, std::string code,
                                    std::optional<quic::EndpointAddr> responder);

// The responder's connection: one connect to the address when there is one, else rendezvous
// searches. Fails only with NoSeedHolder.
Task<tl::expected<quic::Connection, PairError>> connect_responder(
    const quic::Endpoint& endpoint, const std::string& subnet,
    std::optional<quic::EndpointAddr> responder, const CeremonyEnv& env);

PairError pair_error_from_session(const net::PairingError& e);
PairError connect_error(const net::EndpointError& e);
PairError ceremony_timeout_error();
PairError seed_save_error(const store::SubnetError& e);
PairError roster_save_error(const store::RosterError& e);

// The peer's endpoint id as 64 lower-case hex characters.
std::string remote_key_hex(const quic::Connection& conn);
// The peer's endpoint address in its JSON form; none when no transport address is known for it.
std::optional<json::Json> remote_addr_json(const quic::Connection& conn);

// Stores the responder's address in the peer address file; a failure is only reported
// ("PEER_ADDR_SEED_FAIL:{}: {}"). Nothing without an address.
void record_responder_addr(const store::StoreLock& lock, const std::optional<json::Json>& addr,
                           const std::string& key_hex);
// Gives the responder's roster member of the subnet the address (only the address changes), or
// adds the responder as a member with `last_seen`. Nothing without an address.
void record_responder_member(store::RosterStore& roster, const std::string& subnet,
                             const std::string& key_hex, const std::optional<json::Json>& addr,
                             uint64_t last_seen);
// This machine as a member of every subnet it holds: label, machine id and epoch read now.
void record_own_membership(store::RosterStore& roster, const store::SubnetStore& subnets,
                           const std::string& own_key_hex, uint64_t last_seen);

// The end of a successful ceremony. Under the store lock: the stores loaded afresh; the received
// seed adopted (adopt_seed: a subnet held with another seed fails the ceremony before anything is
// written); the received roster checked (validate_peer_roster, one "pair roster: skipped {}
// invalid entries" line when it dropped any) and merged; then, in order, the responder's address
// and membership, the subnet file, this machine's memberships, the roster file. Blocking (files,
// machine id, the clock, and the lock while another writer holds it).
struct JoinRecord {
  std::string subnet;
  net::SeedFrame seed;  // as the session received it
  std::string responder_key_hex;
  std::optional<json::Json> responder_addr;
  std::string own_key_hex;
};
PairJoinResult persist_join(JoinRecord record, net::PairClock& clock);

}  // namespace kiv::daemon
