/*
 * Turns rosters and seed lists into frame bodies of bounded size and back. The encoders first
 * write each element into its own buffer, so that its exact size is known before it is chosen,
 * then put the count of the kept elements in front of them. The decoders read the same fields in
 * the same order and give nothing at the first bad field or when bytes are left over, so a caller
 * sees a whole message or none. filter_roster then narrows a decoded roster to the subnets the
 * peer has proved.
 */
#include "kiv-daemon/network/roster_sync.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <sodium.h>

#include "kiv-net/net/mesh/fields.h"

namespace kiv::daemon {

using net::FieldCursor;
using net::put_lp;
using net::put_u32_be;
using net::put_u64_be;

namespace {

// The order of the fields is the wire format: decode_roster_msg reads them in exactly this order,
// so a change here needs the same change there. No address is written as a zero-length field,
// which the decoder reads back as no address.
net::Bytes encode_member(const store::RosterEntry& m) {
  net::Bytes out;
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
  return out;
}

net::Bytes encode_tombstone(const store::Tombstone& t) {
  net::Bytes out;
  put_lp(out, t.pubkey_hex);
  put_lp(out, t.subnet);
  put_lp(out, t.stamp);
  return out;
}

// `last_seen` as a number: a text of digits compares by its value (of any length); any other
// text counts as older than every number.
bool newer(std::string_view a, std::string_view b) {
  auto digits = [](std::string_view t) -> std::optional<std::string_view> {
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // Leading zeros go, so that the length alone can rank two numbers: "0099" becomes "99" and is
    // older than "100". "0" and "000" become an empty view, which still counts as a number, unlike
    // an empty text.
    const size_t first = t.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : t.substr(first);
  };
  auto x = digits(a);
  auto y = digits(b);
  // Two texts that are not numbers give false both ways and so count as equal, which keeps the
  // ordering valid for the sort.
  if (!x || !y) return x.has_value() && !y.has_value();
  if (x->size() != y->size()) return x->size() > y->size();
  // With equal lengths and no leading zeros, the order of the characters is the order of the
  // values: "120" is newer than "119".
  return *x > *y;
}

// A count field: the number of elements written, which never passes what the field holds.
size_t capped_count(size_t n) {
  return std::min<size_t>(n, std::numeric_limits<uint32_t>::max());
}

}  // namespace

std::vector<uint8_t> encode_roster_msg(const std::vector<store::RosterEntry>& members,
                                       const std::vector<store::Tombstone>& tombstones,
                                       size_t limit) {
  std::vector<net::Bytes> member_bytes;
  std::vector<net::Bytes> tombstone_bytes;
  size_t total = 8;  // the two counts
  for (const store::RosterEntry& m : members) {
    member_bytes.push_back(encode_member(m));
    total += member_bytes.back().size();
  }
  for (const store::Tombstone& t : tombstones) {
    tombstone_bytes.push_back(encode_tombstone(t));
    total += tombstone_bytes.back().size();
  }
  std::vector<bool> keep_member(members.size(), true);
  std::vector<bool> keep_tombstone(tombstones.size(), true);
  if (total > limit || members.size() > capped_count(members.size()) ||
      tombstones.size() > capped_count(tombstones.size())) {
    // Too big for the reader: keep what matters most, in priority order, up to the first
    // element that no longer fits.
    std::fill(keep_member.begin(), keep_member.end(), false);
    std::fill(keep_tombstone.begin(), keep_tombstone.end(), false);
    // A limit below 8 leaves no room for elements; the plain unsigned subtraction would wrap
    // around to a huge one.
    size_t room = limit >= 8 ? limit - 8 : 0;
    // Shared by both loops: once a tombstone does not fit, no later tombstone and no member is
    // tried, even a smaller one. With a limit of 108 the room is 100; tombstones of 60, 50 and 10
    // bytes keep only the first, since 50 is more than the 40 left.
    bool full = false;
    for (size_t i = 0; i < tombstones.size() && !full; ++i) {
      full = tombstone_bytes[i].size() > room || i == capped_count(tombstones.size());
      if (full) break;
      room -= tombstone_bytes[i].size();
      keep_tombstone[i] = true;
    }
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    // Indices are sorted, not the members, so the encoded buffers stay matched by position. The
    // sort is stable: of members with equal `last_seen`, the one earlier in the list is kept
    // first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return newer(members[a].last_seen, members[b].last_seen);
    });
    for (size_t k = 0; k < order.size() && !full; ++k) {
      const size_t i = order[k];
      full = member_bytes[i].size() > room || k == capped_count(members.size());
      if (full) break;
      room -= member_bytes[i].size();
      keep_member[i] = true;
    }
  }
  net::Bytes out;
  // The count is taken from the marks, so it matches the elements written below even after
  // trimming.
  put_u32_be(out, static_cast<uint32_t>(std::count(keep_member.begin(), keep_member.end(), true)));
  for (size_t i = 0; i < members.size(); ++i)
    if (keep_member[i]) out.insert(out.end(), member_bytes[i].begin(), member_bytes[i].end());
  put_u32_be(out,
             static_cast<uint32_t>(std::count(keep_tombstone.begin(), keep_tombstone.end(), true)));
  for (size_t i = 0; i < tombstones.size(); ++i)
    if (keep_tombstone[i])
      out.insert(out.end(), tombstone_bytes[i].begin(), tombstone_bytes[i].end());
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
    // Only a zero-length field means no address; any other content must parse, or the whole roster
    // is refused.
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

// Each entry's own buffer holds a seed in the clear, so it is wiped once it is copied into the
// body, or at once when it does not fit. The first 4 bytes of `limit` go to the count.
std::vector<uint8_t> encode_entry_msg(const std::vector<SeedEntry>& entries, size_t limit) {
  std::vector<net::Bytes> kept;
  size_t room = limit >= 4 ? limit - 4 : 0;
  for (const SeedEntry& e : entries) {
    net::Bytes one;
    put_lp(one, e.subnet);
    put_lp(one, e.seed.bytes());
    put_u64_be(one, e.epoch);
    if (one.size() > room || kept.size() == capped_count(entries.size())) {
      sodium_memzero(one.data(), one.size());
      break;
    }
    room -= one.size();
    kept.push_back(std::move(one));
  }
  net::Bytes out;
  put_u32_be(out, static_cast<uint32_t>(kept.size()));
  for (net::Bytes& one : kept) {
    out.insert(out.end(), one.begin(), one.end());
    sodium_memzero(one.data(), one.size());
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

// Takes the lists by value and erases in place, so a caller that moves its lists in pays for no
// copy.
RosterLists filter_roster(RosterLists lists, const SubnetSet& verified) {
  std::erase_if(lists.first,
                [&](const store::RosterEntry& m) { return !verified.contains(m.subnet); });
  std::erase_if(lists.second,
                [&](const store::Tombstone& t) { return !verified.contains(t.subnet); });
  return lists;
}

}  // namespace kiv::daemon
