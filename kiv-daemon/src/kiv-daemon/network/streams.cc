// Streams of the network host: opening and accepting them on a connection, the in-memory pair of
// the loopback connection, each stream's reader, and sends.
#include "kiv-daemon/network/nethost.h"

namespace kiv::daemon {

namespace {
constexpr size_t kReadSize = 65536;
constexpr size_t kLoopbackPipeLimit = 65536;

IoError other(const IoError& e) {
  return IoError(IoErrorKind::Other, e.to_string());
}
}  // namespace

Task<IoResult<void>> StreamWriter::write_all(std::span<const uint8_t> bytes) {
  if (auto* q = std::get_if<quic::SendStream>(&w_)) {
    IoResult<void> r = co_await q->write_all(bytes);
    if (!r) co_return tl::unexpected(other(r.error()));
    co_return r;
  }
  IoResult<void> r = co_await std::get<platform::PipeWriter>(w_).write_all(bytes);
  co_return r;
}

IoResult<void> StreamWriter::finish() {
  if (auto* q = std::get_if<quic::SendStream>(&w_)) {
    auto r = q->finish();
    if (!r) return tl::unexpected(other(r.error()));
    return r;
  }
  return std::get<platform::PipeWriter>(w_).shutdown();
}

Task<IoResult<std::optional<std::vector<uint8_t>>>> StreamReader::read_chunk(size_t max) {
  if (auto* q = std::get_if<quic::RecvStream>(&r_)) {
    auto chunk = co_await q->read_chunk(max);
    co_return chunk;
  }
  if (buf_.size() != max) buf_.assign(max, 0);
  IoResult<size_t> n = co_await std::get<platform::PipeReader>(r_).read(buf_);
  if (!n) co_return tl::unexpected(n.error());
  if (*n == 0) co_return std::optional<std::vector<uint8_t>>();
  co_return std::optional<std::vector<uint8_t>>(
      std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(*n)));
}

Task<IoResult<uint64_t>> open_stream_task(quic::Connection conn, uint64_t conn_id,
                                          std::string remote_id_hex,
                                          std::shared_ptr<NetShared> shared) {
  IoResult<quic::BiStream> bi = co_await net::open_bi_future(conn);
  if (!bi) co_return tl::unexpected(other(bi.error()));
  co_return NetHost::register_stream(shared, conn_id, remote_id_hex,
                                     StreamWriter(std::move(bi->send)),
                                     StreamReader(std::move(bi->recv)), true);
}

Task<void> run_stream_acceptor(quic::Connection conn, uint64_t conn_id, std::string remote_id_hex,
                               std::shared_ptr<NetShared> shared) {
  for (;;) {
    IoResult<quic::BiStream> bi = co_await net::accept_bi_future(conn);
    if (!bi) co_return;  // the connection ended
    (void)NetHost::register_stream(shared, conn_id, remote_id_hex,
                                   StreamWriter(std::move(bi->send)),
                                   StreamReader(std::move(bi->recv)), false);
  }
}

uint64_t open_loopback_stream(uint64_t conn_id, const std::string& remote_id_hex,
                              const std::shared_ptr<NetShared>& shared) {
  auto [a, b] = platform::duplex(kLoopbackPipeLimit);
  // The far end first, so that the near end's id is the later one.
  (void)NetHost::register_stream(shared, conn_id, remote_id_hex, StreamWriter(std::move(b.writer)),
                                 StreamReader(std::move(b.reader)), false);
  return NetHost::register_stream(shared, conn_id, remote_id_hex, StreamWriter(std::move(a.writer)),
                                  StreamReader(std::move(a.reader)), true);
}

Task<void> wait_for_log_room(std::shared_ptr<Guarded<StreamLog>> log,
                             std::shared_ptr<platform::Notify> room) {
  for (;;) {
    {
      std::lock_guard lock(log->mu);
      const uint64_t limit = log->value.backpressure_limit();
      if (limit == 0 || log->value.kept() < limit) co_return;
    }
    co_await room->notified();
  }
}

Task<void> run_stream_reader(StreamReader reader, std::shared_ptr<Guarded<StreamLog>> log,
                             std::shared_ptr<platform::Notify> room) {
  for (;;) {
    co_await wait_for_log_room(log, room);
    auto chunk = co_await reader.read_chunk(kReadSize);
    if (chunk && *chunk) {
      // Appending writes the chunk to the subscribing brain while the log is locked: that runs on
      // the blocking pool, so a slow brain holds up this stream only.
      auto append = [log, data = std::move(**chunk)] { append_chunk(*log, data); };
      co_await platform::run_blocking(std::move(append));
      continue;
    }
    // The end of the data, or a read error: both look the same to the subscriber.
    auto finish = [log] {
      std::lock_guard lock(log->mu);
      log->value.finish();
    };
    co_await platform::run_blocking(std::move(finish));
    co_return;
  }
}

Task<IoResult<void>> send_task(std::shared_ptr<StreamEntry> entry, std::vector<uint8_t> bytes,
                               bool finish) {
  platform::AsyncMutex::Guard guard = co_await entry->writer_lock.lock();
  if (!bytes.empty()) {
    IoResult<void> wrote = co_await entry->writer.write_all(bytes);
    if (!wrote) co_return wrote;
  }
  if (finish) {
    IoResult<void> finished = entry->writer.finish();
    if (!finished) co_return finished;
  }
  co_return IoResult<void>();
}

}  // namespace kiv::daemon
