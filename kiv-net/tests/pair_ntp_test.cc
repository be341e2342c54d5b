// The ceremony clock: SNTP against a fake time server on loopback, the server choice, the offset
// cache on an injected monotonic clock, and the time steps. Nothing here reaches the network.
#include "kiv-net/net/pairing/ntp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../base/tests/temp_dir.h"
#include "platform/udp.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// A time server on 127.0.0.1 that answers every request with `reply_len` bytes whose transmit
// seconds (bytes 40 to 43) are the system time plus `skew`, or `fixed_secs` when given. With
// `other_port`, the answer leaves from another socket than the one the request reached.
class FakeSntpServer {
 public:
  explicit FakeSntpServer(int64_t skew, size_t reply_len = 48, bool answer = true,
                          std::optional<uint32_t> fixed_secs = std::nullopt,
                          bool other_port = false)
      : fixed_secs_(fixed_secs), skew_(skew), reply_len_(reply_len), answer_(answer) {
    auto s = platform::UdpSocket::bind_v4({127, 0, 0, 1}, 0);
    if (!s || !s->set_timeouts(50ms)) throw std::runtime_error("udp bind");
    port_ = *s->local_port();
    if (other_port) {
      auto o = platform::UdpSocket::bind_v4({127, 0, 0, 1}, 0);
      if (!o) throw std::runtime_error("udp bind");
      other_.emplace(std::move(*o));
    }
    thread_ = std::thread([this, sock = std::move(*s)]() mutable { serve(sock); });
  }
  ~FakeSntpServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve(platform::UdpSocket& sock) {
    while (!stop_) {
      std::array<uint8_t, 64> buf{};
      platform::UdpPeer from;
      auto n = sock.recv_from(buf, from);
      if (!n) continue;
      ++requests_;
      if (*n != 48 || buf[0] != 0x23) continue;  // only a proper client request is answered
      if (!answer_) continue;
      std::vector<uint8_t> reply(reply_len_, 0);
      reply[0] = 0x24;
      uint64_t t = fixed_secs_
                       ? *fixed_secs_
                       : static_cast<uint64_t>(static_cast<int64_t>(local_unix_secs()) + skew_) +
                             NTP_UNIX_DELTA;
      if (reply.size() >= 44) {
        reply[40] = static_cast<uint8_t>(t >> 24);
        reply[41] = static_cast<uint8_t>(t >> 16);
        reply[42] = static_cast<uint8_t>(t >> 8);
        reply[43] = static_cast<uint8_t>(t);
      }
      (void)(other_ ? *other_ : sock).send_to(from, reply);
    }
  }

  std::optional<uint32_t> fixed_secs_;
  int64_t skew_;
  size_t reply_len_;
  bool answer_;
  uint16_t port_ = 0;
  std::optional<platform::UdpSocket> other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(PairNtp, TimeSteps) {
  EXPECT_EQ(totp_step(59), std::make_pair(uint64_t{1}, uint64_t{29}));
  EXPECT_EQ(totp_step(60), std::make_pair(uint64_t{2}, uint64_t{0}));
  EXPECT_EQ(totp_step(0), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(PairNtp, ServerChoice) {
  const std::vector<std::string> defaults{"a:123", "b:123"};
  using V = std::vector<std::string>;
  EXPECT_EQ(ntp_servers(std::nullopt, defaults), defaults);
  EXPECT_EQ(ntp_servers(std::string("off"), defaults), V{});
  EXPECT_EQ(ntp_servers(std::string("OFF"), defaults), V{"OFF"});
  EXPECT_EQ(ntp_servers(std::string(" off"), defaults), V{" off"});
  EXPECT_EQ(ntp_servers(std::string("127.0.0.1:9"), defaults), V{"127.0.0.1:9"});
  EXPECT_EQ(ntp_servers(std::string("\xff"), defaults), defaults);  // not text: as if unset
  EXPECT_EQ(default_ntp_servers().size(), 2u);
  for (const std::string& s : default_ntp_servers())
    EXPECT_TRUE(s.ends_with(":123")) << s;
}

TEST(PairNtp, QueryAFakeServer) {
  {
    FakeSntpServer ahead(3);
    auto t = sntp_query(ahead.address(), 2000ms);
    ASSERT_TRUE(t);
    int64_t diff = static_cast<int64_t>(*t) - static_cast<int64_t>(local_unix_secs());
    EXPECT_GE(diff, 2);
    EXPECT_LE(diff, 3);
  }
  {
    FakeSntpServer exact44(0, 44);
    EXPECT_TRUE(sntp_query(exact44.address(), 2000ms));
    FakeSntpServer short43(0, 43);
    EXPECT_FALSE(sntp_query(short43.address(), 2000ms));
    EXPECT_EQ(short43.requests(), 1);
  }
  {
    FakeSntpServer early(0, 48, true, static_cast<uint32_t>(NTP_UNIX_DELTA - 1));
    EXPECT_FALSE(sntp_query(early.address(), 2000ms));
    FakeSntpServer epoch(0, 48, true, static_cast<uint32_t>(NTP_UNIX_DELTA));
    EXPECT_EQ(sntp_query(epoch.address(), 2000ms), std::optional<uint64_t>(0));
  }
  // An answer from another address than the server's is not the server's answer.
  FakeSntpServer elsewhere(0, 48, true, std::nullopt, /*other_port=*/true);
  EXPECT_FALSE(sntp_query(elsewhere.address(), 200ms));
  EXPECT_EQ(elsewhere.requests(), 1);
  // No port, a port that is no number, a silent server.
  EXPECT_FALSE(sntp_query("127.0.0.1", 100ms));
  EXPECT_FALSE(sntp_query("127.0.0.1:x", 100ms));
  FakeSntpServer silent(0, 48, false);
  EXPECT_FALSE(sntp_query(silent.address(), 100ms));
  EXPECT_EQ(silent.requests(), 1);
}

TEST(PairNtp, OffsetFromTheFirstServerThatAnswers) {
  FakeSntpServer ahead(3), behind(-5), silent(0, 48, false);
  const uint64_t frozen = local_unix_secs();
  auto sources = [&](std::optional<std::string> setting, std::vector<std::string> defaults) {
    NtpSources s;
    s.server_setting = std::move(setting);
    s.default_servers = std::move(defaults);
    s.query_timeout = 2000ms;
    s.local_now = [frozen] { return frozen; };
    return s;
  };
  // The fake reads the system clock a moment after `frozen`: allow one second.
  auto near = [](std::optional<int64_t> got, int64_t want) {
    return got && (*got == want || *got == want + 1);
  };
  EXPECT_TRUE(near(ntp_offset(sources(ahead.address(), {})), 3));
  EXPECT_TRUE(near(ntp_offset(sources(behind.address(), {})), -5));
  // Unset: the defaults in order; a silent first server gives way to the second.
  NtpSources two = sources(std::nullopt, {silent.address(), behind.address()});
  two.query_timeout = 100ms;
  EXPECT_TRUE(near(ntp_offset(two), -5));
  EXPECT_EQ(silent.requests(), 1);
  // "off": nothing is asked.
  EXPECT_EQ(ntp_offset(sources(std::string("off"), {ahead.address()})), std::nullopt);
  EXPECT_EQ(ahead.requests(), 1);
  // A system clock before 1970 counts as 0: the offset is the server's time.
  NtpSources early = sources(ahead.address(), {});
  early.local_now = [] { return uint64_t{0}; };
  auto off = ntp_offset(early);
  ASSERT_TRUE(off);
  EXPECT_GE(*off, static_cast<int64_t>(frozen) + 3);
  // No server answers.
  NtpSources none = sources(std::nullopt, {silent.address()});
  none.query_timeout = 50ms;
  EXPECT_EQ(ntp_offset(none), std::nullopt);
}

TEST(PairNtp, OffsetCacheRecomputesAfter900Seconds) {
  std::chrono::steady_clock::time_point now{};
  int computations = 0;
  std::optional<int64_t> next = 3;
  OffsetCache cache([&] { return now; },
                    [&] {
                      ++computations;
                      return next;
                    });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cache.offset(), 3);
  now += 899s;
  next = -5;
  EXPECT_EQ(cache.offset(), 3);
  EXPECT_EQ(computations, 1);
  now += 1s;  // 900 s after the computation began: stale
  EXPECT_EQ(cache.offset(), -5);
  EXPECT_EQ(computations, 2);
  // A failed computation replaces the correction with 0 and also holds for 900 s.
  now += 900s;
  next = std::nullopt;
  EXPECT_EQ(cache.offset(), 0);
  next = 7;
  now += 10s;
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(computations, 3);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "NTP_TOTP_OFFSET: ceremony clock corrected by 3s (system clock skewed; OS clock "
            "untouched)\n"
            "NTP_TOTP_OFFSET: ceremony clock corrected by -5s (system clock skewed; OS clock "
            "untouched)\n");
}

TEST(PairNtp, OffsetIsAppliedWithClamping) {
  EXPECT_EQ(apply_offset(100, 3), 103u);
  EXPECT_EQ(apply_offset(100, -5), 95u);
  EXPECT_EQ(apply_offset(3, -5), 0u);
  EXPECT_EQ(apply_offset(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(apply_offset(0, INT64_MIN), 0u);
  EXPECT_EQ(apply_offset(UINT64_MAX, INT64_MIN), UINT64_MAX - (uint64_t{1} << 63));
}

// The process-wide clock with the correction off: no offset, no note, the system time.
TEST(PairNtp, CeremonyNowWithCorrectionOff) {
  kiv::testing::ScopedEnv ntp("KIV_NTP_SERVER", "off");
  ::testing::internal::CaptureStderr();
  uint64_t before = local_unix_secs();
  auto [t, offset] = ceremony_now();
  EXPECT_EQ(offset, 0);
  EXPECT_GE(t, before);
  EXPECT_LE(t, local_unix_secs());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kiv::net
