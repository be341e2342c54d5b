// The membership hook over the subnet store.
#include <sodium.h>

#include "kiv-daemon/network/nethost.h"
#include "kiv-store/subnet.h"

namespace kiv::daemon {

namespace {

// Gives nothing for empty, odd-length or non-hex text: "0aff" yields two bytes, "0af" is refused.
std::optional<SeedBytes> seed_from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  size_t len = 0;
  const bool ok = hex.size() % 2 == 0 &&
                  sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &len,
                                 nullptr) == 0 &&
                  len == bytes.size() && !bytes.empty();
  std::optional<SeedBytes> out;
  if (ok) out.emplace(bytes);
  // The result holds its own copy, so the working buffer is cleared whether or not decoding
  // succeeded.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

void wipe_text(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

// Works on its own copy of the store, whose hex texts it overwrites as it goes. A record whose
// seed does not decode is skipped.
std::vector<SubnetSeed> offered_subnets(store::SubnetStore store) {
  std::vector<SubnetSeed> out;
  for (store::SubnetRecord& r : store.subnets) {
    std::optional<SeedBytes> seed = seed_from_hex(r.seed_hex);
    if (seed) {
      SubnetSeed s;
      s.name = r.name;
      s.seed = std::move(*seed);
      s.epoch = r.epoch;
      // The previous epoch is derived, not stored: epoch 5 gives 4. Epoch 0 has no predecessor,
      // and subtracting would wrap.
      if (r.prev_seed_hex && r.epoch > 0) {
        if (auto prev = seed_from_hex(*r.prev_seed_hex))
          s.previous = PreviousSeed{std::move(*prev), r.epoch - 1};
      }
      out.push_back(std::move(s));
    }
    wipe_text(r.seed_hex);
    if (r.prev_seed_hex) wipe_text(*r.prev_seed_hex);
  }
  return out;
}

// The store is loaded anew on each call, so a changed subnet counts from the next dial on.
MembershipHook subnet_store_membership() {
  return [] { return offered_subnets(store::load_subnets()); };
}

}  // namespace kiv::daemon
