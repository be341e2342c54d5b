// Arbitrary bytes as the content of each state file: every loader must give its answer for bad
// input without crashing, and whatever it loaded must save and load back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv-store/info.h"
#include "kiv-store/peeraddrs.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"

namespace {

// encode(parse(text)) is a fixed point of parse-then-encode.
template <class Parse, class Encode>
void check_stable(std::string_view text, Parse parse, Encode encode) {
  auto first = encode(parse(text));
  if (!first) __builtin_trap();  // what was read is UTF-8, so it always encodes
  auto second = encode(parse(*first));
  if (!second || *second != *first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_stable(text, parse_subnets, encode_subnets);
  check_stable(text, parse_roster, encode_roster);
  check_stable(text, parse_peer_addrs, encode_peer_addrs);
  if (auto info = decode_info(text)) {
    auto first = encode_info(*info);
    if (!first) __builtin_trap();
    auto again = decode_info(*first);
    if (!again || *again != *info || encode_info(*again) != first) __builtin_trap();
  }
  (void)parse_epoch(text);
  return 0;
}
