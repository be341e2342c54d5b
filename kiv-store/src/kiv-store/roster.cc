/*
 * Holds members and tombstones as two lists searched linearly by the pair of subnet and key text,
 * and loads and saves them through the state file helpers. Both ways of storing a member go
 * through find_member, so neither adds a second entry for a pair: upsert_member lets the lease
 * epoch decide, set_member overwrites regardless. The two lists are independent here: storing a
 * member does not consult the tombstones, and add_tombstone removes no member, so a caller that
 * needs either must do it itself.
 */
#include "kiv-store/roster.h"

#include <algorithm>

#include "kiv-store/perch.h"
#include "kiv-store/state_file.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::rec {
template <>
struct RecordDesc<store::RosterEntry> {
  using R = store::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr auto members = std::make_tuple(
      req("pubkey_hex", &R::pubkey_hex), req("subnet", &R::subnet), req("label", &R::label),
      req("machine_id", &R::machine_id), store::opt_member("address", &R::address),
      req("last_seen", &R::last_seen), req("lease_epoch", &R::lease_epoch));
};
template <>
struct RecordDesc<store::Tombstone> {
  using R = store::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto members = std::make_tuple(
      req("pubkey_hex", &R::pubkey_hex), req("subnet", &R::subnet), req("stamp", &R::stamp));
};
template <>
struct RecordDesc<store::RosterStore> {
  using R = store::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr auto members =
      std::make_tuple(dflt("members", &R::members), dflt("tombstones", &R::tombstones));
};
}  // namespace kiv::rec

namespace kiv::store {

tl::expected<std::string, std::string> encode_roster(const RosterStore& store) {
  return encode_state(store);
}

RosterStore parse_roster(std::string_view text) {
  return parse_state<RosterStore>(text);
}

RosterStore load_roster() {
  return load_roster_from(roster_path());
}

RosterStore load_roster_from(const std::filesystem::path& path) {
  return load_state<RosterStore>(path);
}

// The unused lock parameter makes holding a store lock a condition of the call. save_roster_to
// asks for none and leaves the locking to its caller.
tl::expected<void, RosterError> save_roster(const StoreLock&, const RosterStore& store) {
  return save_roster_to(store, roster_path());
}

tl::expected<void, RosterError> save_roster_to(const RosterStore& store,
                                               const std::filesystem::path& path) {
  // Only the message of the I/O error is passed on; its kind is dropped, so callers cannot branch
  // on it.
  if (auto r = save_state(store, path, platform::Access::Shared); !r)
    return tl::unexpected(RosterError(std::move(r.error().message)));
  return {};
}

namespace {
// The result points into store.members, so it is good only until that vector grows or shrinks.
RosterEntry* find_member(RosterStore& store, std::string_view subnet, std::string_view pubkey) {
  for (auto& e : store.members)
    if (e.subnet == subnet && e.pubkey_hex == pubkey) return &e;
  return nullptr;
}
}  // namespace

UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry) {
  RosterEntry* held = find_member(store, entry.subnet, entry.pubkey_hex);
  if (held == nullptr) {
    store.members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  // Strictly greater: against a held epoch of 5, an entry with 6 replaces the whole record, while
  // 5 or 4 is dropped, even if its address differs.
  if (entry.lease_epoch > held->lease_epoch) {
    *held = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Kept;
}

void set_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                std::string_view label, std::string_view machine_id,
                std::optional<json::Json> address, std::string_view last_seen,
                uint64_t lease_epoch) {
  // The values are positional, and the key stands before the subnet although the parameters come
  // the other way round. Both are text, so the compiler would not notice a swap.
  RosterEntry entry{
      std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
      std::move(address),      std::string(last_seen), lease_epoch};
  if (RosterEntry* held = find_member(store, subnet, pubkey_hex)) {
    *held = std::move(entry);
  } else {
    store.members.push_back(std::move(entry));
  }
}

bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
  for (const auto& t : store.tombstones)
    if (t.subnet == subnet && t.pubkey_hex == pubkey_hex) return true;
  return false;
}

void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp) {
  // The first stamp stays: a second call for the same pair changes nothing, even with another
  // stamp.
  if (is_tombstoned(store, subnet, pubkey_hex)) return;
  store.tombstones.push_back(
      Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

// The span views the vector itself, so edits through it change the store, and adding or removing
// members may leave it dangling.
std::span<RosterEntry> iter_members(RosterStore& store) {
  return store.members;
}

bool is_roster_key(std::string_view pubkey_hex) {
  // EndpointId also takes upper-case digits; a key text in the roster is compared byte for byte,
  // so only the lower-case form names the key.
  const bool lower_hex = std::all_of(pubkey_hex.begin(), pubkey_hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  // The digit test says nothing about length, and is true for an empty text; from_hex has to judge
  // the rest.
  return lower_hex && platform::quic::EndpointId::from_hex(pubkey_hex).has_value();
}

bool is_endpoint_address(const json::Json& value) {
  return platform::quic::endpoint_addr_from_json(value).has_value();
}

// Filters both lists in place and returns how many entries were removed. With 3 members and 2
// tombstones, one bad key in each list gives 5 - 2 - 1 = 2.
size_t validate_peer_roster(std::vector<RosterEntry>& members, std::vector<Tombstone>& tombstones) {
  const size_t before = members.size() + tombstones.size();
  // An entry is found by its key, so a bad key costs the whole entry. A bad address costs only the
  // address: the member stays and is not counted in the result.
  std::erase_if(members, [](const RosterEntry& m) { return !is_roster_key(m.pubkey_hex); });
  std::erase_if(tombstones, [](const Tombstone& t) { return !is_roster_key(t.pubkey_hex); });
  for (RosterEntry& m : members)
    if (m.address && !is_endpoint_address(*m.address)) m.address.reset();
  return before - members.size() - tombstones.size();
}

}  // namespace kiv::store
