// The ceremony clock: SNTP against a fake time server on loopback, the server choice, the offset
// cache on an injected monotonic clock, and the time steps. Nothing here reaches the network.
#include "kiv-net/net/pairing/ntp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "testing/temp_dir.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// How one datagram of a fake server's answer is formed. Every kind but Good carries a time 1000 s
// away from the real one, so a datagram that is wrongly taken shows in the result.
enum class Datagram {
  Good,             // mode 4, stratum 2, the request's transmit timestamp echoed
  ForgedOriginate,  // an originate timestamp that is not the request's
  KissOfDeath,      // stratum 0
  Stratum16,
  EchoedRequest,    // mode 3: the request sent back
  NotSynchronised,  // leap indicator 3
  ZeroSeconds,      // transmit seconds 0
  Short47,          // 47 bytes
  Header44,         // 44 bytes: seconds present, the rest of the header missing
};

// A time server on 127.0.0.1 that answers every proper client request with `datagrams`, in
// order, each `pause` after the one before. Good datagrams carry the system time plus `skew`, or
// `fixed_secs` when given. With `other_port`, the answer leaves from another socket than the one
// the request reached.
struct FakeSntpOptions {
  std::vector<Datagram> datagrams = {Datagram::Good};
  int64_t skew = 0;
  std::optional<uint32_t> fixed_secs;
  bool other_port = false;
  std::chrono::milliseconds pause{0};

  static FakeSntpOptions sending(std::vector<Datagram> d, std::chrono::milliseconds pause = {}) {
    FakeSntpOptions o;
    o.datagrams = std::move(d);
    o.pause = pause;
    return o;
  }
  static FakeSntpOptions ahead_by(int64_t skew) {
    FakeSntpOptions o;
    o.skew = skew;
    return o;
  }
  static FakeSntpOptions at(uint32_t ntp_secs) {
    FakeSntpOptions o;
    o.fixed_secs = ntp_secs;
    return o;
  }
};

class FakeSntpServer {
 public:
  explicit FakeSntpServer(FakeSntpOptions options) : o_(std::move(options)) {
    auto s = platform::UdpSocket::bind_v4({127, 0, 0, 1}, 0);
    if (!s || !s->set_timeouts(50ms)) throw std::runtime_error("udp bind");
    port_ = *s->local_port();
    if (o_.other_port) {
      auto o = platform::UdpSocket::bind_v4({127, 0, 0, 1}, 0);
      if (!o) throw std::runtime_error("udp bind");
      other_.emplace(std::move(*o));
    }
    thread_ = std::thread([this, sock = std::move(*s)]() mutable { serve(sock); });
  }
  explicit FakeSntpServer(int64_t skew) : FakeSntpServer(FakeSntpOptions::ahead_by(skew)) {}
  ~FakeSntpServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  static void put_secs(std::vector<uint8_t>& reply, uint64_t t) {
    reply[40] = static_cast<uint8_t>(t >> 24);
    reply[41] = static_cast<uint8_t>(t >> 16);
    reply[42] = static_cast<uint8_t>(t >> 8);
    reply[43] = static_cast<uint8_t>(t);
  }

  std::vector<uint8_t> datagram(Datagram kind, std::span<const uint8_t> request) const {
    std::vector<uint8_t> reply(48, 0);
    reply[0] = 0x24;  // leap indicator 0, version 4, mode 4 (server)
    reply[1] = 2;     // stratum
    std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
    const uint64_t now = static_cast<uint64_t>(static_cast<int64_t>(local_unix_secs()) + o_.skew);
    put_secs(reply, kind == Datagram::Good && o_.fixed_secs
                        ? *o_.fixed_secs
                        : now + NTP_UNIX_DELTA + (kind == Datagram::Good ? 0 : 1000));
    switch (kind) {
      case Datagram::Good:
        break;
      case Datagram::ForgedOriginate:
        reply[24] ^= 1;
        break;
      case Datagram::KissOfDeath:
        reply[1] = 0;
        break;
      case Datagram::Stratum16:
        reply[1] = 16;
        break;
      case Datagram::EchoedRequest:
        reply[0] = 0x23;
        break;
      case Datagram::NotSynchronised:
        reply[0] = 0xe4;
        break;
      case Datagram::ZeroSeconds:
        put_secs(reply, 0);
        break;
      case Datagram::Short47:
        reply.resize(47);
        break;
      case Datagram::Header44:
        reply.resize(44);
        break;
    }
    return reply;
  }

  void serve(platform::UdpSocket& sock) {
    while (!stop_) {
      std::array<uint8_t, 64> buf{};
      platform::UdpPeer from;
      auto n = sock.recv_from(buf, from);
      if (!n) continue;
      ++requests_;
      if (*n != 48 || buf[0] != 0x23) continue;  // only a proper client request is answered
      for (size_t i = 0; i < o_.datagrams.size() && !stop_; ++i) {
        // Pacing of the answer (how fast datagrams trickle in), not a wait for a condition.
        if (i > 0 && o_.pause.count() > 0) std::this_thread::sleep_for(o_.pause);
        (void)(other_ ? *other_ : sock).send_to(from, datagram(o_.datagrams[i], buf));
      }
    }
  }

  FakeSntpOptions o_;
  uint16_t port_ = 0;
  std::optional<platform::UdpSocket> other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Seconds between a query's answer and the system clock.
std::optional<int64_t> skew_of(std::optional<uint64_t> t) {
  if (!t) return std::nullopt;
  return static_cast<int64_t>(*t) - static_cast<int64_t>(local_unix_secs());
}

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

// NTP seconds of both eras. 2036-02-07 06:28:16 UTC, where the count wraps, is Unix
// 2085978496 = 2^32 - NTP_UNIX_DELTA.
TEST(PairNtp, NtpSecondsOfBothEras) {
  struct Case {
    uint32_t ntp;
    std::optional<uint64_t> unix_secs;
  };
  const Case cases[] = {
      {0, std::nullopt},           // no time at all
      {1, 2085978497},             // era 1: a second after the wrap
      {0x7fffffff, 4233462143},    // the last second read as era 1
      {0x80000000, std::nullopt},  // era 0, 1968: before 1970
      {2208988799, std::nullopt},  // 1969-12-31 23:59:59
      {2208988800, 0},             // 1970-01-01
      {3976214400, 1767225600},    // 2026-01-01
      {0xffffffff, 2085978495},    // the last second of era 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(ntp_secs_to_unix(c.ntp), c.unix_secs) << c.ntp;
}

// Which datagrams are an answer to the request: a full header that echoes the request's
// transmit timestamp, from a synchronised server (mode 4, stratum 1 to 15, leap indicator not 3)
// with a time in it.
TEST(PairNtp, WhichRepliesAreAnswers) {
  const std::array<uint8_t, 8> transmit = {9, 8, 7, 6, 5, 4, 3, 2};
  auto reply = [&](size_t len = 48) {
    std::vector<uint8_t> r(std::max<size_t>(len, 48), 0);
    r[0] = 0x24;
    r[1] = 1;
    std::copy(transmit.begin(), transmit.end(), r.begin() + 24);
    r[40] = 0xed;  // 3976214400: 2026-01-01
    r[41] = 0x00;
    r[42] = 0x37;
    r[43] = 0x80;
    r.resize(len);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool taken;
  };
  auto with = [&](size_t at, uint8_t v, size_t len = 48) {
    auto r = reply(len);
    r[at] = v;
    return r;
  };
  const Case cases[] = {
      {"a proper reply", reply(), true},
      {"longer than a header", reply(60), true},
      {"version 3", with(0, 0x1c), true},
      {"leap indicator 2", with(0, 0xa4), true},
      {"stratum 15", with(1, 15), true},
      {"44 bytes (the seconds, not the whole header)", reply(44), false},
      {"47 bytes", reply(47), false},
      {"another originate timestamp", with(31, 3), false},
      {"mode 3 (a request sent back)", with(0, 0x23), false},
      {"mode 5 (broadcast)", with(0, 0x25), false},
      {"leap indicator 3 (not synchronised)", with(0, 0xe4), false},
      {"stratum 0 (kiss-o'-death)", with(1, 0), false},
      {"stratum 16 (unsynchronised)", with(1, 16), false},
  };
  for (const Case& c : cases) {
    auto t = sntp_reply_secs(c.datagram, transmit);
    EXPECT_EQ(t.has_value(), c.taken) << c.what;
    if (c.taken) {
      EXPECT_EQ(t, std::optional<uint64_t>(1767225600)) << c.what;
    }
  }
  auto zero = reply();
  std::fill(zero.begin() + 40, zero.begin() + 44, 0);
  EXPECT_EQ(sntp_reply_secs(zero, transmit), std::nullopt);
}

TEST(PairNtp, QueryAFakeServer) {
  {
    FakeSntpServer ahead(3);
    auto diff = skew_of(sntp_query(ahead.address(), 2000ms));
    ASSERT_TRUE(diff);
    EXPECT_GE(*diff, 2);
    EXPECT_LE(*diff, 3);
  }
  {
    // A reply of 44 bytes held the seconds but not the rest of the header checked now: it is no
    // answer any more, like one of 43.
    FakeSntpServer header44(FakeSntpOptions::sending({Datagram::Header44}));
    EXPECT_FALSE(sntp_query(header44.address(), 200ms));
    EXPECT_EQ(header44.requests(), 1);
  }
  {
    FakeSntpServer early(FakeSntpOptions::at(static_cast<uint32_t>(NTP_UNIX_DELTA - 1)));
    EXPECT_FALSE(sntp_query(early.address(), 200ms));
    FakeSntpServer epoch(FakeSntpOptions::at(static_cast<uint32_t>(NTP_UNIX_DELTA)));
    EXPECT_EQ(sntp_query(epoch.address(), 2000ms), std::optional<uint64_t>(0));
    // After the 2036 wrap: seconds 1 are of the next era.
    FakeSntpServer era1(FakeSntpOptions::at(1));
    EXPECT_EQ(sntp_query(era1.address(), 2000ms), std::optional<uint64_t>(2085978497));
  }
  // An answer from another address than the server's is not the server's answer.
  FakeSntpOptions other_port;
  other_port.other_port = true;
  FakeSntpServer elsewhere(other_port);
  EXPECT_FALSE(sntp_query(elsewhere.address(), 200ms));
  EXPECT_EQ(elsewhere.requests(), 1);
  // No port, a port that is no number, a silent server.
  EXPECT_FALSE(sntp_query("127.0.0.1", 100ms));
  EXPECT_FALSE(sntp_query("127.0.0.1:x", 100ms));
  FakeSntpServer silent(FakeSntpOptions::sending({}));
  EXPECT_FALSE(sntp_query(silent.address(), 100ms));
  EXPECT_EQ(silent.requests(), 1);
}

// Datagrams that are no answer are skipped and the query goes on receiving: the real answer that
// follows a forged one, a kiss-o'-death and an echoed request is the one taken.
TEST(PairNtp, QuerySkipsWhatIsNoAnswer) {
  const std::vector<Datagram> bad = {Datagram::ForgedOriginate, Datagram::KissOfDeath,
                                     Datagram::EchoedRequest,   Datagram::Stratum16,
                                     Datagram::NotSynchronised, Datagram::ZeroSeconds,
                                     Datagram::Short47,         Datagram::Header44};
  std::vector<Datagram> then_good = bad;
  then_good.push_back(Datagram::Good);
  FakeSntpOptions o = FakeSntpOptions::sending(then_good);
  o.skew = 3;
  FakeSntpServer server(o);
  auto diff = skew_of(sntp_query(server.address(), 2000ms));
  ASSERT_TRUE(diff);
  EXPECT_GE(*diff, 2);
  EXPECT_LE(*diff, 3);
  // Only such datagrams: no answer.
  FakeSntpServer only_bad(FakeSntpOptions::sending(bad));
  EXPECT_FALSE(sntp_query(only_bad.address(), 200ms));
}

// The limit runs from the send, whatever arrives: datagrams that are no answer, trickling in
// faster than the limit, do not keep the query waiting for the real answer that comes after them.
TEST(PairNtp, QueryLimitIsOneDeadlineFromTheSend) {
  // The real answer comes about 2 s after the request, well after the 500 ms limit; with a limit
  // counted afresh for each datagram it would be taken.
  std::vector<Datagram> kisses_then_good(20, Datagram::KissOfDeath);
  kisses_then_good.push_back(Datagram::Good);
  FakeSntpServer late(FakeSntpOptions::sending(kisses_then_good, 100ms));
  EXPECT_FALSE(sntp_query(late.address(), 500ms));
}

TEST(PairNtp, OffsetFromTheFirstServerThatAnswers) {
  FakeSntpServer ahead(3), behind(-5), silent(FakeSntpOptions::sending({}));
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
  // "off": nothing is asked, and the offset is 0 (switched off is not a failure).
  EXPECT_EQ(ntp_offset(sources(std::string("off"), {ahead.address()})), std::optional<int64_t>(0));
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
  // Switched off: 0 is a computed offset and holds for 900 s like any other.
  now += 900s;
  next = 0;
  EXPECT_EQ(cache.offset(), 0);
  next = 7;
  now += 899s;
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(computations, 3);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "NTP_TOTP_OFFSET: ceremony clock corrected by 3s (system clock skewed; OS clock "
            "untouched)\n"
            "NTP_TOTP_OFFSET: ceremony clock corrected by -5s (system clock skewed; OS clock "
            "untouched)\n");
}

// A computation in which no server answered keeps the correction held before, and the next one
// comes 30 s later instead of 900 s; the success that follows holds for 900 s again.
TEST(PairNtp, FailedComputationKeepsTheLastGoodOffsetAndRetriesAfter30Seconds) {
  std::chrono::steady_clock::time_point now{};
  int computations = 0;
  std::optional<int64_t> next = std::nullopt;
  OffsetCache cache([&] { return now; },
                    [&] {
                      ++computations;
                      return next;
                    });
  ::testing::internal::CaptureStderr();
  // Failing from the start: offset 0, tried again after 30 s.
  EXPECT_EQ(cache.offset(), 0);
  now += 29s;
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(computations, 1);
  now += 1s;
  next = 4;
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_EQ(computations, 2);
  // A good offset, then a lost answer: the offset stays.
  now += 900s;
  next = std::nullopt;
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_EQ(computations, 3);
  now += 29s;
  EXPECT_EQ(cache.offset(), 4);
  EXPECT_EQ(computations, 3);
  now += 1s;
  EXPECT_EQ(cache.offset(), 4);  // failed again: still the good one
  EXPECT_EQ(computations, 4);
  now += 30s;
  next = 6;
  EXPECT_EQ(cache.offset(), 6);
  EXPECT_EQ(computations, 5);
  now += 899s;
  next = std::nullopt;
  EXPECT_EQ(cache.offset(), 6);
  EXPECT_EQ(computations, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 4s (system clock skewed; OS clock "
            "untouched)\n"
            "NTP_TOTP_OFFSET: ceremony clock corrected by 6s (system clock skewed; OS clock "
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
