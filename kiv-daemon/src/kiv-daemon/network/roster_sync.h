// The two messages exchanged after the seed proof on the same stream: a roster (members and
// tombstones) and the seed catch-up list (current seeds for subnets the peer proved only with
// the previous one). Fields are big-endian u32/u64 numbers and lp(x) byte strings; decoders
// refuse a message whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv-daemon/network/mesh_state.h"

namespace kiv::daemon {

struct SeedEntry {
  std::string subnet;
  SeedBytes seed;
  uint64_t epoch = 0;
};

// Frame bodies longer than this (or empty) are refused on reading, and never written.
inline constexpr size_t kProofFrameLimit = 65536;

// A roster that does not fit within `limit` bytes is trimmed: tombstones are kept first, then
// members by newest `last_seen` (compared as numbers), up to the first that does not fit; what
// is kept keeps its order.
std::vector<uint8_t> encode_roster_msg(const std::vector<store::RosterEntry>& members,
                                       const std::vector<store::Tombstone>& tombstones,
                                       size_t limit = kProofFrameLimit);
// Nothing when a read runs short, a text is not UTF-8, an address is not JSON, or bytes remain.
std::optional<RosterLists> decode_roster_msg(std::span<const uint8_t> body);

// Entries from the first one that does not fit within `limit` bytes on are left out.
std::vector<uint8_t> encode_entry_msg(const std::vector<SeedEntry>& entries,
                                      size_t limit = kProofFrameLimit);
std::optional<std::vector<SeedEntry>> decode_entry_msg(std::span<const uint8_t> body);

// The members and tombstones of `lists` whose subnet is in `verified`, in order.
RosterLists filter_roster(RosterLists lists, const SubnetSet& verified);

}  // namespace kiv::daemon
