/*
 * Reads the settings from an environment lookup and builds a host from them, with the endpoint key
 * loaded first because the mesh callbacks need its public id.
 */
#include "kiv-daemon/network/host_setup.h"

#include "base/text.h"
#include "kiv-daemon/network/endpoint_key.h"
#include "kiv-daemon/network/store_mesh.h"

namespace kiv::daemon {

tl::expected<std::optional<HostSettings>, std::string> host_settings_from_env(
    const store::EnvLookup& env) {
  std::optional<std::string> bind = env("KIV_NET_BIND");
  // No address is a success with an empty value, which callers must tell apart from an error.
  if (!bind) return std::optional<HostSettings>();
  auto addr = quic::SocketAddress::parse(*bind);
  if (!addr) return tl::unexpected(addr.error());
  HostSettings s;
  s.bind = *addr;
  if (auto raw = env("KIV_NET_OP_BOUND_MS")) {
    if (std::optional<uint64_t> ms = parse_u64(*raw)) s.op_bound = std::chrono::milliseconds(*ms);
  }
  // Only the exact text "off" disables the hook; "OFF" or an empty value leaves it on.
  if (auto raw = env("KIV_NET_MEMBERSHIP")) s.membership = *raw != "off";
  return std::optional<HostSettings>(s);
}

tl::expected<std::shared_ptr<NetHost>, std::string> start_host(const HostSettings& settings) {
  auto key = load_endpoint_key(endpoint_key_path());
  if (!key) return tl::unexpected(net::EndpointError::bind(key.error()).to_string());
  NetHostConfig config;
  config.bind = settings.bind;
  config.op_bound = settings.op_bound;
  // Without this step a dial has no hook to call, skips the seed proof and registers its peer with
  // an empty verified set.
  if (settings.membership) {
    // The id is taken here because create below moves the key away.
    StoreBackedMesh backed = store_backed_mesh(key->public_id().to_hex());
    config.membership = std::move(backed.membership);
    config.mesh = std::move(backed.mesh);
  }
  auto host = NetHost::create(std::move(*key), std::move(config));
  if (!host) return tl::unexpected(host.error().to_string());
  return std::move(*host);
}

}  // namespace kiv::daemon
