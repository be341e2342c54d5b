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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::net {

inline constexpr uint64_t TOTP_STEP_SECS = 30;
inline constexpr std::chrono::milliseconds NTP_QUERY_TIMEOUT{1500};
inline constexpr uint64_t NTP_UNIX_DELTA = 2208988800ULL;
inline constexpr std::chrono::seconds OFFSET_CACHE_SECS{900};

// The time servers asked, in this order, when KIV_NTP_SERVER is unset: the default of the one
// setting that names them.
std::vector<std::string> default_ntp_servers();

// (t / 30, t mod 30).
std::pair<uint64_t, uint64_t> totp_step(uint64_t unix_secs);

// Whole seconds of the system clock since 1970; 0 before 1970.
uint64_t local_unix_secs();

// Asks one server ("host:port") for the time: its transmit seconds in Unix time, or none on any
// failure (socket, resolution, send, no reply from the server's own address within `limit`, a
// reply under 44 bytes, seconds before 1970).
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

// Server time minus system time from the first server that answers; none when the correction is
// off or no server answers.
std::optional<int64_t> ntp_offset(const NtpSources& sources);
// The same from the process environment (KIV_NTP_SERVER read now) and the default servers.
std::optional<int64_t> ntp_offset();

// The offset cache: computed on first use and again once OFFSET_CACHE_SECS have passed since the
// last computation began; a failed computation counts (offset 0). The lock is held while a
// computation queries, so concurrent callers get its result. Writes the NTP_TOTP_OFFSET line when
// a computed offset is not 0.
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
};

// The process-wide cache over the real clocks and ntp_offset().
int64_t ceremony_offset();

// local + offset, clamped to 0 .. 2^64 - 1.
uint64_t apply_offset(uint64_t local, int64_t offset);

// (corrected Unix seconds, offset): the system time read first, then the offset.
std::pair<uint64_t, int64_t> ceremony_now();

}  // namespace kiv::net
