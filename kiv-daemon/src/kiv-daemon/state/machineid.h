// The machine id, a SHA-256 fingerprint of a stable identifier of this OS installation (the raw
// identifier itself is never passed on), taken afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::daemon {

// 64 lower-case hex characters: the fingerprint of registry_machine_guid, or, when that yields
// nothing, of file_machine_id; none when both fail.
std::optional<std::string> machine_id();
// The same with the OS identifier given (none: the file is used).
std::optional<std::string> machine_id_with(std::optional<std::string> os_guid);

// The OS's identifier of this installation, trimmed, or none when missing or blank. (Windows:
// the registry's MachineGuid; elsewhere the machine-id file of the OS, through the platform.)
std::optional<std::string> registry_machine_guid();

// The trimmed content of <data>/identity/machine-id. When that file is missing, not UTF-8 or
// blank, a new random 64-character text is made and written there (0600, in a 0700 directory);
// none when that write fails or the file exists but cannot be read.
std::optional<std::string> file_machine_id();

// sha256_hex of the fixed 15-byte prefix followed by the trimmed raw id.
std::string fingerprint_machine_id(std::string_view raw);

}  // namespace kiv::daemon
