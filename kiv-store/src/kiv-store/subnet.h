// The subnets this machine belongs to, with their shared seeds: `identity/subnet.json`. A plain
// value owned by its caller: loaded whole, changed in memory, saved whole. The file holds seeds,
// so it is written 0600 in directories made 0700.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kiv-store/store_lock.h"

namespace kiv::store {

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;
  // Not part of the file: why the file could not be read when this store was loaded. A save then
  // refuses, rather than replace subnets (and seeds) it never saw.
  std::optional<std::string> unreadable;
};

class SubnetError {
 public:
  enum class Kind { AlreadyExists, NotFound, Io, HeldWithOtherSeed };
  SubnetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}", "subnet '{}' is
  // already held here with a different seed".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

inline constexpr size_t kSeedBytes = 20;

SubnetStore load_subnets();
// Never fails: a missing, non-UTF-8 or invalid file gives an empty store.
SubnetStore load_subnets_from(const std::filesystem::path& path);
// Saves to subnet_path; the caller holds the store lock from its load to here.
tl::expected<void, SubnetError> save_subnets(const StoreLock& lock, const SubnetStore& store);
tl::expected<void, SubnetError> save_subnets_to(const SubnetStore& store,
                                                const std::filesystem::path& path);

// Appends a record (seed as 40 lower-case hex digits, created now); AlreadyExists, changing
// nothing, when a record of that name is held.
tl::expected<std::reference_wrapper<SubnetRecord>, SubnetError> create_subnet(
    SubnetStore& store, std::string_view name, const std::array<uint8_t, kSeedBytes>& seed,
    uint64_t epoch);
// What a received seed did to the store.
enum class SeedAdoption {
  Created,   // the subnet was not held: a new record
  Rejoined,  // held with this very seed: nothing changes
  Rotated,   // held one epoch behind: the new seed, the old one kept as prev_seed_hex
  Replaced,  // held further behind: the new seed, no previous one
};

// The rule for a seed received for `name`: a subnet not held gets a record (create_subnet); one
// held with the same seed stays as it is, whatever the epochs; one held at an epoch below the
// received one takes the new seed and epoch, keeping the old seed as prev_seed_hex only when the
// received epoch is exactly the next one (prev_seed_hex is read as the seed of epoch - 1), and
// clearing it otherwise. Anything else, another seed at an epoch not below the held one, is
// HeldWithOtherSeed and changes nothing.
tl::expected<SeedAdoption, SubnetError> adopt_seed(SubnetStore& store, std::string_view name,
                                                   const std::array<uint8_t, kSeedBytes>& seed,
                                                   uint64_t epoch);

// The first record of that name (bytes compared), or null.
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);
SubnetRecord* find_subnet(SubnetStore& store, std::string_view name);

// Whole seconds since 1970 in decimal, "0" at or before 1970.
std::string subnet_created_now();
std::string subnet_created_at(std::chrono::system_clock::time_point when);

// The file's text for a store, and a store from file text (empty when the text is not valid).
tl::expected<std::string, std::string> encode_subnets(const SubnetStore& store);
SubnetStore parse_subnets(std::string_view text);

}  // namespace kiv::store
