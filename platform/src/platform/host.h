// What names this machine: the identifier of its OS installation and its host name.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kiv::platform {

// The identifier of this OS installation, as stored (not trimmed), or none. POSIX: the content of
// /etc/machine-id, else of /var/lib/dbus/machine-id.
std::optional<std::string> machine_guid();

// The same from a list of files, the first usable one winning: a file that is missing, unreadable,
// not UTF-8, blank or "uninitialized" (systemd's mark of an id not yet made) is skipped.
std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> files);

// The host name, or none when the OS has none.
std::optional<std::string> host_name();

}  // namespace kiv::platform
