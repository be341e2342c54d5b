// Arbitrary bytes as a pairing frame body from the responder, decoded as the joining side does;
// a 33-byte body is also given to SPAKE2 as the responder's message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv-net/net/pairing/spake.h"
#include "kiv-net/net/pairing/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  (void)kiv::net::decode_frame(body);
  if (size == kiv::net::SPAKE_MSG_LEN) {
    static const uint8_t pw[] = {'1', '2', '3', '4'};
    auto [state, msg] = kiv::net::Spake2::start(kiv::net::SpakeSide::A, pw, pw, pw);
    (void)kiv::net::Spake2::finish(std::move(state), body);
  }
  return 0;
}
