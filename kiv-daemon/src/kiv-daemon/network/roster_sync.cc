#include "kiv-daemon/network/roster_sync.h"

#include <algorithm>

#include "kiv-net/net/mesh/fields.h"

namespace kiv::daemon {

using net::FieldCursor;
using net::put_lp;
using net::put_u32_be;
using net::put_u64_be;

std::vector<uint8_t> encode_roster_msg(const std::vector<store::RosterEntry>& members,
                                       const std::vector<store::Tombstone>& tombstones) {
  net::Bytes out;
  put_u32_be(out, static_cast<uint32_t>(members.size()));
  for (const store::RosterEntry& m : members) {
    put_lp(out, m.pubkey_hex);
    put_lp(out, m.subnet);
    put_lp(out, m.label);
    put_lp(out, m.machine_id);
    std::string address;
    if (m.address) {
      // An address that cannot be written as JSON travels as no address.
      if (auto text = json::dump_exact(*m.address)) address = std::move(*text);
    }
    put_lp(out, address);
    put_lp(out, m.last_seen);
    put_u64_be(out, m.lease_epoch);
  }
  put_u32_be(out, static_cast<uint32_t>(tombstones.size()));
  for (const store::Tombstone& t : tombstones) {
    put_lp(out, t.pubkey_hex);
    put_lp(out, t.subnet);
    put_lp(out, t.stamp);
  }
  return out;
}

std::optional<RosterLists> decode_roster_msg(std::span<const uint8_t> body) {
  FieldCursor cur(body);
  RosterLists out;
  auto members = cur.read_u32_be();
  if (!members) return std::nullopt;
  // The lists grow per element: a count off the wire reserves nothing.
  for (uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry m;
    auto pubkey = cur.read_lp_text();
    if (!pubkey) return std::nullopt;
    auto subnet = cur.read_lp_text();
    if (!subnet) return std::nullopt;
    auto label = cur.read_lp_text();
    if (!label) return std::nullopt;
    auto machine = cur.read_lp_text();
    if (!machine) return std::nullopt;
    auto address = cur.read_lp_bytes();
    if (!address) return std::nullopt;
    if (!address->empty()) {
      auto value = json::parse(
          std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
      if (!value) return std::nullopt;
      m.address = std::move(*value);
    }
    auto last_seen = cur.read_lp_text();
    if (!last_seen) return std::nullopt;
    auto lease = cur.read_u64_be();
    if (!lease) return std::nullopt;
    m.pubkey_hex = std::move(*pubkey);
    m.subnet = std::move(*subnet);
    m.label = std::move(*label);
    m.machine_id = std::move(*machine);
    m.last_seen = std::move(*last_seen);
    m.lease_epoch = *lease;
    out.first.push_back(std::move(m));
  }
  auto tombstones = cur.read_u32_be();
  if (!tombstones) return std::nullopt;
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = cur.read_lp_text();
    if (!pubkey) return std::nullopt;
    auto subnet = cur.read_lp_text();
    if (!subnet) return std::nullopt;
    auto stamp = cur.read_lp_text();
    if (!stamp) return std::nullopt;
    out.second.push_back(
        store::Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
  }
  if (!cur.at_end()) return std::nullopt;
  return out;
}

std::vector<uint8_t> encode_entry_msg(const std::vector<SeedEntry>& entries) {
  net::Bytes out;
  put_u32_be(out, static_cast<uint32_t>(entries.size()));
  for (const SeedEntry& e : entries) {
    put_lp(out, e.subnet);
    put_lp(out, e.seed.bytes());
    put_u64_be(out, e.epoch);
  }
  return out;
}

std::optional<std::vector<SeedEntry>> decode_entry_msg(std::span<const uint8_t> body) {
  FieldCursor cur(body);
  auto n = cur.read_u32_be();
  if (!n) return std::nullopt;
  std::vector<SeedEntry> out;
  for (uint32_t i = 0; i < *n; ++i) {
    auto subnet = cur.read_lp_text();
    if (!subnet) return std::nullopt;
    auto seed = cur.read_lp_bytes();
    if (!seed) return std::nullopt;
    auto epoch = cur.read_u64_be();
    if (!epoch) return std::nullopt;
    out.push_back(SeedEntry{std::move(*subnet), SeedBytes(*seed), *epoch});
  }
  if (!cur.at_end()) return std::nullopt;
  return out;
}

RosterLists filter_roster(RosterLists lists, const SubnetSet& verified) {
  std::erase_if(lists.first,
                [&](const store::RosterEntry& m) { return !verified.contains(m.subnet); });
  std::erase_if(lists.second,
                [&](const store::Tombstone& t) { return !verified.contains(t.subnet); });
  return lists;
}

}  // namespace kiv::daemon
