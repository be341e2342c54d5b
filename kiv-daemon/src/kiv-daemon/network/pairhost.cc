/*
 * Runs the joining side of a pairing ceremony, from finding a responder to saving the outcome.
 * run_join_ceremony loads the local stores, gets a connection and makes one session attempt, with
 * a second one only after a confirmation failure; persist_join then saves what the session
 * received. Store access and wall-clock reads go to the blocking pool, which keeps them off the
 * threads that drive the network. The stores loaded at the start serve the session alone:
 * persist_join loads them afresh under the store lock, so it does not write back a state from
 * before the ceremony.
 */
#include "kiv-daemon/network/pairhost.h"

#include <memory>
#include <utility>

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-daemon/state/machineid.h"
#include "kiv-net/net/pairing/ntp.h"
#include "kiv-proto/identity.h"
#include "kiv-store/peeraddrs.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::daemon {

// Transport and protocol failures share the kind Other and keep their text. A rejected step and a
// failed confirmation map to kinds with a fixed message, so the session's own text is dropped for
// them.
PairError pair_error_from_session(const net::PairingError& e) {
  using K = net::PairingError::Kind;
  switch (e.kind()) {
    case K::Transport:
    case K::Protocol:
      return PairError::other(e.text());
    case K::Busy:
      return PairError::busy(e.retry_after_secs());
    case K::StepRejected:
      return PairError::clock_skew();
    case K::NoSuchSubnet:
      return PairError::unknown_subnet(e.text());
    case K::ConfirmationFailed:
      return PairError::wrong_code();
  }
  return PairError::other(e.text());
}

// Failing to connect to an address the caller gave is reported the same way as a search that found
// nobody.
PairError connect_error(const net::EndpointError& e) {
  return PairError::no_seed_holder(e.to_string());
}

PairError ceremony_timeout_error() {
  return PairError::other(str_cat("ceremony exceeded ", CEREMONY_TIMEOUT_SECS, "s"));
}

PairError seed_save_error(const store::SubnetError& e) {
  return PairError::other("seed save: " + e.to_string());
}

PairError roster_save_error(const store::RosterError& e) {
  return PairError::other("roster save: " + e.to_string());
}

std::string remote_key_hex(const quic::Connection& conn) {
  auto key = net::remote_public_key(conn);
  if (!key) fatal("an endpoint id is always a valid Ed25519 public key");
  return proto::public_key_hex(*key);
}

// Gives nothing when no transport address is known; persist_join then skips both of its steps that
// record the responder.
std::optional<json::Json> remote_addr_json(const quic::Connection& conn) {
  quic::EndpointAddr addr = net::remote_endpoint_addr(conn);
  if (addr.addrs.empty()) return std::nullopt;
  return quic::to_json(addr);
}

// Best effort: a failed save leaves a diagnostic line and the join goes on. The caller must
// already hold the store lock it passes in.
void record_responder_addr(const store::StoreLock& lock, const std::optional<json::Json>& addr,
                           const std::string& key_hex) {
  if (!addr) return;
  auto saved = store::record_peer_addrs(lock, store::peer_addrs_path(), key_hex, *addr);
  if (!saved) diag_line(str_cat("PEER_ADDR_SEED_FAIL:", key_hex, ": ", saved.error().to_string()));
}

// Changes the roster in memory only; persist_join saves it. An entry that matches both key and
// subnet gets the new address and keeps its other fields, while a missing one is added with its
// unknown texts left empty.
void record_responder_member(store::RosterStore& roster, const std::string& subnet,
                             const std::string& key_hex, const std::optional<json::Json>& addr,
                             uint64_t last_seen) {
  if (!addr) return;
  for (store::RosterEntry& m : store::iter_members(roster)) {
    if (m.pubkey_hex == key_hex && m.subnet == subnet) {
      m.address = *addr;
      return;
    }
  }
  store::upsert_member(
      roster, store::RosterEntry{key_hex, subnet, "", "", *addr, std::to_string(last_seen), 0});
}

// Records this machine under every subnet in the store, not just the one being joined, with the
// same time and epoch for each. A missing label or machine id becomes an empty text.
void record_own_membership(store::RosterStore& roster, const store::SubnetStore& subnets,
                           const std::string& own_key_hex, uint64_t last_seen) {
  std::string label = store::machine_label().value_or("");
  std::string id = machine_id().value_or("");
  uint64_t epoch = store::epoch_value(store::load_epoch());
  std::string seen = std::to_string(last_seen);
  for (const store::SubnetRecord& rec : subnets.subnets)
    store::set_member(roster, rec.name, own_key_hex, label, id, std::nullopt, seen, epoch);
}

PairJoinResult persist_join(JoinRecord r, net::PairClock& clock) {
  // Read before the lock: the clock may ask a time server, which no other writer should wait for.
  const uint64_t now = clock.unix_now();
  auto lock = store::lock_stores();
  if (!lock)
    return tl::unexpected(
        seed_save_error(store::SubnetError(store::SubnetError::Kind::Io, lock.error().message)));
  store::SubnetStore subnets = store::load_subnets();
  store::RosterStore roster = store::load_roster();

  // A seed that is refused ends the join here, before anything has been saved.
  auto adopted = store::adopt_seed(subnets, r.subnet, r.seed.seed, r.seed.epoch);
  if (!adopted) return tl::unexpected(PairError::other(adopted.error().to_string()));
  // Has to run before apply_roster, which takes the members away by move.
  size_t skipped = store::validate_peer_roster(r.seed.members, r.seed.tombstones);
  if (skipped > 0) diag_line(str_cat("pair roster: skipped ", skipped, " invalid entries"));
  net::apply_roster(roster, r.subnet, std::move(r.seed.members), r.seed.tombstones);

  record_responder_addr(*lock, r.responder_addr, r.responder_key_hex);
  // Runs after apply_roster, so an entry that the received roster brought for the responder can be
  // found and given the address.
  record_responder_member(roster, r.subnet, r.responder_key_hex, r.responder_addr, now);
  auto subnets_saved = store::save_subnets(*lock, subnets);
  if (!subnets_saved) return tl::unexpected(seed_save_error(subnets_saved.error()));
  record_own_membership(roster, subnets, r.own_key_hex, now);
  // The subnets are on disk by this point, so a failure here reports an error for a join whose
  // seed is already stored.
  auto roster_saved = store::save_roster(*lock, roster);
  if (!roster_saved) return tl::unexpected(roster_save_error(roster_saved.error()));
  return "joined subnet '" + r.subnet + "'";
}

PairCeremony new_join_ceremony(std::optional<quic::EndpointAddr> responder, quic::Endpoint endpoint,
                               std::string subnet, std::string code, CeremonyEnv env) {
  return PairCeremony{std::move(responder), std::move(endpoint), std::move(subnet),
                      proto::SecretText(std::move(code)), std::move(env)};
}

namespace {

// The ceremony clock, read on the blocking pool (it may ask a time server).
Task<uint64_t> ceremony_clock(net::PairClock* clock) {
  auto read = [clock] { return clock->unix_now(); };
  co_return co_await platform::run_blocking(std::move(read));
}

// Holds what both session attempts use. The stores and the intro are loaded once, and received is
// where the session leaves what persist_join later saves.
struct Loaded {
  store::SubnetStore subnets;
  store::RosterStore roster;
  net::Intro intro;
  net::SeedFrame received;
};

Loaded load_state() {
  Loaded l;
  l.subnets = store::load_subnets();
  l.roster = store::load_roster();
  std::optional<std::string> label = store::machine_label();
  std::optional<std::string> id = machine_id();
  // The intro needs both the label and the id; with either one missing it stays empty.
  if (label && id) l.intro.emplace(std::move(*label), std::move(*id));
  return l;
}

// One session attempt under the limit: none when the limit passed first.
Task<std::optional<net::PairResult<void>>> run_attempt(const PairCeremony& c,
                                                       const quic::Connection& conn, Loaded& state,
                                                       uint64_t back_off) {
  // The key and the time are read before the limit starts: a slow clock does not count.
  proto::PublicKey own = net::local_public_key(c.endpoint);
  uint64_t now = co_await ceremony_clock(c.env.clock);
  // The arguments point into state and view the code held in c, so both must outlive the session.
  // run_join_ceremony keeps them in its own frame while it awaits the attempt.
  net::JoinSessionArgs args{own, c.subnet, c.code.view(), &state.subnets, &state.roster,
                            now, back_off, state.intro,   &state.received};
  auto session = net::join_session(conn, std::move(args));
  co_return co_await net::with_limit(*c.env.clock, std::chrono::seconds(CEREMONY_TIMEOUT_SECS),
                                     std::move(session));
}

}  // namespace

// With an address given there is a single connection attempt. Without one, the search repeats,
// with a pause after each failure, until it succeeds or the budget is spent.
Task<tl::expected<quic::Connection, PairError>> connect_responder(
    const quic::Endpoint& endpoint, const std::string& subnet,
    std::optional<quic::EndpointAddr> responder, const CeremonyEnv& env) {
  if (responder) {
    std::string alpn(net::PAIR_ALPN);
    net::ConnectResult conn = co_await net::connect_alpn(endpoint, std::move(*responder), alpn);
    if (!conn) co_return tl::unexpected(connect_error(conn.error()));
    co_return std::move(*conn);
  }
  net::PairClock& clock = *env.clock;
  // The budget is measured on the monotonic clock, so a change to the wall clock neither stretches
  // nor shortens it.
  const auto start = clock.mono_now();
  for (;;) {
    // Read again in each round, because the step depends on the time and both the search and the
    // pause use some up.
    uint64_t now = co_await ceremony_clock(&clock);
    uint64_t step = net::totp_step(now).first;
    auto search = env.meet ? env.meet(endpoint, subnet, step)
                           : net::meet_responder(endpoint, subnet, step, clock);
    net::MeetResult<quic::Connection> met = co_await std::move(search);
    if (met) co_return std::move(*met);
    // Only a failed search is measured against the budget; one under way is not cut short.
    if (clock.mono_now() - start >= MEET_BUDGET_SECS)
      co_return tl::unexpected(PairError::no_seed_holder(met.error().to_string()));
    co_await clock.sleep(MEET_RETRY_INTERVAL_MS);
  }
}

Task<PairJoinResult> run_join_ceremony(PairCeremony c) {
  auto load = [] { return load_state(); };
  Loaded state = co_await platform::run_blocking(std::move(load));

  // The responder's address is passed as a copy, so it is still there for the second connection.
  auto conn = co_await connect_responder(c.endpoint, c.subnet, c.responder, c.env);
  if (!conn) co_return tl::unexpected(conn.error());
  std::optional<net::PairResult<void>> first = co_await run_attempt(c, *conn, state, 0);
  if (!first) co_return tl::unexpected(ceremony_timeout_error());
  if (!*first) {
    // Every other session failure is final; only a failed confirmation can be explained by a code
    // that changed between typing and checking.
    if (first->error().kind() != net::PairingError::Kind::ConfirmationFailed)
      co_return tl::unexpected(pair_error_from_session(first->error()));
    // The code may have just rotated: once more against the previous step. Whatever goes wrong
    // then, the first failure is the answer.
    PairError first_error = pair_error_from_session(first->error());
    *conn = quic::Connection();
    co_await c.env.clock->sleep(ROTATION_RETRY_DELAY_MS);
    // Without a given address this searches again from the start, with a new budget of its own.
    conn = co_await connect_responder(c.endpoint, c.subnet, c.responder, c.env);
    if (!conn) co_return tl::unexpected(first_error);
    std::optional<net::PairResult<void>> second = co_await run_attempt(c, *conn, state, 1);
    if (!second || !*second) co_return tl::unexpected(first_error);
    diag_line("(code had just rotated \u2014 accepted against the previous step)");
  }

  // The peer's key and address are read while the connection is still held, since it is released
  // right after.
  JoinRecord record{c.subnet, std::move(state.received), remote_key_hex(*conn),
                    remote_addr_json(*conn),
                    proto::public_key_hex(net::local_public_key(c.endpoint))};
  *conn = quic::Connection();  // not used any further
  net::PairClock* clock = c.env.clock;
  // The blocking pool takes copyable work; the record, holding the seed, is not.
  auto shared = std::make_shared<JoinRecord>(std::move(record));
  // Copies of this closure share one record, and running it moves the record out, so it must run
  // only once.
  auto persist = [shared, clock] { return persist_join(std::move(*shared), *clock); };
  co_return co_await platform::run_blocking(std::move(persist));
}

Task<PairJoinResult> pair_join_task(quic::Endpoint endpoint, std::string subnet, std::string code,
                                    std::optional<quic::EndpointAddr> responder) {
  co_return co_await run_join_ceremony(new_join_ceremony(std::move(responder), std::move(endpoint),
                                                         std::move(subnet), std::move(code)));
}

}  // namespace kiv::daemon
