// Shared pieces of the pairing tests: coroutine assertions, byte and hex helpers, pipes as stream
// halves.
#pragma once

#include <memory>
#include <utility>

#include "kiv-net/net/byte_stream.h"
#include "platform/async/duplex.h"
#include "testing/bytes.h"
#include "testing/coro_assert.h"

namespace kiv::net::test {

using kiv::testing::be32;
using kiv::testing::be64;
using kiv::testing::bytes;
using kiv::testing::cat;
using kiv::testing::field;
using kiv::testing::hex;
using kiv::testing::unhex;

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
