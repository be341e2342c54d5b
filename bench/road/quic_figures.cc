/*
 * Measures QUIC over loopback with both ends in this process, each on its own runtime. For
 * throughput, a helper thread blocks on the receiving coroutine while the calling thread drives
 * the sender. Both ends look up the same pattern table by stream offset, so the receiver can check
 * the bytes without being sent a reference copy. For handshakes, a background accept loop answers
 * dials that are timed one after another.
 */
#include "road/quic_figures.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <vector>

namespace kiv::bench {

namespace {

using namespace platform;
using namespace platform::quic;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "kiv-bench/0";
constexpr size_t kBlock = 1 << 16;

Endpoint bind_or_throw(Runtime& rt, EndpointOptions o) {
  auto ep = Endpoint::bind(rt, EndpointSecret::generate(), std::move(o));
  if (!ep) throw std::runtime_error("quic bind: " + ep.error().message);
  return *ep;
}

// Two endpoints on loopback, each on a runtime of its own; the server accepts kAlpn.
struct Loopback {
  // The runtimes come before the endpoints because members are initialized in declaration order
  // and each bind needs its runtime; destruction then runs in reverse, endpoints first.
  Runtime server_rt{{"bench-srv", 1}};
  Runtime client_rt{{"bench-cli", 1}};
  Endpoint server = bind_or_throw(server_rt, [] {
    EndpointOptions o;
    o.accept_alpns = {kAlpn};
    return o;
  }());
  Endpoint client = bind_or_throw(client_rt, {});
};

Task<bool> send_stream(Endpoint client, EndpointAddr to, uint64_t total) {
  auto conn = co_await client.connect(to, kAlpn);
  if (!conn) co_return false;
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  const auto table = stream_pattern();
  // A block is 15 bytes longer than the period, so each full block starts 15 further into the
  // table: offset 65536 maps to index 15, 131072 to 30.
  for (uint64_t off = 0; off < total; off += kBlock) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - off));
    if (!(co_await bi->send.write_all(table.subspan(off % kStreamPeriod, n)))) co_return false;
  }
  if (!bi->send.finish()) co_return false;
  // The receiver finishes its side once it has read everything.
  auto end = co_await bi->recv.read_chunk(1);
  // Closing waits for the receiver's finish because a QUIC close abandons data still in flight.
  conn->close(0, "done");
  co_return end.has_value();
}

}  // namespace

std::span<const uint8_t> stream_pattern() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kStreamPeriod + (2u << 20));
    // The seed must not be zero, since xorshift would then yield zeros forever.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kStreamPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = static_cast<uint8_t>(x);
    }
    // Entries past the period repeat from the start, so index 65521 holds the same byte as index 0
    // and a block can run over the seam.
    for (size_t i = kStreamPeriod; i < t.size(); ++i)
      t[i] = t[i - kStreamPeriod];
    return t;
  }();
  return table;
}

Task<uint64_t> receive_pattern_stream(Endpoint server, bool await_close) {
  auto conn = co_await server.accept();
  if (!conn) co_return 0;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return 0;
  const auto table = stream_pattern();
  uint64_t at = 0;
  bool good = true;
  for (;;) {
    auto chunk = co_await bi->recv.read_chunk(65536);  // the read size of the network host
    if (!chunk || !*chunk) break;
    const auto& c = **chunk;
    // After a mismatch the loop still drains the stream, so the sender can finish; the wrong byte
    // shows up as a returned 0.
    good = good && std::memcmp(c.data(), table.data() + at % kStreamPeriod, c.size()) == 0;
    at += c.size();
  }
  (void)bi->send.finish();
  if (await_close) co_await conn->closed();
  co_return good ? at : 0;
}

double quic_stream_mbps(uint64_t total) {
  // Builds the table before the clock starts, so its cost stays out of the figure.
  stream_pattern();
  Loopback lo;
  Runtime& server_rt = lo.server_rt;
  Runtime& client_rt = lo.client_rt;
  Endpoint& server = lo.server;
  Endpoint& client = lo.client;
  auto received = std::async(std::launch::async, [&] {
    return block_on(server_rt, receive_pattern_stream(server, true));
  });
  const auto start = Clock::now();
  const bool sent = block_on(client_rt, send_stream(client, server.addr(), total));
  const uint64_t got = received.get();
  // The time spans the handshake, the stream and the receiver seeing the close, not the transfer
  // alone.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  client.close();
  server.close();
  if (!sent || got != total) {
    throw std::runtime_error("quic stream: sent=" + std::to_string(sent) + " verified " +
                             std::to_string(got) + " of " + std::to_string(total));
  }
  return static_cast<double>(total) / 1e6 / secs;
}

double quic_connect_ms(int rounds) {
  Loopback lo;
  Runtime& server_rt = lo.server_rt;
  Runtime& client_rt = lo.client_rt;
  Endpoint& server = lo.server;
  Endpoint& client = lo.client;
  // The endpoint is passed as a parameter because the coroutine frame keeps its parameters, while
  // captures would die with the temporary lambda.
  spawn(server_rt, [](Endpoint s) -> Task<void> {
    for (;;) {
      auto c = co_await s.accept();
      if (!c) co_return;
    }
  }(server));
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const bool ok = block_on(client_rt, [](Endpoint c, EndpointAddr to) -> Task<bool> {
      auto conn = co_await c.connect(to, kAlpn);
      co_return conn.has_value();
    }(client, server.addr()));
    if (!ok) throw std::runtime_error("quic connect failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  client.close();
  server.close();
  std::sort(ms.begin(), ms.end());
  // With 101 rounds this is index 50, the middle sample; an even count gives the upper of the two
  // middle ones. At least one round is required.
  return ms[ms.size() / 2];
}

}  // namespace kiv::bench
