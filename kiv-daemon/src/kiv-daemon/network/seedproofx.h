// The seed-proof exchange: on a fresh mesh connection, each side proves per shared subnet that it
// knows the subnet's seed (tags over both keys and two fresh nonces; no seed crosses the wire),
// with its current seed and, while it holds one, its previous seed. Then, on the same stream, the
// roster and seed catch-up messages. The result is the set of subnets the peer is verified for,
// or nothing: the peer is not a member.
//
// SeedProofMachine is the protocol without I/O: it says what to do next (write a frame, read a
// frame, finish the send half, done) and is told how that went. run_seed_proof drives it over any
// pair of stream halves; seed_proof_exchange over a QUIC connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "kiv-daemon/network/mesh_state.h"
#include "kiv-daemon/network/roster_sync.h"
#include "kiv-net/net/endpoint.h"
#include "kiv-net/net/mesh/seedproof.h"
#include "platform/async/duplex.h"

namespace kiv::daemon {

using net::Nonce;
using net::ProofContext;
using net::ProofEntry;
using net::SeedProofRole;
using platform::Task;

enum class ProofVerdict { Verified, PreviousOnly, Rejected };

struct SeedProofOutcome {
  std::vector<std::string> previous_only;  // in agreed order
  SubnetSet verified;
};

// The class used when a dial carries no mesh state.
inline constexpr uint8_t kNoMeshStateClass = 3;

// 32 bytes from the OS random source.
Nonce new_nonce();

// Name to record; a later record of the same name replaces an earlier one.
using SeedTable = std::map<std::string, const SubnetSeed*>;
SeedTable build_seed_table(const std::vector<SubnetSeed>& seeds);

struct AgreedSubnet {
  std::string name;
  ProofContext current;
  std::optional<ProofContext> previous;
};

struct ProofKeys {
  proto::KeyBytes dialer_key{};
  proto::KeyBytes acceptor_key{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

ProofContext proof_context(std::span<const uint8_t> seed, const std::string& subnet, uint64_t epoch,
                           const ProofKeys& keys);
// The agreed list in the order of `names`; nothing when a name is not in the table.
std::optional<std::vector<AgreedSubnet>> proof_contexts(const std::vector<std::string>& names,
                                                        const SeedTable& table,
                                                        const ProofKeys& keys);
// The current seed's entry, then the previous seed's when there is one.
std::vector<ProofEntry> proof_entries(const AgreedSubnet& subnet, SeedProofRole own);
uint8_t admission_class(const std::optional<MeshState>& mesh, const std::string& subnet,
                        const std::string& peer_key_hex);
ProofVerdict combine_admission(bool current_ok, bool previous_ok, uint8_t cls);
SeedProofOutcome verify_peer_proofs(const std::vector<AgreedSubnet>& agreed,
                                    const std::vector<std::vector<ProofEntry>>& received,
                                    SeedProofRole peer, const std::string& peer_key_hex,
                                    const std::optional<MeshState>& mesh);
// Nothing when nothing was verified and nothing proved only the previous seed.
std::optional<SubnetSet> seed_proof_outcome(const SeedProofOutcome& outcome);
// For each name, the table's current seed and epoch; names not in the table are skipped.
std::vector<SeedEntry> catch_up_entries(const std::vector<std::string>& previous_only,
                                        const SeedTable& table);

// What the exchange asks its driver to do next.
struct ProofIo {
  enum class Kind {
    Write,   // write `body` as one frame, then call on_written
    Read,    // read one frame (or nothing), then call on_read
    Finish,  // finish the send half, then call on_finished
    Done,    // result() holds the outcome
  };
  Kind kind = Kind::Done;
  std::vector<uint8_t> body;
};

struct SeedProofParams {
  SeedProofRole role = SeedProofRole::Dialer;
  proto::KeyBytes own_key{};
  proto::KeyBytes peer_key{};
  std::vector<SubnetSeed> seeds;  // the Dialer offers their names in this order
  std::optional<MeshState> mesh;
  json::Json own_addr;  // handed to the roster provider
  std::function<Nonce()> nonce = new_nonce;
};

// The two steps that follow the proof on the same stream.
enum class SyncStep { Roster, Entries };

class SeedProofMachine {
 public:
  explicit SeedProofMachine(SeedProofParams params);
  // One of the steps that follow the proof, alone, for a proof whose outcome is `outcome`: the
  // machine starts with that step and ends after it, leaving the send half open. `table` holds
  // the seeds the catch-up step sends.
  static SeedProofMachine sync_step(SyncStep step, SeedProofRole role,
                                    std::optional<MeshState> mesh, json::Json own_addr,
                                    SeedProofOutcome outcome, SeedTable table);

  ProofIo start();
  ProofIo on_written(bool ok);
  // Nothing: the read failed, the stream ended, or the length was 0 or over the limit.
  ProofIo on_read(std::optional<std::vector<uint8_t>> body);
  // The peer's frame announced a body over the limit and was left unread: the stream no longer
  // has a frame boundary to read from, so the roster and catch-up steps still to come are
  // skipped (the proof's outcome stands); earlier, the exchange fails.
  ProofIo on_refused_length();
  ProofIo on_finished();

  // Once Done: the verified subnets, or nothing when the peer is not a member.
  const std::optional<SubnetSet>& result() const { return result_; }
  const SeedProofOutcome& outcome() const { return outcome_; }

 private:
  enum class Phase {
    OfferOut,
    OfferIn,
    ProofsOut,
    ProofsIn,
    RosterOut,
    RosterIn,
    EntriesOut,
    EntriesIn,
    Finishing,
    Done,
  };

  bool dialer() const { return p_.role == SeedProofRole::Dialer; }
  ProofIo write(Phase next, std::vector<uint8_t> body);
  ProofIo read(Phase next);
  ProofIo fail();                                   // ends at once, send half left as it is
  ProofIo finish(std::optional<SubnetSet> result);  // finishes the send half, then ends
  ProofIo agreed_names(std::vector<std::string> names);
  ProofIo next_proof_out();
  ProofIo next_proof_in();
  ProofIo proofs_done();
  ProofIo begin_roster();
  ProofIo after_roster();
  ProofIo begin_entries();
  ProofIo done_syncing();
  std::vector<uint8_t> own_roster() const;
  void take_roster(const std::optional<std::vector<uint8_t>>& body);
  void take_entries(const std::optional<std::vector<uint8_t>>& body);

  SeedProofParams p_;
  std::string peer_hex_;
  SeedTable table_;
  Phase phase_ = Phase::OfferOut;
  ProofKeys keys_;
  std::vector<AgreedSubnet> agreed_;
  size_t proofs_sent_ = 0;
  std::vector<std::vector<ProofEntry>> received_;
  SeedProofOutcome outcome_;
  std::optional<SubnetSet> result_;
  std::optional<SyncStep> only_;  // set: this machine runs that step alone
};

// Frames: a big-endian u32 length, then the body. `*refused`, when given, tells a length over the
// limit (whose body is left unread) from every other way of getting nothing.
template <class Recv>
Task<std::optional<std::vector<uint8_t>>> read_proof_frame(Recv& recv, size_t limit,
                                                           bool* refused = nullptr) {
  std::array<uint8_t, 4> head{};
  auto got_head = co_await recv.read_exact(std::span<uint8_t>(head));
  if (!got_head) co_return std::nullopt;
  const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                       (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  if (len > limit && refused != nullptr) *refused = true;
  if (len == 0 || len > limit) co_return std::nullopt;
  std::vector<uint8_t> body(len);  // allocated only once the length passed the check
  auto got_body = co_await recv.read_exact(std::span<uint8_t>(body));
  if (!got_body) co_return std::nullopt;
  co_return body;
}

template <class Send>
Task<bool> write_proof_frame(Send& send, std::span<const uint8_t> body) {
  const uint32_t len = static_cast<uint32_t>(body.size());
  const std::array<uint8_t, 4> head{static_cast<uint8_t>(len >> 24),
                                    static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                    static_cast<uint8_t>(len)};
  auto wrote_head = co_await send.write_all(std::span<const uint8_t>(head));
  if (!wrote_head) co_return false;
  auto wrote_body = co_await send.write_all(body);
  co_return wrote_body.has_value();
}

inline void finish_send_half(net::quic::SendStream& send) {
  (void)send.finish();
}
inline void finish_send_half(platform::PipeWriter& send) {
  (void)send.shutdown();
}

// Runs the machine to its end over the two halves of one stream.
template <class Send, class Recv>
Task<std::optional<SubnetSet>> run_seed_proof(SeedProofMachine& m, Send& send, Recv& recv) {
  ProofIo io = m.start();
  for (;;) {
    switch (io.kind) {
      case ProofIo::Kind::Write: {
        // A body the peer would refuse is never written: it would leave the peer without a frame
        // boundary.
        bool ok = false;
        if (io.body.size() <= kProofFrameLimit)
          ok = co_await write_proof_frame(send, std::span<const uint8_t>(io.body));
        io = m.on_written(ok);
        break;
      }
      case ProofIo::Kind::Read: {
        bool refused = false;
        auto body = co_await read_proof_frame(recv, kProofFrameLimit, &refused);
        io = refused ? m.on_refused_length() : m.on_read(std::move(body));
        break;
      }
      case ProofIo::Kind::Finish:
        finish_send_half(send);
        io = m.on_finished();
        break;
      case ProofIo::Kind::Done:
        co_return m.result();
    }
  }
}

namespace detail {
template <class Send, class Recv>
Task<std::optional<SubnetSet>> run_role(Send& send, Recv& recv, SeedProofParams params) {
  SeedProofMachine machine(std::move(params));
  std::optional<SubnetSet> result = co_await run_seed_proof(machine, send, recv);
  co_return result;
}

template <class Send, class Recv>
Task<void> run_sync_step(Send& send, Recv& recv, SyncStep step, SeedProofRole role,
                         std::optional<MeshState> mesh, json::Json own_addr,
                         SeedProofOutcome outcome, SeedTable table) {
  SeedProofMachine machine = SeedProofMachine::sync_step(
      step, role, std::move(mesh), std::move(own_addr), std::move(outcome), std::move(table));
  std::optional<SubnetSet> ignored = co_await run_seed_proof(machine, send, recv);
  (void)ignored;
}
}  // namespace detail

// The role bodies of the exchange on the two halves of its stream: the proof, the roster and seed
// catch-up steps, then the send half finished. The verified subnets, or nothing when the peer is
// not a member. `params.role` is set by the entry.
template <class Send, class Recv>
Task<std::optional<SubnetSet>> seed_proof_as_dialer(Send& send, Recv& recv,
                                                    SeedProofParams params) {
  params.role = SeedProofRole::Dialer;
  return detail::run_role(send, recv, std::move(params));
}

template <class Send, class Recv>
Task<std::optional<SubnetSet>> seed_proof_as_acceptor(Send& send, Recv& recv,
                                                      SeedProofParams params) {
  params.role = SeedProofRole::Acceptor;
  return detail::run_role(send, recv, std::move(params));
}

// The roster step after a proof that verified `verified`: the Dialer writes its roster and then
// reads the Acceptor's, the Acceptor reads first; the peer's members and tombstones of verified
// subnets go to the roster consumer. Without a mesh state no frame is written or read; failures
// end the step silently. The send half is left open.
template <class Send, class Recv>
Task<void> roster_sync_as_dialer(Send& send, Recv& recv, std::optional<MeshState> mesh,
                                 json::Json own_addr, SubnetSet verified) {
  return detail::run_sync_step(send, recv, SyncStep::Roster, SeedProofRole::Dialer, std::move(mesh),
                               std::move(own_addr), SeedProofOutcome{{}, std::move(verified)},
                               SeedTable());
}

template <class Send, class Recv>
Task<void> roster_sync_as_acceptor(Send& send, Recv& recv, std::optional<MeshState> mesh,
                                   json::Json own_addr, SubnetSet verified) {
  return detail::run_sync_step(send, recv, SyncStep::Roster, SeedProofRole::Acceptor,
                               std::move(mesh), std::move(own_addr),
                               SeedProofOutcome{{}, std::move(verified)}, SeedTable());
}

// The seed catch-up step: each side sends the current seed of every subnet the peer proved only
// with the previous one (`previous_only`, looked up in `table`), and hands the peer's entries of
// verified subnets to the seed consumer. Order, mesh state and failures as in the roster step.
template <class Send, class Recv>
Task<void> entry_sync_as_dialer(Send& send, Recv& recv, std::optional<MeshState> mesh,
                                std::vector<std::string> previous_only, SeedTable table,
                                SubnetSet verified) {
  return detail::run_sync_step(
      send, recv, SyncStep::Entries, SeedProofRole::Dialer, std::move(mesh), json::Json(),
      SeedProofOutcome{std::move(previous_only), std::move(verified)}, std::move(table));
}

template <class Send, class Recv>
Task<void> entry_sync_as_acceptor(Send& send, Recv& recv, std::optional<MeshState> mesh,
                                  std::vector<std::string> previous_only, SeedTable table,
                                  SubnetSet verified) {
  return detail::run_sync_step(
      send, recv, SyncStep::Entries, SeedProofRole::Acceptor, std::move(mesh), json::Json(),
      SeedProofOutcome{std::move(previous_only), std::move(verified)}, std::move(table));
}

// The whole exchange on a connection: the Dialer opens one bidirectional stream, the Acceptor
// accepts one. Nothing when the peer's id is not a valid key, the stream cannot be had, or the
// proof fails. The connection is left open either way.
Task<std::optional<SubnetSet>> seed_proof_exchange(net::quic::Connection conn,
                                                   proto::PublicKey own_key, SeedProofRole role,
                                                   std::vector<SubnetSeed> seeds,
                                                   std::optional<MeshState> mesh,
                                                   json::Json own_addr);

}  // namespace kiv::daemon
