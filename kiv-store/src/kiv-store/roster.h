// This machine's list of known subnet members and of tombstones: `identity/roster.json`. Entries
// and tombstones are keyed by (subnet, public key text), compared byte for byte. A plain value
// owned by its caller: loaded whole, changed in memory, saved whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "kiv-store/store_lock.h"

namespace kiv::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Json> address;  // an endpoint address, carried as read
  std::string last_seen;
  uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  // Not part of the file: why the file could not be read when this store was loaded. A save then
  // refuses, rather than replace entries it never saw.
  std::optional<std::string> unreadable;
};

enum class UpsertOutcome { Inserted, Replaced, Kept };

class RosterError {
 public:
  explicit RosterError(std::string message) : message_(std::move(message)) {}
  // "roster store io: {}".
  std::string to_string() const { return "roster store io: " + message_; }

 private:
  std::string message_;
};

RosterStore load_roster();
// Never fails: a missing, non-UTF-8 or invalid file gives an empty store.
RosterStore load_roster_from(const std::filesystem::path& path);
// Saves to roster_path; the caller holds the store lock from its load to here.
tl::expected<void, RosterError> save_roster(const StoreLock& lock, const RosterStore& store);
tl::expected<void, RosterError> save_roster_to(const RosterStore& store,
                                               const std::filesystem::path& path);

// Merges by lease epoch: a new key is appended (Inserted); a strictly greater lease_epoch
// overwrites the first entry of the key in place (Replaced); otherwise nothing changes (Kept).
UpsertOutcome upsert_member(RosterStore& store, RosterEntry entry);
// Overwrites the first entry of (subnet, pubkey) whatever the epochs, or appends one.
void set_member(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                std::string_view label, std::string_view machine_id,
                std::optional<json::Json> address, std::string_view last_seen,
                uint64_t lease_epoch);
bool is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex);
// Appends a tombstone unless the pair has one (whose stamp then stays).
void add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view stamp);
// The members in stored order, open to change in place.
std::span<RosterEntry> iter_members(RosterStore& store);

// Whether a public key text may name a roster entry: 64 lower-case hex digits that encode an
// Ed25519 public key.
bool is_roster_key(std::string_view pubkey_hex);
// Whether a JSON value is an endpoint address ({"id", "addrs"} with valid transport addresses).
bool is_endpoint_address(const json::Json& value);
// Checks roster entries that came from a peer, before they are merged: members and tombstones
// whose pubkey_hex is not is_roster_key are dropped, and a member's address that is not an
// endpoint address is taken from it (the member stays, without an address). Returns how many
// entries were dropped.
size_t validate_peer_roster(std::vector<RosterEntry>& members, std::vector<Tombstone>& tombstones);

// The file's text for a store, and a store from file text (empty when the text is not valid).
tl::expected<std::string, std::string> encode_roster(const RosterStore& store);
RosterStore parse_roster(std::string_view text);

}  // namespace kiv::store
