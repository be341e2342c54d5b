// Starting a network host as a deployment does: the settings come from the environment, read
// once, and the endpoint's key from the data directory, so the node id survives restarts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "kiv-daemon/network/nethost.h"
#include "kiv-store/perch.h"

namespace kiv::daemon {

struct HostSettings {
  quic::SocketAddress bind;
  std::chrono::milliseconds op_bound{10000};
  // Off (development only): dialed peers are kept without proving a shared subnet's seed.
  bool membership = true;
};

// KIV_NET_BIND (an address such as "127.0.0.1:0" or "0.0.0.0:7311"; unset: no host),
// KIV_NET_OP_BOUND_MS (10000 when unset or not a number) and KIV_NET_MEMBERSHIP ("off" turns the
// membership hook off). An address that does not parse is an error text.
tl::expected<std::optional<HostSettings>, std::string> host_settings_from_env(
    const store::EnvLookup& env);

// Creates the host: the endpoint key from the data directory, the subnet store as membership
// source and the store-backed mesh callbacks. An error is "endpoint bind failed: {}".
tl::expected<std::shared_ptr<NetHost>, std::string> start_host(const HostSettings& settings);

}  // namespace kiv::daemon
