// Arbitrary bytes as the roster and the seed catch-up message from a peer. A catch-up message
// that decodes encodes back to the same bytes; a roster that decodes encodes to a message that
// decodes to the same roster and encodes to the same bytes again (an address may be spelt
// differently on the wire, but its value is kept).
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv-daemon/network/roster_sync.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same_bytes(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::daemon;
  std::span<const uint8_t> body(data, size);
  if (auto lists = decode_roster_msg(body)) {
    auto first = encode_roster_msg(lists->first, lists->second);
    auto again = decode_roster_msg(first);
    check(again.has_value());
    check(again->first == lists->first && again->second == lists->second);
    check(encode_roster_msg(again->first, again->second) == first);
    auto kept = filter_roster(std::move(*lists), SubnetSet{"home"});
    for (const auto& m : kept.first)
      check(m.subnet == "home");
    for (const auto& t : kept.second)
      check(t.subnet == "home");
  }
  if (auto entries = decode_entry_msg(body)) check(same_bytes(encode_entry_msg(*entries), body));
  return 0;
}
