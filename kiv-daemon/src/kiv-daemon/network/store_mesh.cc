/*
 * Connects the mesh callbacks to the identity stores on disk. The membership hook reads the stores
 * into an immutable view and publishes it; admission and the roster provider then answer from the
 * view that is current when they run. The two consumers go the other way: each posts a job that
 * takes the store lock, reloads its store, merges what the peer sent and saves. These writes do
 * not touch the view, so admission sees them only after the membership hook has run again.
 */
#include "kiv-daemon/network/store_mesh.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "kiv-daemon/network/nethost.h"
#include "kiv-daemon/state/machineid.h"
#include "kiv-proto/crypto.h"
#include "kiv-store/info.h"
#include "kiv-store/peeraddrs.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"
#include "platform/async/runtime.h"

namespace kiv::daemon {

namespace {

// What one dial consults, as the stores were when it began.
struct StoreView {
  store::RosterStore roster;
  std::map<std::string, uint64_t> held;  // subnet name -> epoch
  std::string label;
  std::string machine_id;
  uint64_t lease_epoch = 0;
};

// The mutex covers only the pointer. A published view is const, so a callback keeps reading the
// one it got while another dial swaps in the next.
struct Shared {
  std::string own_key_hex;
  Mutex mu;
  // Starts as an empty view rather than null, because the callbacks dereference current()
  // unchecked and may run before the first load.
  std::shared_ptr<const StoreView> view KIV_GUARDED_BY(mu) = std::make_shared<StoreView>();

  std::shared_ptr<const StoreView> current() {
    MutexLock lock(mu);
    return view;
  }
  void refresh(std::shared_ptr<const StoreView> v) {
    MutexLock lock(mu);
    view = std::move(v);
  }
};

std::shared_ptr<const StoreView> load_view(const store::SubnetStore& subnets) {
  auto v = std::make_shared<StoreView>();
  v->roster = store::load_roster();
  for (const store::SubnetRecord& r : subnets.subnets)
    v->held.emplace(r.name, r.epoch);
  v->label = store::machine_label().value_or("");
  v->machine_id = machine_id().value_or("");
  v->lease_epoch = store::epoch_value(store::load_epoch());
  return v;
}

// Store writes leave the I/O thread for the blocking pool; outside a runtime they run here.
void post_store_write(std::function<void()> write) {
  if (platform::Runtime* rt = platform::Runtime::current())
    rt->post_blocking(std::move(write));
  else
    write();
}

std::string unix_now_text() {
  using namespace std::chrono;
  return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The tombstone is tested first, so a peer with both a tombstone and a member entry in the subnet
// gets 1, not 0. A peer with neither gets 2.
uint8_t admission(const StoreView& v, const std::string& subnet, const std::string& peer) {
  if (store::is_tombstoned(v.roster, subnet, peer)) return 1;
  const bool member = std::any_of(
      v.roster.members.begin(), v.roster.members.end(),
      [&](const store::RosterEntry& e) { return e.subnet == subnet && e.pubkey_hex == peer; });
  return member ? 0 : 2;
}

RosterLists provide(const Shared& s, const StoreView& v, const SubnetSet& verified,
                    const json::Json& own_addr) {
  RosterLists out;
  for (const store::Tombstone& t : v.roster.tombstones)
    if (verified.contains(t.subnet)) out.second.push_back(t);
  // This host's stored entry is left out because the loop below builds a fresh one; otherwise it
  // would be sent twice.
  for (const store::RosterEntry& e : v.roster.members)
    if (verified.contains(e.subnet) && e.pubkey_hex != s.own_key_hex) out.first.push_back(e);
  const std::string now = unix_now_text();
  for (const std::string& subnet : verified) {
    // Another dial may have replaced the view since the proof began, so a verified subnet can be
    // absent from it. With verified {a, b} and held {a}, an own entry goes out for a only, while
    // stored members of b are still sent.
    if (!v.held.contains(subnet)) continue;
    std::optional<json::Json> addr;
    if (!own_addr.is_null()) addr = own_addr;
    out.first.push_back(store::RosterEntry{s.own_key_hex, subnet, v.label, v.machine_id,
                                           std::move(addr), now, v.lease_epoch});
  }
  return out;
}

// Merges into a roster reloaded under the lock, not into the dial's view, so changes saved in the
// meantime survive. Without the lock the peer's lists are dropped. Both loops skip this host's
// key, so a peer cannot tombstone it here either.
void consume_roster(const std::string& own_key_hex, RosterLists lists) {
  auto lock = store::lock_stores();
  if (!lock) return;
  store::RosterStore roster = store::load_roster();
  for (store::RosterEntry& e : lists.first)
    if (e.pubkey_hex != own_key_hex) store::upsert_member(roster, std::move(e));
  for (const store::Tombstone& t : lists.second)
    if (t.pubkey_hex != own_key_hex) store::add_tombstone(roster, t.subnet, t.pubkey_hex, t.stamp);
  (void)store::save_roster(*lock, roster);
}

using SeedSecret = proto::Secret<store::kSeedBytes>;

// The epoch must be strictly newer: with 4 held, an offer of 3 or 4 is ignored and 5 goes on to
// adopt_seed.
void consume_seed(const std::string& subnet, const SeedSecret& seed, uint64_t epoch) {
  auto lock = store::lock_stores();
  if (!lock) return;
  store::SubnetStore subnets = store::load_subnets();
  const store::SubnetRecord* held = store::find_subnet(subnets, subnet);
  // Only a rotation of a subnet held here: a catch-up never creates one.
  if (held == nullptr || epoch <= held->epoch) return;
  std::array<uint8_t, store::kSeedBytes> bytes{};
  std::copy(seed.bytes().begin(), seed.bytes().end(), bytes.begin());
  const bool adopted = store::adopt_seed(subnets, subnet, bytes, epoch).has_value();
  // Wiped whether or not the seed was adopted, since a plain array would leave its bytes on the
  // stack.
  proto::wipe(bytes);
  if (adopted) (void)store::save_subnets(*lock, subnets);
}

}  // namespace

StoreBackedMesh store_backed_mesh(std::string own_key_hex) {
  auto shared = std::make_shared<Shared>();
  shared->own_key_hex = std::move(own_key_hex);
  // The view and the offered list come from the same read of the subnet store. load_view has to
  // run first, as the move gives the store away.
  auto membership = std::make_shared<const MembershipHook>([shared] {
    store::SubnetStore subnets = store::load_subnets();
    shared->refresh(load_view(subnets));
    return offered_subnets(std::move(subnets));
  });

  auto admit = [shared](const std::string& subnet, const std::string& peer) {
    return admission(*shared->current(), subnet, peer);
  };
  auto provider = [shared](const SubnetSet& verified, const json::Json& own) {
    return provide(*shared, *shared->current(), verified, own);
  };
  auto consumer = [shared](RosterLists lists) {
    post_store_write([own = shared->own_key_hex, lists = std::move(lists)]() mutable {
      consume_roster(own, std::move(lists));
    });
  };
  auto seed_consumer = [](const std::string& subnet, std::span<const uint8_t> seed,
                          uint64_t epoch) {
    // Also the precondition of first() below, which is undefined on a shorter span.
    if (seed.size() != store::kSeedBytes) return;
    // The span belongs to the caller and may be gone when the job runs, so the seed is copied
    // here. std::function needs a copyable closure, and a shared pointer keeps copies of the job
    // from duplicating the secret.
    auto secret = std::make_shared<const SeedSecret>(seed.first<store::kSeedBytes>());
    post_store_write([subnet, secret, epoch] { consume_seed(subnet, *secret, epoch); });
  };
  return StoreBackedMesh{std::move(membership),
                         make_mesh_state(std::move(provider), std::move(consumer), std::move(admit),
                                         std::move(seed_consumer))};
}

}  // namespace kiv::daemon
