// The last known address of each peer (`identity/peer-addrs.json`), the epoch counter
// (`identity/epoch`, only read here) and the machine label.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/io_error.h"
#include "base/json.h"
#include "kiv-store/store_lock.h"

namespace kiv::store {

struct PeerAddrStore {
  // Key (in practice a public key's hex) to any JSON value, ordered by key bytes.
  std::map<std::string, json::Json> addrs;
  // Not part of the file: why the file could not be read when this store was loaded. A save then
  // refuses, rather than replace addresses it never saw.
  std::optional<std::string> unreadable;
};

struct EpochCounter {
  std::filesystem::path path;
  uint64_t value = 0;
};

// <data>/identity/peer-addrs.json
std::filesystem::path peer_addrs_path();
// Never fails: a missing, non-UTF-8 or invalid file gives an empty store.
PeerAddrStore load_peer_addrs(const std::filesystem::path& path);
IoResult<void> save_peer_addrs(const PeerAddrStore& store, const std::filesystem::path& path);
// Stores the value under the key; false, changing nothing, when an equal value is held there
// (json_equal: member order aside, 1 differs from 1.0).
bool set_peer_addr(PeerAddrStore& store, std::string_view key, json::Json value);
// Load, set, and save only when something changed, under the store lock of the file's directory.
IoResult<void> record_peer_addrs(const std::filesystem::path& path, std::string_view key,
                                 json::Json value);
// The same for a caller that already holds the store lock.
IoResult<void> record_peer_addrs(const StoreLock& lock, const std::filesystem::path& path,
                                 std::string_view key, json::Json value);

// The epoch of epoch_path; 0 when the file is missing or does not hold a number.
EpochCounter load_epoch();
EpochCounter load_epoch_from(const std::filesystem::path& path);
uint64_t epoch_value(const EpochCounter& counter);
// Decimal digits with at most one leading '+', surrounded by optional white space, up to
// 2^64 - 1; anything else is 0.
uint64_t parse_epoch(std::string_view text);

// The machine's label: COMPUTERNAME trimmed when set (none when that is blank or not UTF-8);
// where COMPUTERNAME is not set, the host name, trimmed, when there is one.
std::optional<std::string> machine_label();

// The file's text for a store, and a store from file text (empty when the text is not valid).
tl::expected<std::string, std::string> encode_peer_addrs(const PeerAddrStore& store);
PeerAddrStore parse_peer_addrs(std::string_view text);

}  // namespace kiv::store
