// Dialing a peer on the mesh protocol, and a connection's close watcher.
#include "base/diag.h"
#include "kiv-daemon/network/nethost.h"
#include "kiv-daemon/network/seedproofx.h"

namespace kiv::daemon {

Task<DialResult> dial_task(DialInputs in) {
  net::ConnectResult conn = co_await net::connect_mesh(in.endpoint, std::move(in.peer));
  if (!conn) co_return io_err(IoErrorKind::Other, net::fmt_endpoint_error(conn.error()));
  SubnetSet verified;
  if (in.membership) {
    // The hook may read files: it runs on the blocking pool, and only once connected.
    auto call = [hook = in.membership] { return (*hook)(); };
    std::vector<SubnetSeed> seeds = co_await platform::run_blocking(std::move(call));
    auto own_key = proto::public_key_from_bytes(in.own_key);
    if (!own_key) fatal("the host's own key is a valid Ed25519 public key");
    std::optional<SubnetSet> proved =
        co_await seed_proof_exchange(*conn, *own_key, SeedProofRole::Dialer, std::move(seeds),
                                     std::move(in.mesh), std::move(in.own_addr));
    if (!proved) {
      // The connection is released here (its last handle closes it); nothing was registered.
      co_return io_err(IoErrorKind::Other, "seed-proof failed: peer is not a subnet member");
    }
    verified = std::move(*proved);
  }
  // The last step, with no wait after it: a dial registers its connection exactly when it
  // reports success.
  co_return NetHost::register_connection(in.shared, std::move(*conn), std::move(verified));
}

Task<void> run_close_watcher(quic::Connection conn, std::string remote_id_hex,
                             std::shared_ptr<NetShared> shared, uint64_t conn_id) {
  (void)co_await conn.closed();
  {
    MutexLock lock(shared->conns.mu);
    shared->conns.value.erase(conn_id);
  }
  // The event is written to the subscribing brain while the log is locked: a slow brain holds up
  // the blocking pool, not the runtime's I/O thread.
  auto push = [shared, conn_id, remote = std::move(remote_id_hex)]() mutable {
    MutexLock lock(shared->presence.mu);
    shared->presence.value.push("disconnected", conn_id, std::move(remote));
  };
  co_await platform::run_blocking(std::move(push));
}

}  // namespace kiv::daemon
