/*
 * Reads the machine identifier from the first usable file of a list and asks the system for the
 * host name.
 */
#include "platform/host.h"

#include <unistd.h>

#include <climits>

#include "base/text.h"
#include "platform/file.h"

namespace kiv::platform {

std::optional<std::string> machine_guid() {
  static const std::filesystem::path kFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return machine_guid_from(kFiles);
}

std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> files) {
  for (const auto& path : files) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) continue;
    std::string_view id = trim_white_space(*text);
    if (id.empty() || id == "uninitialized") continue;
    // Trimming serves only the check; the text is returned as stored.
    return std::move(*text);
  }
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld, so the zero fill ends the string even if the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace kiv::platform
