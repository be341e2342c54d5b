// The broker's peer network host: a QUIC endpoint named by an Ed25519 key, an async runtime of its
// own, the tables of dialed peer connections and their streams, the presence log, and the maps of
// which connection or stream a journaled operation produced.
//
// Every entry point is synchronous and may be called from any plain thread (the broker's
// connection threads): look-ups answer at once under plain mutexes; dialing, opening a stream and
// sending block the caller on the runtime under the host's time bound; a pair-join blocks without
// it. The host only dials: it never accepts a connection, and accepts streams only on the
// connections it dialed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/json.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-daemon/ipc/msg/network.h"
#include "kiv-daemon/network/mesh_state.h"
#include "kiv-daemon/network/net_shared.h"
#include "kiv-daemon/network/pair_error.h"
#include "kiv-net/net/endpoint.h"
#include "kiv-proto/identity.h"
#include "kiv-store/subnet.h"
#include "platform/async/runtime.h"

namespace kiv::daemon {

// The joining side of a pairing ceremony, run to its end on the host's runtime.
using JoinCeremony = std::function<Task<PairJoinResult>(
    quic::Endpoint endpoint, std::string subnet, std::string code,
    std::optional<quic::EndpointAddr> responder)>;

struct NetHostConfig {
  // Where the endpoint's UDP socket binds; port 0 picks a free one.
  quic::SocketAddress bind = quic::SocketAddress::v4({127, 0, 0, 1}, 0);
  // The time bound of one dial, stream open or send.
  std::chrono::milliseconds op_bound{5000};
  // Chunks kept per stream for replay, and presence events kept.
  size_t stream_log_capacity = 1024;
  size_t presence_capacity = 1024;
  // What all stream logs keep together, and how many finished streams stay listed.
  StreamLimits stream_limits;
  // How many streams a peer may have open at once on one connection.
  uint64_t max_peer_streams = 64;
  uint64_t presence_first_seq = 0;
  uint64_t first_conn_id = 1;
  uint64_t first_stream_id = 1;
  // When set, every dial runs the seed proof with the subnets it yields and keeps the connection
  // only when the peer proves one of them.
  std::shared_ptr<const MembershipHook> membership;
  // The admission policy and the roster and seed exchange of the seed proof.
  std::optional<MeshState> mesh;
  // Resolves peers dialed by id alone (may be null).
  std::shared_ptr<quic::Discovery> discovery;
  // The pairing ceremony that pair-join runs; empty: this machine's joining ceremony on the real
  // clocks (pair_join_task).
  JoinCeremony join_ceremony;
  // The endpoint's handshake and idle limits.
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
};

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer
// error", the bound written as 5s, 1.5s, 250ms or 0ns.
std::string op_bound_text(uint64_t bound_ms);
std::string op_bound_error(uint64_t bound_ms);

using DialResult = IoResult<std::pair<uint64_t, std::string>>;

class NetHost {
 public:
  // Starts the runtime and binds the endpoint with `key`; a bind failure is EndpointError::Bind.
  static tl::expected<std::shared_ptr<NetHost>, net::EndpointError> create(
      quic::EndpointSecret key, NetHostConfig config = {});
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  uint64_t conn_count() const;
  std::string node_id_hex() const;
  // The endpoint's own current address; null when it cannot be written as JSON.
  json::Json local_addr_json() const;

  // Dials the peer on the mesh protocol (with the seed proof when a membership hook is set):
  // (conn_id, remote_id_hex), or "connect failed: {}", "seed-proof failed: peer is not a subnet
  // member", or the time-bound error.
  DialResult dial(quic::EndpointAddr peer);
  // The loopback pseudo-connection to this host itself, made on first use; never fails.
  std::pair<uint64_t, std::string> dial_loopback();
  IoResult<uint64_t> open_stream(uint64_t conn_id);
  IoResult<void> send(uint64_t stream_id, std::vector<uint8_t> bytes, bool finish);
  std::vector<NetStreamInfo> list_streams() const;

  std::optional<uint64_t> dial_op_conn(uint64_t op_id) const;
  void record_dial_op(uint64_t op_id, uint64_t conn_id);
  std::optional<uint64_t> opened_stream_for_op(uint64_t op_id) const;
  void record_stream_open_op(uint64_t op_id, uint64_t stream_id);

  std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const;
  // The peer's address with the transport addresses its connection knows; null for the
  // loopback, an unknown id, or no known transport address.
  json::Json conn_remote_addr_json(uint64_t conn_id) const;

  IoResult<void> subscribe_stream(uint64_t stream_id, ConnRef conn, uint64_t from_seq);
  void detach_stream_subscriber(uint64_t stream_id, const ConnRef& conn);
  void subscribe_presence(ConnRef conn, uint64_t from_seq);
  void detach_presence_subscriber(const ConnRef& conn);

  // Runs the joining ceremony to its end, without the time bound.
  PairJoinResult pair_join(std::string subnet, std::string code,
                           std::optional<quic::EndpointAddr> responder);

  // Installs or removes the mesh state the seed proof consults; later dials see it.
  void set_mesh_state(std::optional<MeshState> mesh);
  void set_op_bound(std::chrono::milliseconds bound);

  // Registers a freshly dialed connection: numbers it, stores it, writes "connected" and starts
  // its close watcher and stream acceptor.
  static std::pair<uint64_t, std::string> register_connection(
      const std::shared_ptr<NetShared>& shared, quic::Connection conn, SubnetSet verified);
  // Registers a stream and starts its reader.
  static uint64_t register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                                  const std::string& remote_id_hex, StreamWriter writer,
                                  StreamReader reader, bool initiated_locally);

  platform::Runtime& runtime() { return *runtime_; }
  const quic::Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<NetShared>& shared() const { return shared_; }

 private:
  NetHost() = default;
  // Runs `op` on the runtime under the bound; the bound error when it elapses first.
  template <class T>
  IoResult<T> bounded(Task<IoResult<T>> op);

  // Declared first: destroyed last, after everything that holds handles into it.
  std::unique_ptr<platform::Runtime> runtime_;
  quic::Endpoint endpoint_;
  std::shared_ptr<NetShared> shared_;
  mutable Guarded<std::optional<MeshState>> mesh_;
  mutable Guarded<std::map<uint64_t, uint64_t>> dial_ops_;
  mutable Guarded<std::map<uint64_t, uint64_t>> stream_open_ops_;
  proto::KeyBytes own_key_{};
  std::shared_ptr<const MembershipHook> membership_;
  mutable Guarded<std::optional<uint64_t>> loopback_conn_;
  std::atomic<uint64_t> op_bound_ms_{0};
  JoinCeremony join_ceremony_;
};

// The asynchronous bodies the host runs.
struct DialInputs {
  json::Json own_addr;
  quic::Endpoint endpoint;
  std::shared_ptr<NetShared> shared;
  quic::EndpointAddr peer;
  std::shared_ptr<const MembershipHook> membership;
  proto::KeyBytes own_key{};
  std::optional<MeshState> mesh;
};
Task<DialResult> dial_task(DialInputs in);
Task<void> run_close_watcher(quic::Connection conn, std::string remote_id_hex,
                             std::shared_ptr<NetShared> shared, uint64_t conn_id);
Task<IoResult<uint64_t>> open_stream_task(quic::Connection conn, uint64_t conn_id,
                                          std::string remote_id_hex,
                                          std::shared_ptr<NetShared> shared);
Task<void> run_stream_acceptor(quic::Connection conn, uint64_t conn_id, std::string remote_id_hex,
                               std::shared_ptr<NetShared> shared);
uint64_t open_loopback_stream(uint64_t conn_id, const std::string& remote_id_hex,
                              const std::shared_ptr<NetShared>& shared);
Task<void> run_stream_reader(StreamReader reader, std::shared_ptr<Guarded<StreamLog>> log,
                             std::shared_ptr<platform::Notify> room,
                             std::shared_ptr<NetShared> shared);
Task<void> wait_for_log_room(std::shared_ptr<Guarded<StreamLog>> log,
                             std::shared_ptr<platform::Notify> room);
// After a send that failed having handed over some of its bytes, the stream's send side is
// abandoned and every later send fails with "stream {} send side broken after a partial write".
Task<IoResult<void>> send_task(std::shared_ptr<StreamEntry> entry, uint64_t stream_id,
                               std::vector<uint8_t> bytes, bool finish);
// Locks the log and appends one chunk (with the wait counters while tracing).
void append_chunk(Guarded<StreamLog>& log, std::span<const uint8_t> bytes);

// A membership hook over this machine's subnet store: every subnet with its current seed and
// epoch, and its previous seed (taken as epoch - 1) while one is recorded. A record whose seed is
// not hex is left out.
MembershipHook subnet_store_membership();
// The subnets of `store` as a dial offers them (what subnet_store_membership yields); the seeds'
// texts in `store` are wiped.
std::vector<SubnetSeed> offered_subnets(store::SubnetStore store);

}  // namespace kiv::daemon
