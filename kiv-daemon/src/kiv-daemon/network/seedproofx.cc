/*
 * Proves to a peer which subnet seeds this side holds, checks the peer's proofs, then swaps
 * rosters and newer seeds over the same stream. SeedProofMachine does no I/O itself: each call
 * returns the next step (write, read, finish or done), and the outcome of that step comes back
 * through on_written, on_read, on_refused_length or on_finished. `phase_` records which step is
 * pending, so exactly one may be outstanding. The order is offers, proofs, roster, seed entries;
 * in each the Dialer writes first and the Acceptor reads first, so the two never wait for each
 * other's first message.
 */
#include "kiv-daemon/network/seedproofx.h"

#include <algorithm>

#include "kiv-proto/identity.h"

namespace kiv::daemon {

using net::decode_seed_proof_msg;
using net::encode_seed_proof_msg;
using net::Offer;
using net::Proofs;

Nonce new_nonce() {
  // The secret bytes of a fresh key are 32 bytes from the OS random source.
  proto::SecretBytes secret = proto::secret_key_bytes(proto::generate_signing_key());
  Nonce n;
  std::copy(secret.bytes().begin(), secret.bytes().end(), n.begin());
  return n;
}

// The table points into `seeds`, so that vector must outlive it and must not grow or shrink
// meanwhile. When a name is repeated, the last entry wins.
SeedTable build_seed_table(const std::vector<SubnetSeed>& seeds) {
  SeedTable table;
  for (const SubnetSeed& s : seeds)
    table[s.name] = &s;
  return table;
}

// Keys and nonces are placed by dialer and acceptor, not by own and peer, so both ends build the
// same context from the same seed and epoch. Both nonces must be known before this is called.
ProofContext proof_context(std::span<const uint8_t> seed, const std::string& subnet, uint64_t epoch,
                           const ProofKeys& keys) {
  ProofContext ctx;
  ctx.subnet = subnet;
  ctx.epoch = epoch;
  ctx.dialer_key = keys.dialer_key;
  ctx.acceptor_key = keys.acceptor_key;
  ctx.dialer_nonce = keys.dialer_nonce;
  ctx.acceptor_nonce = keys.acceptor_nonce;
  ctx.mesh_key = net::mesh_key(seed, subnet, epoch);
  return ctx;
}

// The result keeps the order of `names`, which both sides must share: the proofs carry no subnet
// name and are matched by position. One name missing from the table gives nothing at all.
std::optional<std::vector<AgreedSubnet>> proof_contexts(const std::vector<std::string>& names,
                                                        const SeedTable& table,
                                                        const ProofKeys& keys) {
  std::vector<AgreedSubnet> out;
  for (const std::string& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    const SubnetSeed& s = *it->second;
    AgreedSubnet a{name, proof_context(s.seed.bytes(), name, s.epoch, keys), std::nullopt};
    if (s.previous)
      a.previous = proof_context(s.previous->seed.bytes(), name, s.previous->epoch, keys);
    out.push_back(std::move(a));
  }
  return out;
}

// Sends the previous seed's tag as well, so that a peer which has not yet received the current
// seed can still recognise this side.
std::vector<ProofEntry> proof_entries(const AgreedSubnet& subnet, SeedProofRole own) {
  std::vector<ProofEntry> out;
  out.push_back(
      {subnet.current.epoch, net::seed_proof_tag(subnet.current, subnet.current.mesh_key, own)});
  if (subnet.previous) {
    out.push_back({subnet.previous->epoch,
                   net::seed_proof_tag(*subnet.previous, subnet.previous->mesh_key, own)});
  }
  return out;
}

// Without a policy the class is kNoMeshStateClass, which combine_admission treats like class 0:
// the proofs alone decide.
uint8_t admission_class(const std::optional<MeshState>& mesh, const std::string& subnet,
                        const std::string& peer_key_hex) {
  if (!mesh || !mesh->admission_policy) return kNoMeshStateClass;
  return (*mesh->admission_policy)(subnet, peer_key_hex);
}

// The class can only narrow what the proofs show. With just the previous seed proved, class 0
// gives PreviousOnly and class 2 gives Rejected; class 1 rejects even a proof of the current seed.
ProofVerdict combine_admission(bool current_ok, bool previous_ok, uint8_t cls) {
  switch (cls) {
    case 0:
    case kNoMeshStateClass:
      if (current_ok) return ProofVerdict::Verified;
      return previous_ok ? ProofVerdict::PreviousOnly : ProofVerdict::Rejected;
    case 2:
      return current_ok ? ProofVerdict::Verified : ProofVerdict::Rejected;
    default:  // 1, and any class the policy should not have given
      return ProofVerdict::Rejected;
  }
}

namespace {
// Entries of another epoch are passed over, and an empty list proves nothing.
bool proves(const std::vector<ProofEntry>& entries, const ProofContext& ctx, SeedProofRole peer) {
  bool ok = false;
  for (const ProofEntry& e : entries) {
    // Every matching entry is checked, so the time does not depend on which one verifies.
    if (e.epoch == ctx.epoch && net::verify_seed_proof(ctx, ctx.mesh_key, peer, e.tag)) ok = true;
  }
  return ok;
}
}  // namespace

SeedProofOutcome verify_peer_proofs(const std::vector<AgreedSubnet>& agreed,
                                    const std::vector<std::vector<ProofEntry>>& received,
                                    SeedProofRole peer, const std::string& peer_key_hex,
                                    const std::optional<MeshState>& mesh) {
  SeedProofOutcome out;
  // Lists are paired by position, and an agreed subnet with no received list ends up in neither
  // result.
  const size_t n = std::min(agreed.size(), received.size());
  for (size_t i = 0; i < n; ++i) {
    const AgreedSubnet& a = agreed[i];
    // Say this side holds epochs 5 and 4 and the peer 4 and 3, with the same seed for 4. The
    // peer's tag for 4 fails to match the current context but verifies against the previous one,
    // so the subnet is PreviousOnly here. The peer finds this side's tag for 4 under its own
    // current epoch and counts it as Verified, which is what lets it accept the seed of epoch 5
    // later.
    const bool current_ok = proves(received[i], a.current, peer);
    const bool previous_ok = a.previous && proves(received[i], *a.previous, peer);
    const uint8_t cls = admission_class(mesh, a.name, peer_key_hex);
    switch (combine_admission(current_ok, previous_ok, cls)) {
      case ProofVerdict::Verified:
        out.verified.insert(a.name);
        break;
      case ProofVerdict::PreviousOnly:
        out.previous_only.push_back(a.name);
        break;
      case ProofVerdict::Rejected:
        break;
    }
  }
  return out;
}

// A peer that proved only previous seeds gives an empty set, not nothing: it is admitted to no
// subnet yet, but the exchange goes on so that it can be sent the current seeds.
std::optional<SubnetSet> seed_proof_outcome(const SeedProofOutcome& outcome) {
  if (outcome.verified.empty() && outcome.previous_only.empty()) return std::nullopt;
  return outcome.verified;
}

// Each entry carries its own clone of the current seed, with that seed's epoch. A name no longer
// in the table is passed over.
std::vector<SeedEntry> catch_up_entries(const std::vector<std::string>& previous_only,
                                        const SeedTable& table) {
  std::vector<SeedEntry> out;
  for (const std::string& name : previous_only) {
    auto it = table.find(name);
    if (it == table.end()) continue;
    out.push_back(SeedEntry{name, it->second->seed.clone(), it->second->epoch});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The machine

SeedProofMachine::SeedProofMachine(SeedProofParams params) : p_(std::move(params)) {
  peer_hex_ = proto::hex_lower(p_.peer_key);
  // Built from the member, not from the moved-from parameter, because the table keeps pointers to
  // the elements of `p_.seeds`.
  table_ = build_seed_table(p_.seeds);
  keys_.dialer_key = dialer() ? p_.own_key : p_.peer_key;
  keys_.acceptor_key = dialer() ? p_.peer_key : p_.own_key;
}

// Makes a machine that runs just the roster or just the entries step, starting from an outcome and
// a table the caller already has. The seeds that `table` points to belong to the caller and must
// stay alive while the machine runs. Keys and seeds are left unset, as neither step reads them.
SeedProofMachine SeedProofMachine::sync_step(SyncStep step, SeedProofRole role,
                                             std::optional<MeshState> mesh, json::Json own_addr,
                                             SeedProofOutcome outcome, SeedTable table) {
  SeedProofParams params;
  params.role = role;
  params.mesh = std::move(mesh);
  params.own_addr = std::move(own_addr);
  SeedProofMachine m(std::move(params));
  m.table_ = std::move(table);
  m.outcome_ = std::move(outcome);
  m.only_ = step;
  return m;
}

ProofIo SeedProofMachine::write(Phase next, std::vector<uint8_t> body) {
  phase_ = next;
  return ProofIo{ProofIo::Kind::Write, std::move(body)};
}

ProofIo SeedProofMachine::read(Phase next) {
  phase_ = next;
  return ProofIo{ProofIo::Kind::Read, {}};
}

// Ends at once with no result and without the Finish step; finish, in contrast, goes through
// Finish first, even when its result is empty.
ProofIo SeedProofMachine::fail() {
  result_.reset();
  phase_ = Phase::Done;
  return ProofIo{ProofIo::Kind::Done, {}};
}

ProofIo SeedProofMachine::finish(std::optional<SubnetSet> result) {
  result_ = std::move(result);
  phase_ = Phase::Finishing;
  return ProofIo{ProofIo::Kind::Finish, {}};
}

ProofIo SeedProofMachine::start() {
  // A single step skips offers and proofs and relies on the outcome given to sync_step.
  if (only_) return *only_ == SyncStep::Roster ? begin_roster() : begin_entries();
  if (dialer()) {
    keys_.dialer_nonce = p_.nonce();
    Offer offer{keys_.dialer_nonce, {}};
    for (const SubnetSeed& s : p_.seeds)
      offer.subnets.push_back(s.name);  // in list order, repeats kept
    return write(Phase::OfferOut, encode_seed_proof_msg(offer));
  }
  return read(Phase::OfferIn);
}

ProofIo SeedProofMachine::on_written(bool ok) {
  switch (phase_) {
    case Phase::OfferOut:
      if (!ok) return fail();
      if (dialer()) return read(Phase::OfferIn);
      // The Acceptor's offer had to go out before its proof phase could begin, so its names waited
      // in `agreed_`; agreed_names takes them from there and ignores the empty list.
      return agreed_names(std::vector<std::string>());  // the Acceptor's names are set already
    case Phase::ProofsOut:
      if (!ok) return fail();
      return next_proof_out();
    // From here on a failed write no longer fails the exchange, because the proofs are already
    // settled: the machine skips the matching read and moves on.
    case Phase::RosterOut:
      // The Dialer writes first and reads only when its write went through; the Acceptor has
      // read already.
      if (dialer() && ok) return read(Phase::RosterIn);
      return after_roster();
    case Phase::EntriesOut:
      if (dialer() && ok) return read(Phase::EntriesIn);
      return done_syncing();
    default:
      return fail();
  }
}

ProofIo SeedProofMachine::on_read(std::optional<std::vector<uint8_t>> body) {
  switch (phase_) {
    case Phase::OfferIn: {
      if (!body) return fail();
      auto msg = decode_seed_proof_msg(*body);
      if (!msg || !std::holds_alternative<Offer>(*msg)) return fail();
      Offer& offer = std::get<Offer>(*msg);
      if (dialer()) {
        keys_.acceptor_nonce = offer.nonce;
        return agreed_names(std::move(offer.subnets));
      }
      keys_.dialer_nonce = offer.nonce;
      // The offered names this side holds, sorted by bytes, each once.
      std::vector<std::string> names;
      // With "a" and "b" held, an offer of "b", "a", "x", "b" becomes "a", "b". The sort must come
      // before `unique`, which drops only neighbouring repeats, and the reply then fixes the order
      // of the proofs for both sides.
      for (std::string& name : offer.subnets)
        if (table_.contains(name)) names.push_back(std::move(name));
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      keys_.acceptor_nonce = p_.nonce();
      // Kept until the Offer is written; then agreed_names builds the contexts.
      agreed_.clear();
      for (std::string& name : names)
        agreed_.push_back(AgreedSubnet{std::move(name), ProofContext{}, std::nullopt});
      Offer reply{keys_.acceptor_nonce, {}};
      for (const AgreedSubnet& a : agreed_)
        reply.subnets.push_back(a.name);
      return write(Phase::OfferOut, encode_seed_proof_msg(reply));
    }
    case Phase::ProofsIn: {
      if (!body) return fail();
      auto msg = decode_seed_proof_msg(*body);
      if (!msg || !std::holds_alternative<net::Proofs>(*msg)) return fail();
      // Appended in order of arrival, so index i belongs to agreed subnet i.
      received_.push_back(std::move(std::get<net::Proofs>(*msg).entries));
      return next_proof_in();
    }
    case Phase::RosterIn:
      // The Acceptor hands the peer's roster to the consumer before it asks the provider for its
      // own. A failed read is passed over, and the reply is still written.
      take_roster(body);
      if (dialer()) return after_roster();
      return write(Phase::RosterOut, own_roster());
    case Phase::EntriesIn:
      take_entries(body);
      if (dialer()) return done_syncing();
      return write(Phase::EntriesOut,
                   encode_entry_msg(catch_up_entries(outcome_.previous_only, table_)));
    default:
      return fail();
  }
}

// During the roster and entries steps the proofs stand, so a refused length ends the syncing but
// keeps the result; a roster refused this way also skips the entries. In the earlier phases it
// counts as a failed read and fails the exchange.
ProofIo SeedProofMachine::on_refused_length() {
  if (phase_ == Phase::RosterIn || phase_ == Phase::EntriesIn) return done_syncing();
  return on_read(std::nullopt);
}

ProofIo SeedProofMachine::on_finished() {
  phase_ = Phase::Done;
  return ProofIo{ProofIo::Kind::Done, {}};
}

ProofIo SeedProofMachine::agreed_names(std::vector<std::string> names) {
  if (!dialer()) {
    for (const AgreedSubnet& a : agreed_)
      names.push_back(a.name);
  }
  // No subnet in common is an orderly end with no result, not a failure.
  if (names.empty()) return finish(std::nullopt);
  if (dialer()) {
    // Every name the Acceptor agreed to must be one this side offered.
    for (const std::string& name : names)
      if (!table_.contains(name)) return finish(std::nullopt);
  }
  // Both nonces are in `keys_` by now, whichever side this is, so the contexts can be built; those
  // the Acceptor stored earlier held only names and are replaced here.
  auto agreed = proof_contexts(names, table_, keys_);
  if (!agreed) return fail();
  agreed_ = std::move(*agreed);
  proofs_sent_ = 0;
  received_.clear();
  return dialer() ? next_proof_out() : next_proof_in();
}

// With two agreed subnets the Dialer writes two proof messages and then reads two, while the
// Acceptor reads two and then writes two. This function and next_proof_in hand over to each other
// when their own count is reached, and the side's second half ends in proofs_done.
ProofIo SeedProofMachine::next_proof_out() {
  if (proofs_sent_ < agreed_.size()) {
    Proofs proofs{proof_entries(agreed_[proofs_sent_], p_.role)};
    ++proofs_sent_;
    return write(Phase::ProofsOut, encode_seed_proof_msg(proofs));
  }
  // The Dialer sends its proofs first and then reads; the Acceptor reads all first.
  if (dialer()) return next_proof_in();
  return proofs_done();
}

ProofIo SeedProofMachine::next_proof_in() {
  if (received_.size() < agreed_.size()) return read(Phase::ProofsIn);
  if (dialer()) return proofs_done();
  return next_proof_out();
}

ProofIo SeedProofMachine::proofs_done() {
  // Runs only after all proofs have gone both ways, so a rejected peer has still received this
  // side's tags.
  outcome_ = verify_peer_proofs(agreed_, received_, net::peer_role(p_.role), peer_hex_, p_.mesh);
  // A peer that proved nothing is neither sent a roster nor read from.
  if (!seed_proof_outcome(outcome_)) return finish(std::nullopt);
  return begin_roster();
}

// Without mesh state both syncing steps are skipped and the proofs alone make the result.
ProofIo SeedProofMachine::begin_roster() {
  if (!p_.mesh) return after_roster();
  if (!dialer()) return read(Phase::RosterIn);
  return write(Phase::RosterOut, own_roster());
}

// Callers must have checked that mesh state is set. Without a provider an empty roster is still
// written, so the peer's pending read gets its message.
std::vector<uint8_t> SeedProofMachine::own_roster() const {
  RosterLists lists;
  if (p_.mesh->roster_provider) lists = (*p_.mesh->roster_provider)(outcome_.verified, p_.own_addr);
  return encode_roster_msg(lists.first, lists.second);
}

ProofIo SeedProofMachine::after_roster() {
  if (only_ == SyncStep::Roster) return done_syncing();
  return begin_entries();
}

ProofIo SeedProofMachine::begin_entries() {
  if (!p_.mesh) return done_syncing();
  if (!dialer()) return read(Phase::EntriesIn);
  return write(Phase::EntriesOut,
               encode_entry_msg(catch_up_entries(outcome_.previous_only, table_)));
}

ProofIo SeedProofMachine::done_syncing() {
  if (only_) return on_finished();  // a step run alone leaves the send half to its caller
  return finish(seed_proof_outcome(outcome_));
}

// A missing or malformed roster is dropped without touching the result of the proofs.
void SeedProofMachine::take_roster(const std::optional<std::vector<uint8_t>>& body) {
  if (!body) return;
  auto lists = decode_roster_msg(*body);
  if (!lists || !p_.mesh->roster_consumer) return;
  // The one place where roster entries received from a peer reach the consumer: only those of
  // the verified subnets, and only entries whose key and address are sound.
  RosterLists kept = filter_roster(std::move(*lists), outcome_.verified);
  store::validate_peer_roster(kept.first, kept.second);
  (*p_.mesh->roster_consumer)(std::move(kept));
}

void SeedProofMachine::take_entries(const std::optional<std::vector<uint8_t>>& body) {
  if (!body) return;
  auto entries = decode_entry_msg(*body);
  if (!entries || !p_.mesh->seed_consumer) return;
  // Seeds are taken only for subnets the peer proved with this side's current seed. A peer known
  // only by the previous seed is behind, so it cannot replace the seed held here.
  for (const SeedEntry& e : *entries) {
    if (outcome_.verified.contains(e.subnet))
      (*p_.mesh->seed_consumer)(e.subnet, e.seed.bytes(), e.epoch);
  }
}

// ---------------------------------------------------------------------------------------------

namespace {
// The role's body on the exchange's stream (kept out of line: g++ 12 reports a false
// mismatched-new-delete when the driver's frame is inlined into the caller's).
[[gnu::noinline]] Task<std::optional<SubnetSet>> exchange_on_stream(net::quic::BiStream bi,
                                                                    SeedProofParams params) {
  std::optional<SubnetSet> result;
  if (params.role == SeedProofRole::Dialer) {
    result = co_await seed_proof_as_dialer(bi.send, bi.recv, std::move(params));
  } else {
    result = co_await seed_proof_as_acceptor(bi.send, bi.recv, std::move(params));
  }
  co_return result;
}
}  // namespace

// Gives nothing when the peer's key is unknown, no stream comes up or the proofs fail. An empty
// set is different: the peer proved previous seeds only.
Task<std::optional<SubnetSet>> seed_proof_exchange(net::quic::Connection conn,
                                                   proto::PublicKey own_key, SeedProofRole role,
                                                   std::vector<SubnetSeed> seeds,
                                                   std::optional<MeshState> mesh,
                                                   json::Json own_addr) {
  std::optional<proto::PublicKey> peer = net::remote_public_key(conn);
  if (!peer) co_return std::nullopt;
  IoResult<net::quic::BiStream> bi = io_err(IoErrorKind::Other, "no stream");
  // The two ends must have opposite roles: the Dialer opens the stream that the Acceptor waits
  // for.
  if (role == SeedProofRole::Dialer) {
    bi = co_await net::open_bi_future(conn);
  } else {
    bi = co_await net::accept_bi_future(conn);
  }
  if (!bi) co_return std::nullopt;
  SeedProofParams params;
  params.role = role;
  params.own_key = proto::public_key_bytes(own_key);
  params.peer_key = proto::public_key_bytes(*peer);
  params.seeds = std::move(seeds);
  params.mesh = std::move(mesh);
  params.own_addr = std::move(own_addr);
  std::optional<SubnetSet> result = co_await exchange_on_stream(std::move(*bi), std::move(params));
  co_return result;
}

}  // namespace kiv::daemon
