// Whole-process QUIC benchmark on loopback: one stream of 100 MB (verified on arrival) and the
// median handshake time. Prints
//   BENCH quic_stream_mbps <v> MB/s
//   BENCH quic_connect_ms <v> ms
// Each endpoint runs on a runtime of its own, so sender and receiver have a thread each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/async/task_set.h"
#include "platform/quic/endpoint.h"

using namespace kiv::platform;
using namespace kiv::platform::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlpn = "kiv-bench/0";

// The stream's content: byte i is kPattern[i % kPeriod], with a period that no read or write size
// divides, so a misplaced or repeated block shows up. Kept cheap so the benchmark measures QUIC.
constexpr size_t kPeriod = 65521;
constexpr size_t kBlock = 1 << 16;
const std::vector<uint8_t>& pattern_table() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kPeriod + (2u << 20));
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = static_cast<uint8_t>(x);
    }
    for (size_t i = kPeriod; i < t.size(); ++i)
      t[i] = t[i - kPeriod];
    return t;
  }();
  return table;
}

Endpoint bind_or_die(Runtime& rt, EndpointOptions o) {
  auto ep = Endpoint::bind(rt, EndpointSecret::generate(), std::move(o));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().message.c_str());
    std::exit(1);
  }
  return *ep;
}

// Receives one stream and checks every byte; returns the count of bytes that were right.
Task<uint64_t> receive_and_verify(Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return 0;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return 0;
  uint64_t at = 0;
  bool good = true;
  for (;;) {
    auto chunk = co_await bi->recv.read_chunk(65536);  // the read size of the network host
    if (!chunk || !*chunk) break;
    const auto& c = **chunk;
    good = good && std::memcmp(c.data(), pattern_table().data() + at % kPeriod, c.size()) == 0;
    at += c.size();
  }
  (void)bi->send.finish();
  co_await conn->closed();
  co_return good ? at : 0;
}

Task<bool> send_stream(Endpoint client, EndpointAddr to, uint64_t total) {
  auto conn = co_await client.connect(to, kAlpn);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message.c_str());
    co_return false;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  const auto& table = pattern_table();
  for (uint64_t off = 0; off < total; off += kBlock) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - off));
    std::span<const uint8_t> block(table.data() + off % kPeriod, n);
    if (!(co_await bi->send.write_all(block))) co_return false;
  }
  if (!bi->send.finish()) co_return false;
  // The receiver finishes its side once it has read everything.
  auto end = co_await bi->recv.read_chunk(1);
  conn->close(0, "done");
  co_return end.has_value();
}

double stream_mbps(uint64_t total) {
  Runtime server_rt({"bench-srv", 1});
  Runtime client_rt({"bench-cli", 1});
  EndpointOptions so;
  so.accept_alpns = {kAlpn};
  Endpoint server = bind_or_die(server_rt, so);
  Endpoint client = bind_or_die(client_rt, {});
  auto received = std::async(std::launch::async,
                             [&] { return block_on(server_rt, receive_and_verify(server)); });
  auto start = Clock::now();
  bool sent = block_on(client_rt, send_stream(client, server.addr(), total));
  uint64_t got = received.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!sent || got != total) {
    std::fprintf(stderr, "stream: sent=%d verified=%llu of %llu\n", sent,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(total));
    std::exit(1);
  }
  client.close();
  server.close();
  return static_cast<double>(total) / 1e6 / secs;
}

double connect_median_ms(int rounds) {
  Runtime server_rt({"bench-srv", 1});
  Runtime client_rt({"bench-cli", 1});
  EndpointOptions so;
  so.accept_alpns = {kAlpn};
  Endpoint server = bind_or_die(server_rt, so);
  Endpoint client = bind_or_die(client_rt, {});
  spawn(server_rt, [](Endpoint s) -> Task<void> {
    for (;;) {
      auto c = co_await s.accept();
      if (!c) co_return;
    }
  }(server));
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    bool ok = block_on(client_rt, [](Endpoint c, EndpointAddr to) -> Task<bool> {
      auto conn = co_await c.connect(to, kAlpn);
      co_return conn.has_value();
    }(client, server.addr()));
    if (!ok) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  client.close();
  server.close();
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  pattern_table();
  uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 101;
  double mbps = stream_mbps(megabytes * 1000 * 1000);
  std::printf("BENCH quic_stream_mbps %.1f MB/s\n", mbps);
  double ms = connect_median_ms(rounds);
  std::printf("BENCH quic_connect_ms %.2f ms\n", ms);
  return 0;
}
