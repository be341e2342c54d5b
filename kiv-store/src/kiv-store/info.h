// The status record of a hosted instance, `info.json` in its instance directory. The broker keeps
// three of its members current (driven_by, viewer_count, input_backpressure); every update is a
// read-change-write of the whole record under an exclusive lock on `.info.lock` beside it, so
// updates from any threads and processes never lose one another. The record is never created
// here: whatever hosts the instance makes the first one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"
#include "platform/file_lock.h"

namespace kiv::store {

// A process id as the host wrote it: a number (u32) or a text ("42" stays a text).
struct PidValue : std::variant<uint32_t, std::string> {
  using variant::variant;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;

  bool operator==(const PsycheHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  bool operator==(const InfoJson&) const = default;
};

inline constexpr int kInfoReadAttempts = 5;

// The record of `dir`/info.json: up to kInfoReadAttempts reads one after another (a reader can
// meet the moment of a replacement); none when all fail.
std::optional<InfoJson> read_info(const std::filesystem::path& dir);
// Replaces `dir`/info.json with the record, compact.
IoResult<void> write_info(const std::filesystem::path& dir, const InfoJson& info);
// Under the lock of `dir`/.info.lock: reads the record, applies `change`, writes it back. A
// missing or unreadable record is NotFound "info.json absent or unreadable".
IoResult<void> update_info(const std::filesystem::path& dir,
                           const std::function<void(InfoJson&)>& change);

using platform::lock_exclusive;

// on: input_backpressure true; off: left out (false is never written).
IoResult<void> set_input_backpressure(const std::filesystem::path& dir, bool on);
// A text (empty included) is written; none leaves driven_by out.
IoResult<void> set_driven_by(const std::filesystem::path& dir, std::optional<std::string> who);
// Above 0 the count is written; 0 leaves viewer_count out.
IoResult<void> set_viewer_count(const std::filesystem::path& dir, uint32_t count);

// The record's text as written, and its decoding from file text.
tl::expected<std::string, std::string> encode_info(const InfoJson& info);
tl::expected<InfoJson, std::string> decode_info(std::string_view text);

}  // namespace kiv::store
