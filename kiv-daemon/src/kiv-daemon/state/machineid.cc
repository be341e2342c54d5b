#include "kiv-daemon/state/machineid.h"

#include "base/text.h"
#include "kiv-proto/crypto.h"
#include "kiv-proto/identity.h"
#include "kiv-store/atomic.h"
#include "kiv-store/perch.h"
#include "platform/file.h"
#include "platform/host.h"

namespace kiv::daemon {

namespace {
// Marks the hash as a machine id; the same in every build that should agree on machine ids.
constexpr std::string_view kPrefix = "kiv-machine-id:";
static_assert(kPrefix.size() == 15);

std::optional<std::string> non_blank(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
}  // namespace

std::optional<std::string> machine_id() {
  return machine_id_with(registry_machine_guid());
}

std::optional<std::string> machine_id_with(std::optional<std::string> os_guid) {
  std::optional<std::string> raw = os_guid ? non_blank(*os_guid) : std::nullopt;
  if (!raw) raw = file_machine_id();
  if (!raw) return std::nullopt;
  return fingerprint_machine_id(*raw);
}

std::optional<std::string> registry_machine_guid() {
  auto value = platform::machine_guid();
  if (!value) return std::nullopt;
  return non_blank(*value);
}

std::optional<std::string> file_machine_id() {
  const std::filesystem::path path = store::identity_dir() / "machine-id";
  auto text = platform::read_file(path);
  if (text && is_valid_utf8(*text)) {
    if (auto id = non_blank(*text)) return id;
  } else if (!text && !platform::is_missing_file_error(text.error())) {
    // The file is there but cannot be read now: replacing it would change the machine id.
    return std::nullopt;
  }
  std::string id = proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
  // A directory that cannot be made shows as a failed write.
  if (!store::write_secret_file(path, id)) return std::nullopt;
  return id;
}

std::string fingerprint_machine_id(std::string_view raw) {
  std::string bytes(kPrefix);
  bytes.append(trim_white_space(raw));
  return proto::sha256_hex(bytes);
}

}  // namespace kiv::daemon
