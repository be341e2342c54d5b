// The network host's tables, shared by reference count between the host and the tasks it spawns
// (close watchers, stream acceptors, stream readers): connections, streams and the presence log.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/guarded.h"
#include "base/io_error.h"
#include "kiv-daemon/network/mesh_state.h"
#include "kiv-daemon/network/presence_log.h"
#include "kiv-daemon/network/stream_log.h"
#include "platform/async/async_mutex.h"
#include "platform/async/duplex.h"
#include "platform/async/notify.h"
#include "platform/quic/endpoint.h"

namespace kiv::daemon {

namespace quic = platform::quic;
using platform::Task;

// The send side of a stream: a QUIC send stream, or the write half of an in-memory pipe end (the
// loopback).
class StreamWriter {
 public:
  explicit StreamWriter(quic::SendStream s) : w_(std::move(s)) {}
  explicit StreamWriter(platform::PipeWriter p) : w_(std::move(p)) {}
  // QUIC failures become kind Other with the library's text; the pipe's errors pass unchanged.
  // `*taken` counts the bytes handed to the stream so far, also when the write stops part-way.
  Task<IoResult<void>> write_all(std::span<const uint8_t> bytes, size_t* taken);
  IoResult<void> finish();
  // Abandons the send side after a write that stopped part-way, so that the peer never takes
  // what follows as the rest of it: a QUIC stream is reset with application error code 1, a
  // pipe half is shut.
  void break_off();

 private:
  std::variant<quic::SendStream, platform::PipeWriter> w_;
};

// The receive side of a stream; owned by the stream's reader task.
class StreamReader {
 public:
  explicit StreamReader(quic::RecvStream r) : r_(std::move(r)) {}
  explicit StreamReader(platform::PipeReader p) : r_(std::move(p)) {}
  // One chunk of at most `max` bytes; nothing at the end of the data.
  Task<IoResult<std::optional<std::vector<uint8_t>>>> read_chunk(size_t max);

 private:
  std::variant<quic::RecvStream, platform::PipeReader> r_;
  std::vector<uint8_t> buf_;  // the pipe's read buffer, allocated once
};

struct ConnEntry {
  std::optional<quic::Connection> conn;  // none for the loopback pseudo-connection
  std::string remote_id_hex;
  SubnetSet verified_subnets;
};

struct StreamEntry {
  StreamEntry(uint64_t conn, std::string remote, bool local, StreamWriter w,
              std::shared_ptr<Guarded<StreamLog>> l, std::shared_ptr<platform::Notify> r)
      : conn_id(conn),
        remote_id_hex(std::move(remote)),
        initiated_locally(local),
        writer(std::move(w)),
        log(std::move(l)),
        room(std::move(r)) {}

  const uint64_t conn_id;
  const std::string remote_id_hex;
  const bool initiated_locally;
  // Sends on one stream never interleave: `writer` and `send_broken` are used only while
  // `writer_lock` is held.
  platform::AsyncMutex writer_lock;
  StreamWriter writer;
  // A send failed after handing part of its bytes over; the send side was abandoned.
  bool send_broken = false;
  const std::shared_ptr<Guarded<StreamLog>> log;
  const std::shared_ptr<platform::Notify> room;
};

// Limits on what the stream logs of a host keep: the chunks of all logs together, and the
// entries of streams whose peer finished.
struct StreamLimits {
  uint64_t log_budget_bytes = uint64_t{256} << 20;
  size_t max_finished_streams = 4096;
};

struct NetShared {
  NetShared(platform::Executor ex, size_t presence_capacity, uint64_t presence_first_seq,
            uint64_t first_conn_id, uint64_t first_stream_id, size_t stream_capacity,
            StreamLimits limits = {})
      : executor(std::move(ex)),
        presence(presence_capacity, presence_first_seq),
        next_conn_id(first_conn_id),
        next_stream_id(first_stream_id),
        stream_log_capacity(stream_capacity),
        log_budget(std::make_shared<StreamBudget>(limits.log_budget_bytes)),
        max_finished_streams(limits.max_finished_streams) {}

  platform::Executor executor;  // where the host's tasks run
  Guarded<PresenceLog> presence;
  std::atomic<uint64_t> next_conn_id;
  Guarded<std::map<uint64_t, ConnEntry>> conns;
  std::atomic<uint64_t> next_stream_id;
  Guarded<std::map<uint64_t, std::shared_ptr<StreamEntry>>> streams;
  const size_t stream_log_capacity;
  // Shared by every stream log; over it, trim_stream_logs drops the oldest chunks.
  const std::shared_ptr<StreamBudget> log_budget;
  // The ids of streams whose log finished, oldest first; beyond the limit the oldest entries
  // leave the stream table. Held while a log is finished and while the streams are listed, so
  // that the two never interleave. Locked before `streams` and before any stream log, never
  // after.
  Guarded<std::deque<uint64_t>> finished_streams;
  const size_t max_finished_streams;
};

// Brings the stream logs within their byte budget: drops chunks of finished streams first, then
// chunks of live ones, oldest first in each group. Locks the stream table only to copy it, then
// one log at a time.
void trim_stream_logs(NetShared& shared);
// Finishes `log` (the peer finished its side, or reading failed) and records it as finished; the
// oldest finished entries beyond the limit leave the stream table in the same step.
void finish_stream(NetShared& shared, Guarded<StreamLog>& log);

}  // namespace kiv::daemon
