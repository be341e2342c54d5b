/*
 * Works out how far the system clock is off and applies that to the time a pairing uses.
 * ceremony_now() reads the system clock and asks the process-wide OffsetCache for the correction;
 * when the held value has expired, the cache runs ntp_offset(), which queries servers in turn over
 * UDP until one gives a usable reply. A caller can therefore block for the length of several
 * queries, while others wait on the cache's lock.
 */
#include "kiv-net/net/pairing/ntp.h"

#include <algorithm>
#include <limits>

#include "base/diag.h"
#include "base/strcat.h"
#include "base/text.h"
#include "kiv-proto/crypto.h"
#include "kiv-store/perch.h"
#include "platform/udp.h"

namespace kiv::net {

std::vector<std::string> default_ntp_servers() {
  return {"time.cloudflare.com:123", "pool.ntp.org:123"};
}

// For example, 95 gives step 3 with 5 seconds of it elapsed.
std::pair<uint64_t, uint64_t> totp_step(uint64_t t) {
  return {t / TOTP_STEP_SECS, t % TOTP_STEP_SECS};
}

uint64_t local_unix_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// The top bit picks the era. 2208988860 has it set and becomes 60; 1 does not, and becomes 1 +
// 4294967296 - 2208988800 = 2085978497. Values from 2^31 up to just below the delta fall before
// 1970, and subtracting would wrap, so they are refused.
std::optional<uint64_t> ntp_secs_to_unix(uint32_t t) {
  constexpr uint64_t era_split = uint64_t{1} << 31;
  if (t == 0) return std::nullopt;
  if (t >= era_split) {
    if (t < NTP_UNIX_DELTA) return std::nullopt;
    return uint64_t{t} - NTP_UNIX_DELTA;
  }
  return uint64_t{t} + (uint64_t{1} << 32) - NTP_UNIX_DELTA;
}

std::optional<uint64_t> sntp_reply_secs(std::span<const uint8_t> reply,
                                        std::span<const uint8_t, 8> request_transmit) {
  // Must come first: the checks below index the header up to byte 43.
  if (reply.size() < 48) return std::nullopt;
  // A first byte of 0x24 splits into leap 0, version 4 and mode 4; the version is not checked.
  const uint8_t leap = reply[0] >> 6, mode = reply[0] & 0x07, stratum = reply[1];
  if (leap == 3 || mode != 4 || stratum < 1 || stratum > 15) return std::nullopt;
  if (!std::equal(request_transmit.begin(), request_transmit.end(), reply.begin() + 24))
    return std::nullopt;
  // Whole seconds of the transmit timestamp; its fraction in bytes 44 to 47 is dropped.
  uint32_t t = (uint32_t{reply[40]} << 24) | (uint32_t{reply[41]} << 16) |
               (uint32_t{reply[42]} << 8) | uint32_t{reply[43]};
  return ntp_secs_to_unix(t);
}

std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds limit) {
  auto sock = platform::UdpSocket::bind_v4({0, 0, 0, 0}, 0);
  if (!sock) return std::nullopt;
  if (!sock->set_timeouts(limit)) return std::nullopt;
  // Leap indicator 0, version 4, mode 3 (client); random transmit timestamp, the rest zero. The
  // server echoes the transmit timestamp as its reply's originate timestamp: a datagram without
  // it is no answer to this request.
  std::array<uint8_t, 48> request{};
  request[0] = 0x23;
  std::span<uint8_t, 8> transmit(request.data() + 40, 8);
  proto::random_bytes(transmit);
  // Connected: a datagram from any other address than the server's is not taken as its answer.
  if (!sock->connect_host(server) || !sock->send(request)) return std::nullopt;
  // Starts after resolving and sending, so the time those take is not counted in it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed for each datagram: with a limit of 1500 ms, a useless one after 400 ms leaves
    // 1100 ms. Rounding up keeps a remainder under a millisecond from becoming 0 and ending the
    // wait early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !sock->set_timeouts(left)) return std::nullopt;
    std::array<uint8_t, 48> reply{};
    auto n = sock->recv(reply);
    if (!n) return std::nullopt;  // the deadline passed, or the server is unreachable
    if (auto t = sntp_reply_secs(std::span<const uint8_t>(reply.data(), *n), transmit)) return t;
  }
}

std::vector<std::string> ntp_servers(const std::optional<std::string>& setting,
                                     const std::vector<std::string>& default_servers) {
  if (!setting || !is_valid_utf8(*setting)) return default_servers;
  if (*setting == "off") return {};
  return {*setting};
}

std::optional<int64_t> ntp_offset(const NtpSources& sources) {
  const std::vector<std::string> servers =
      ntp_servers(sources.server_setting, sources.default_servers);
  if (servers.empty()) return 0;  // switched off: no correction, which is not a failure
  for (const std::string& server : servers) {
    std::optional<uint64_t> s = sources.query(server, sources.query_timeout);
    if (!s) continue;
    // Read after the query, so that the time spent waiting for the server does not count as clock
    // error. Server 1000 against local 1030 gives -30.
    uint64_t local = sources.local_now();
    return static_cast<int64_t>(*s - local);  // two's complement: the signed difference
  }
  return std::nullopt;
}

std::optional<int64_t> ntp_offset() {
  NtpSources sources;
  sources.server_setting = store::process_env("KIV_NTP_SERVER");
  return ntp_offset(sources);
}

int64_t OffsetCache::offset() {
  // Not a recursive lock, so the compute function must never call offset() on the same cache.
  std::lock_guard lk(mu_);
  auto now = mono_now_();
  if (computed_at_ && now - *computed_at_ < hold_) return offset_;
  // Set before computing, so a slow query uses up part of its own hold time. After a success at 0
  // s and a failure at 900 s, the old offset stays in use and the next attempt is due at 930 s.
  computed_at_ = now;
  std::optional<int64_t> computed = compute_();
  if (!computed) {
    hold_ = OFFSET_RETRY_SECS;
    return offset_;
  }
  hold_ = OFFSET_CACHE_SECS;
  offset_ = *computed;
  if (offset_ != 0)
    diag_line(str_cat("NTP_TOTP_OFFSET: ceremony clock corrected by ", offset_,
                      "s (system clock skewed; OS clock untouched)"));
  return offset_;
}

int64_t ceremony_offset() {
  // The lambda selects the overload without arguments, which reads the environment anew, so a
  // changed setting takes effect at the next computation.
  static OffsetCache cache([] { return std::chrono::steady_clock::now(); },
                           [] { return ntp_offset(); });
  return cache.offset();
}

// Offset -5 gives down = 4 + 1 = 5, so a local time of 3 clamps to 0 instead of wrapping to a huge
// value.
uint64_t apply_offset(uint64_t local, int64_t offset) {
  if (offset >= 0) {
    uint64_t up = static_cast<uint64_t>(offset);
    return local > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max()
                                                             : local + up;
  }
  // -(offset) without overflow for INT64_MIN.
  uint64_t down = static_cast<uint64_t>(-(offset + 1)) + 1;
  return local < down ? 0 : local - down;
}

std::pair<uint64_t, int64_t> ceremony_now() {
  uint64_t local = local_unix_secs();
  int64_t offset = ceremony_offset();
  return {apply_offset(local, offset), offset};
}

}  // namespace kiv::net
