// The network host's endpoint key, kept in the data directory so that the node id, by which
// rosters and peers know this machine, survives restarts.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "platform/quic/endpoint_id.h"

namespace kiv::daemon {

// <data>/identity/endpoint-key: the key's 32 secret bytes, 0600 in a 0700 directory.
std::filesystem::path endpoint_key_path();

// The key in `path`, made from the OS random source when the file is missing. Brokers that start
// at once end with the same key: the file is created exclusively and read back.
tl::expected<platform::quic::EndpointSecret, std::string> load_endpoint_key(
    const std::filesystem::path& path);

}  // namespace kiv::daemon
