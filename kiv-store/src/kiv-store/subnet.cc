/*
 * Keeps the subnet records in memory and moves them to and from their JSON file. A store is loaded
 * whole, searched and changed through find_subnet, create_subnet and adopt_seed, and reaches the
 * disk only when a save function is called. Seeds arrive as raw bytes but are held as lower-case
 * hex, so adopt_seed converts a received seed before it compares or stores it, and wipes the hex
 * texts it discards.
 */
#include "kiv-store/subnet.h"

#include <utility>

#include "kiv-proto/crypto.h"
#include "kiv-proto/identity.h"
#include "kiv-store/perch.h"
#include "kiv-store/state_file.h"

namespace kiv::rec {
template <>
struct RecordDesc<store::SubnetRecord> {
  using R = store::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr auto members = std::make_tuple(
      req("name", &R::name), req("seed_hex", &R::seed_hex), req("epoch", &R::epoch),
      store::opt_member("prev_seed_hex", &R::prev_seed_hex), store::opt_member("user", &R::user),
      req("created", &R::created), dflt("hide_new_endpoints", &R::hide_new_endpoints));
};
template <>
struct RecordDesc<store::SubnetStore> {
  static constexpr std::string_view name = "SubnetStore";
  // The store's unreadable member is not listed, because it describes one load and has no place in
  // the file.
  static constexpr auto members = std::make_tuple(dflt("subnets", &store::SubnetStore::subnets));
};
}  // namespace kiv::rec

namespace kiv::store {

std::string SubnetError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyExists:
      return "subnet already exists: " + text_;
    case Kind::NotFound:
      return "subnet not found: " + text_;
    case Kind::Io:
      return "subnet store io: " + text_;
    case Kind::HeldWithOtherSeed:
      return "subnet '" + text_ + "' is already held here with a different seed";
  }
  return text_;
}

tl::expected<std::string, std::string> encode_subnets(const SubnetStore& store) {
  return encode_state(store);
}

SubnetStore parse_subnets(std::string_view text) {
  return parse_state<SubnetStore>(text);
}

SubnetStore load_subnets() {
  return load_subnets_from(subnet_path());
}

SubnetStore load_subnets_from(const std::filesystem::path& path) {
  return load_state<SubnetStore>(path);
}

// The lock is only proof that the caller holds it; nothing is read from it.
tl::expected<void, SubnetError> save_subnets(const StoreLock&, const SubnetStore& store) {
  return save_subnets_to(store, subnet_path());
}

tl::expected<void, SubnetError> save_subnets_to(const SubnetStore& store,
                                                const std::filesystem::path& path) {
  // The seeds are secrets: the file is private to this user.
  if (auto r = save_state(store, path, platform::Access::Private); !r)
    return tl::unexpected(SubnetError(SubnetError::Kind::Io, std::move(r.error().message)));
  return {};
}

const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name) {
  for (const auto& r : store.subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetRecord* find_subnet(SubnetStore& store, std::string_view name) {
  // Dropping const is sound here because the store itself was passed in as non-const.
  return const_cast<SubnetRecord*>(find_subnet(std::as_const(store), name));
}

tl::expected<std::reference_wrapper<SubnetRecord>, SubnetError> create_subnet(
    SubnetStore& store, std::string_view name, const std::array<uint8_t, kSeedBytes>& seed,
    uint64_t epoch) {
  if (find_subnet(store, name) != nullptr)
    return tl::unexpected(SubnetError(SubnetError::Kind::AlreadyExists, std::string(name)));
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = proto::hex_lower(seed);
  r.epoch = epoch;
  r.created = subnet_created_now();
  store.subnets.push_back(std::move(r));
  // The reference points into the vector, so a later append to store.subnets can leave it
  // dangling.
  return std::ref(store.subnets.back());
}

namespace {
// Overwrites the characters in place; the string keeps its length, so the caller must still drop
// or reassign it.
void wipe_text(std::string& text) {
  proto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

bool same_text(const std::string& a, const std::string& b) {
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  return proto::ct_equal(bytes(a), bytes(b));
}
}  // namespace

tl::expected<SeedAdoption, SubnetError> adopt_seed(SubnetStore& store, std::string_view name,
                                                   const std::array<uint8_t, kSeedBytes>& seed,
                                                   uint64_t epoch) {
  SubnetRecord* held = find_subnet(store, name);
  if (held == nullptr) {
    (void)create_subnet(store, name, seed, epoch);
    return SeedAdoption::Created;
  }
  std::string hex = proto::hex_lower(seed);
  // Compared before the epochs, so a known seed counts as a rejoin even when it comes with an
  // older or newer epoch, and the held epoch stays.
  if (same_text(hex, held->seed_hex)) {
    wipe_text(hex);
    return SeedAdoption::Rejoined;
  }
  if (epoch <= held->epoch) {
    wipe_text(hex);
    return tl::unexpected(SubnetError(SubnetError::Kind::HeldWithOtherSeed, std::string(name)));
  }
  // The check above ensures epoch is the greater, so the subtraction cannot wrap, while
  // held->epoch + 1 could. Held at 4, a received 5 gives 1 and rotates; a received 7 gives 3 and
  // replaces.
  const bool next = epoch - held->epoch == 1;
  // The older previous seed goes in both cases, so it is wiped before it is overwritten or reset.
  if (held->prev_seed_hex) wipe_text(*held->prev_seed_hex);
  if (next) {
    // The move leaves seed_hex unspecified until the new hex is assigned below.
    held->prev_seed_hex = std::move(held->seed_hex);
  } else {
    wipe_text(held->seed_hex);
    held->prev_seed_hex.reset();
  }
  held->seed_hex = std::move(hex);
  held->epoch = epoch;
  return next ? SeedAdoption::Rotated : SeedAdoption::Replaced;
}

std::string subnet_created_now() {
  return subnet_created_at(std::chrono::system_clock::now());
}

std::string subnet_created_at(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  if (since <= std::chrono::system_clock::duration::zero()) return "0";
  // The cast truncates, so 1.9 seconds after the epoch gives "1".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace kiv::store
