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
  enum class Kind { AlreadyExists, NotFound, Io };
  SubnetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

inline constexpr size_t kSeedBytes = 20;

SubnetStore load_subnets();
// Never fails: a missing, non-UTF-8 or invalid file gives an empty store.
SubnetStore load_subnets_from(const std::filesystem::path& path);
tl::expected<void, SubnetError> save_subnets(const SubnetStore& store);
tl::expected<void, SubnetError> save_subnets_to(const SubnetStore& store,
                                                const std::filesystem::path& path);

// Appends a record (seed as 40 lower-case hex digits, created now); AlreadyExists, changing
// nothing, when a record of that name is held.
tl::expected<std::reference_wrapper<SubnetRecord>, SubnetError> create_subnet(
    SubnetStore& store, std::string_view name, const std::array<uint8_t, kSeedBytes>& seed,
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
