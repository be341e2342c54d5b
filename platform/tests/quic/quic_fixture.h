// Shared pieces of the QUIC tests: endpoints on loopback (and, through testing/coro_assert.h,
// coroutine assertions).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/quic/endpoint.h"
#include "testing/coro_assert.h"

namespace kiv::platform::quic {

inline constexpr const char* kTestAlpn = "kiv-test/0";

inline Endpoint bind_endpoint(Runtime& rt, EndpointOptions opts = {}) {
  auto ep = Endpoint::bind(rt, EndpointSecret::generate(), std::move(opts));
  if (!ep) throw std::runtime_error("bind: " + ep.error().message);
  return *ep;
}

inline EndpointOptions accepting(std::vector<std::string> alpns = {kTestAlpn}) {
  EndpointOptions o;
  o.accept_alpns = std::move(alpns);
  return o;
}

// Test bytes that depend on position and seed. With seed 3, byte 0 is 3, byte 1 is 34 and byte 997
// is 30911 mod 256 = 191. Without the i / 997 term they would repeat every 256 bytes and could
// hide a shifted block.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 31 + seed + i / 997);
  return v;
}

// Collects chunks until read_chunk yields an empty optional, the end of the stream. On an error
// the bytes gathered so far are dropped. The stream is held by reference and must outlive the
// task.
inline Task<IoResult<std::vector<uint8_t>>> read_to_end(RecvStream& r, size_t chunk = 65536) {
  std::vector<uint8_t> out;
  for (;;) {
    auto c = co_await r.read_chunk(chunk);
    if (!c) co_return tl::unexpected(c.error());
    if (!*c) co_return out;
    out.insert(out.end(), (*c)->begin(), (*c)->end());
  }
}

}  // namespace kiv::platform::quic
