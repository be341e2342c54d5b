// The ceremony clock: the system time corrected by the offset an SNTP server reports, kept for
// the whole process and recomputed at most once per 15 minutes. The system clock is never
// changed. The pairing works in 30-second time steps of this clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::net {

inline constexpr uint64_t TOTP_STEP_SECS = 30;
inline constexpr std::chrono::milliseconds NTP_QUERY_TIMEOUT{1500};
inline constexpr uint64_t NTP_UNIX_DELTA = 2208988800ULL;
inline constexpr std::chrono::seconds OFFSET_CACHE_SECS{900};
// After a computation in which no server answered, the next one is tried this soon.
inline constexpr std::chrono::seconds OFFSET_RETRY_SECS{30};

// The time servers asked, in this order, when KIV_NTP_SERVER is unset: the default of the one
// setting that names them.
std::vector<std::string> default_ntp_servers();

// (t / 30, t mod 30).
std::pair<uint64_t, uint64_t> totp_step(uint64_t unix_secs);

// Whole seconds of the system clock since 1970; 0 before 1970.
uint64_t local_unix_secs();

// NTP seconds (since 1900, modulo 2^32) as Unix seconds: values from 2^31 up are of the era that
// began in 1900, values below it of the next one (from 2036-02-07 on). None for 0, and for a time
// before 1970.
std::optional<uint64_t> ntp_secs_to_unix(uint32_t ntp_secs);

// The server's time in Unix seconds from a reply to the request whose transmit timestamp was
// `request_transmit`, or none when the datagram is no usable answer to it: shorter than a full
// header (48 bytes), an originate timestamp other than the request's transmit timestamp, another
// mode than 4 (server), leap indicator 3 (not synchronised), a stratum outside 1 to 15 (0 is a
// kiss-o'-death), or transmit seconds of 0 or outside ntp_secs_to_unix's range.
std::optional<uint64_t> sntp_reply_secs(std::span<const uint8_t> reply,
                                        std::span<const uint8_t, 8> request_transmit);

// Asks one server ("host:port") for the time: its transmit seconds in Unix time, or none on any
// failure (socket, resolution, send, no usable reply from the server's own address within
// `limit` of the send). Datagrams that are no usable reply are skipped; the limit is one deadline
// for the whole query, so a stream of them cannot stretch it.
std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds limit);

// Where the offset comes from.
struct NtpSources {
  // KIV_NTP_SERVER as read: "off" switches the correction off, another value names the one server
  // to ask, none (unset or not UTF-8) asks `default_servers` in order.
  std::optional<std::string> server_setting;
  std::vector<std::string> default_servers = default_ntp_servers();
  std::chrono::milliseconds query_timeout = NTP_QUERY_TIMEOUT;
  std::function<std::optional<uint64_t>(std::string_view, std::chrono::milliseconds)> query =
      sntp_query;
  std::function<uint64_t()> local_now = local_unix_secs;
};

// The servers to ask for a setting of KIV_NTP_SERVER (see NtpSources).
std::vector<std::string> ntp_servers(const std::optional<std::string>& setting,
                                     const std::vector<std::string>& default_servers);

// Server time minus system time from the first server that answers; 0 when the correction is off
// (no server is asked); none when no server answers.
std::optional<int64_t> ntp_offset(const NtpSources& sources);
// The same from the process environment (KIV_NTP_SERVER read now) and the default servers.
std::optional<int64_t> ntp_offset();

// The offset cache: computed on first use and again once OFFSET_CACHE_SECS have passed since the
// last computation began. A computation in which no server answered keeps the offset held before
// (0 at first) and is tried again OFFSET_RETRY_SECS after it began: one lost datagram must not
// undo a good correction for a quarter of an hour. The lock is held while a computation queries,
// so concurrent callers get its result. Writes the NTP_TOTP_OFFSET line when a computed offset is
// not 0.
class OffsetCache {
 public:
  using MonoNow = std::function<std::chrono::steady_clock::time_point()>;
  using Compute = std::function<std::optional<int64_t>()>;
  OffsetCache(MonoNow mono_now, Compute compute)
      : mono_now_(std::move(mono_now)), compute_(std::move(compute)) {}

  int64_t offset();

 private:
  MonoNow mono_now_;
  Compute compute_;
  std::mutex mu_;
  int64_t offset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> computed_at_;
  std::chrono::seconds hold_ = OFFSET_CACHE_SECS;  // how long the last computation holds
};

// The process-wide cache over the real clocks and ntp_offset().
int64_t ceremony_offset();

// local + offset, clamped to 0 .. 2^64 - 1.
uint64_t apply_offset(uint64_t local, int64_t offset);

// (corrected Unix seconds, offset): the system time read first, then the offset.
std::pair<uint64_t, int64_t> ceremony_now();

}  // namespace kiv::net
