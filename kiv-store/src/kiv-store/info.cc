/*
 * Maps the status record to and from JSON through the descriptors in kiv::rec, and changes it on
 * disk as a whole. A setter such as set_viewer_count hands a small lambda to update_info, which
 * takes the lock, reads with read_info, applies the lambda and stores the result with write_info.
 * Since write_info swaps the file in one step, plain readers go without the lock. A caller that
 * wants to change a record needs update_info: a bare read_info followed by write_info could
 * overwrite another process's change.
 */
#include "kiv-store/info.h"

#include "base/text.h"
#include "kiv-store/atomic.h"
#include "kiv-store/state_file.h"

namespace kiv::rec {
template <>
struct UntaggedDesc<store::PidValue> {
  static constexpr std::string_view name = "PidValue";
};
template <>
struct RecordDesc<store::PsycheHostError> {
  using R = store::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr auto members =
      std::make_tuple(req("reason", &R::reason), req("ts", &R::ts), req("attempts", &R::attempts));
};
template <>
struct RecordDesc<store::InfoJson> {
  using R = store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr auto members = std::make_tuple(
      req("id", &R::id), req("started", &R::started), req("pid", &R::pid),
      req("session_id", &R::session_id), req("state", &R::state),
      store::opt_member("parent_pid", &R::parent_pid), store::opt_member("cwd", &R::cwd),
      store::opt_member("status", &R::status),
      store::opt_member("last_active_ms", &R::last_active_ms),
      store::opt_member("driven_by", &R::driven_by),
      store::opt_member("viewer_count", &R::viewer_count),
      store::opt_member("rest_state", &R::rest_state),
      store::opt_member("dormant_since_ms", &R::dormant_since_ms),
      store::opt_member("auto_suspend_after_ms", &R::auto_suspend_after_ms),
      store::opt_member("resources", &R::resources),
      store::opt_member("home_subnet", &R::home_subnet), store::opt_member("adapter", &R::adapter),
      store::opt_member("psyche_host_error", &R::psyche_host_error),
      store::opt_member("controllable", &R::controllable),
      store::opt_member("input_backpressure", &R::input_backpressure));
};
}  // namespace kiv::rec

namespace kiv::store {

namespace {
constexpr std::string_view kInfoFile = "info.json";
// The lock has its own file because write_atomic renames a new file over info.json: a lock held on
// the replaced file would not keep out a process that opens the new one.
constexpr std::string_view kLockFile = ".info.lock";
}  // namespace

tl::expected<std::string, std::string> encode_info(const InfoJson& info) {
  return json::dump_exact(rec::encode(info));
}

tl::expected<InfoJson, std::string> decode_info(std::string_view text) {
  if (!is_valid_utf8(text)) return tl::unexpected(std::string("not UTF-8 text"));
  return rec::decode_text<InfoJson>(text);
}

std::optional<InfoJson> read_info(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kInfoFile;
  for (int attempt = 0; attempt < kInfoReadAttempts; ++attempt) {
    auto bytes = platform::read_file(path);
    // A failed read and a text that does not decode each use up one attempt. There is no pause
    // between attempts, so they bridge a brief disturbance, not a lasting one.
    if (!bytes) continue;
    if (auto info = decode_info(*bytes)) return std::move(*info);
  }
  return std::nullopt;
}

IoResult<void> write_info(const std::filesystem::path& dir, const InfoJson& info) {
  auto text = encode_info(info);
  // Encoding is finished before the disk is touched, so a record that cannot be encoded leaves the
  // present info.json in place.
  if (!text) return io_err(IoErrorKind::InvalidData, text.error());
  return write_atomic(dir / kInfoFile, *text);
}

IoResult<void> update_info(const std::filesystem::path& dir,
                           const std::function<void(InfoJson&)>& change) {
  auto lock =
      platform::File::open_write(dir / kLockFile, /*truncate=*/false, platform::Access::Shared);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // The lock comes before the read. If two updaters both read first, the second write would drop
  // the change of the first.
  if (auto r = lock_exclusive(*lock); !r) return r;
  auto info = read_info(dir);
  if (!info) return io_err(IoErrorKind::NotFound, "info.json absent or unreadable");
  change(*info);
  return write_info(dir, *info);
  // The lock ends as `lock` closes.
}

IoResult<void> set_input_backpressure(const std::filesystem::path& dir, bool on) {
  return update_info(dir, [on](InfoJson& i) {
    i.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

IoResult<void> set_driven_by(const std::filesystem::path& dir, std::optional<std::string> who) {
  // Capturing `who` by reference is enough, as update_info runs the lambda before it returns.
  return update_info(dir, [&who](InfoJson& i) { i.driven_by = who; });
}

IoResult<void> set_viewer_count(const std::filesystem::path& dir, uint32_t count) {
  return update_info(dir, [count](InfoJson& i) {
    i.viewer_count = count > 0 ? std::optional<uint32_t>(count) : std::nullopt;
  });
}

}  // namespace kiv::store
