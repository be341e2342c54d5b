// Shared pieces of the pairing tests: coroutine assertions, byte and hex helpers, pipes as stream
// halves.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv-net/net/byte_stream.h"
#include "kiv-proto/identity.h"
#include "platform/async/duplex.h"

namespace kiv::net::test {

// ASSERT_* returns, which a coroutine cannot: these co_return.
#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }

inline std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out;
  for (int s = 56; s >= 0; s -= 8)
    out.push_back(static_cast<uint8_t>(v >> s));
  return out;
}

// Lower-case hex, and back (sodium's decoder: an independent one).
inline std::string hex(std::span<const uint8_t> b) {
  return proto::hex_lower(b);
}

inline std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out(h.size() / 2);
  size_t n = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &n, nullptr), 0)
      << h;
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> field(std::vector<uint8_t> b) {
  return cat({be32(static_cast<uint32_t>(b.size())), b});
}
inline std::vector<uint8_t> field(std::string_view s) {
  return field(bytes(s));
}

// One side of an in-memory connection: what it sends and what it receives.
struct PipeSide {
  std::unique_ptr<ByteSender> send;
  std::unique_ptr<ByteReceiver> recv;
};

inline std::pair<PipeSide, PipeSide> pipe_pair(size_t limit = 1 << 20) {
  auto [a, b] = platform::duplex(limit);
  return {PipeSide{byte_sender(std::move(a.writer)), byte_receiver(std::move(a.reader))},
          PipeSide{byte_sender(std::move(b.writer)), byte_receiver(std::move(b.reader))}};
}

}  // namespace kiv::net::test
