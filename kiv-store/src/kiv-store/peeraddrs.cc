/*
 * Keeps a map from peer key to JSON address in a state file, and reads the epoch counter and the
 * machine label. Recording an address is a load, set_peer_addr and a save, all under the store
 * lock; one overload takes that lock and forwards to the other, which serves callers already
 * holding it. The epoch and label readers report no errors: they fall back to 0 or to none.
 */
#include "kiv-store/peeraddrs.h"

#include <charconv>

#include "base/text.h"
#include "kiv-store/perch.h"
#include "kiv-store/state_file.h"
#include "platform/host.h"

namespace kiv::rec {
template <>
struct RecordDesc<store::PeerAddrStore> {
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr auto members = std::make_tuple(dflt("addrs", &store::PeerAddrStore::addrs));
};
}  // namespace kiv::rec

namespace kiv::store {

std::filesystem::path peer_addrs_path() {
  return home_dir() / "identity" / "peer-addrs.json";
}

tl::expected<std::string, std::string> encode_peer_addrs(const PeerAddrStore& store) {
  return encode_state(store);
}

PeerAddrStore parse_peer_addrs(std::string_view text) {
  return parse_state<PeerAddrStore>(text);
}

PeerAddrStore load_peer_addrs(const std::filesystem::path& path) {
  return load_state<PeerAddrStore>(path);
}

IoResult<void> save_peer_addrs(const PeerAddrStore& store, const std::filesystem::path& path) {
  return save_state(store, path, platform::Access::Shared);
}

bool set_peer_addr(PeerAddrStore& store, std::string_view key, json::Json value) {
  auto it = store.addrs.find(std::string(key));
  if (it != store.addrs.end()) {
    // The false result lets record_peer_addrs skip the file write when a peer's address is the one
    // already stored.
    if (json::json_equal(it->second, value)) return false;
    it->second = std::move(value);
    return true;
  }
  store.addrs.emplace(std::string(key), std::move(value));
  return true;
}

IoResult<void> record_peer_addrs(const std::filesystem::path& path, std::string_view key,
                                 json::Json value) {
  // The lock is for the whole directory, not this one file, and `lock` lives until the return, so
  // the load and the save both happen under it.
  auto lock = lock_stores_in(path.parent_path());
  if (!lock) return tl::unexpected(std::move(lock.error()));
  return record_peer_addrs(*lock, path, key, std::move(value));
}

// The unnamed lock parameter only shows that the caller holds a store lock. Which directory it
// covers is not checked here; it must be that of `path`.
IoResult<void> record_peer_addrs(const StoreLock&, const std::filesystem::path& path,
                                 std::string_view key, json::Json value) {
  PeerAddrStore store = load_peer_addrs(path);
  if (!set_peer_addr(store, key, std::move(value))) return {};
  return save_peer_addrs(store, path);
}

uint64_t parse_epoch(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  // One sign is dropped because from_chars takes no '+': "+7" gives 7, while "++7" keeps a sign,
  // fails the digit test and gives 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits alone can still overflow: 18446744073709551615 is accepted, 18446744073709551616 is out
  // of range and gives 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

EpochCounter load_epoch() {
  return load_epoch_from(epoch_path());
}

EpochCounter load_epoch_from(const std::filesystem::path& path) {
  EpochCounter counter{path, 0};
  auto text = platform::read_file(path);
  if (text && is_valid_utf8(*text)) counter.value = parse_epoch(*text);
  return counter;
}

uint64_t epoch_value(const EpochCounter& counter) {
  return counter.value;
}

namespace {
std::optional<std::string> trimmed_label(const std::string& raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view label = trim_white_space(raw);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}
}  // namespace

std::optional<std::string> machine_label() {
  if (auto name = process_env("COMPUTERNAME")) return trimmed_label(*name);
  // Where COMPUTERNAME is not set (any system but Windows), the host name names the machine.
  if (auto host = platform::host_name()) return trimmed_label(*host);
  return std::nullopt;
}

}  // namespace kiv::store
