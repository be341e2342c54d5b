// Streams of the network host: opening and accepting them on a connection, the in-memory pair of
// the loopback connection, each stream's reader, and sends.
#include "kiv-daemon/network/nethost.h"

#include <functional>
#include <queue>

#include "base/strcat.h"

namespace kiv::daemon {

namespace {
constexpr size_t kReadSize = 65536;
constexpr size_t kLoopbackPipeLimit = 65536;
// The application error code of a send side abandoned after a partial write.
constexpr uint64_t kPartialWriteResetCode = 1;

IoError other(const IoError& e) {
  return IoError(IoErrorKind::Other, e.to_string());
}
}  // namespace

Task<IoResult<void>> StreamWriter::write_all(std::span<const uint8_t> bytes, size_t* taken) {
  if (auto* q = std::get_if<quic::SendStream>(&w_)) {
    IoResult<void> r = co_await q->write_all(bytes, taken);
    if (!r) co_return tl::unexpected(other(r.error()));
    co_return r;
  }
  IoResult<void> r = co_await std::get<platform::PipeWriter>(w_).write_all(bytes, taken);
  co_return r;
}

void StreamWriter::break_off() {
  if (auto* q = std::get_if<quic::SendStream>(&w_)) {
    (void)q->reset(kPartialWriteResetCode);
    return;
  }
  (void)std::get<platform::PipeWriter>(w_).shutdown();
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
      MutexLock lock(log->mu);
      const uint64_t limit = log->value.backpressure_limit();
      if (limit == 0 || log->value.kept() < limit) co_return;
    }
    co_await room->notified();
  }
}

Task<void> run_stream_reader(StreamReader reader, std::shared_ptr<Guarded<StreamLog>> log,
                             std::shared_ptr<platform::Notify> room,
                             std::shared_ptr<NetShared> shared) {
  for (;;) {
    co_await wait_for_log_room(log, room);
    auto chunk = co_await reader.read_chunk(kReadSize);
    if (chunk && *chunk) {
      // Appending and trimming lock logs, which other threads hold briefly: done on the blocking
      // pool, never on the runtime's I/O thread.
      auto append = [log, shared, data = std::move(**chunk)] {
        append_chunk(*log, data);
        trim_stream_logs(*shared);
      };
      co_await platform::run_blocking(std::move(append));
      continue;
    }
    // The end of the data, or a read error: both look the same to the subscriber.
    auto finish = [log, shared] { finish_stream(*shared, *log); };
    co_await platform::run_blocking(std::move(finish));
    co_return;
  }
}

void trim_stream_logs(NetShared& shared) {
  StreamBudget& budget = *shared.log_budget;
  if (!budget.over()) return;
  MutexLock trimming(budget.trim_mu);
  std::vector<std::shared_ptr<Guarded<StreamLog>>> logs;
  {
    MutexLock lock(shared.streams.mu);
    logs.reserve(shared.streams.value.size());
    for (const auto& [id, entry] : shared.streams.value)
      logs.push_back(entry->log);
  }
  // Finished streams give up their chunks first; within each group the oldest chunk of all goes
  // first.
  for (const bool finished : {true, false}) {
    using Front = std::pair<uint64_t, size_t>;  // (stamp of the oldest chunk, index in `logs`)
    std::priority_queue<Front, std::vector<Front>, std::greater<Front>> oldest;
    for (size_t i = 0; i < logs.size(); ++i) {
      MutexLock lock(logs[i]->mu);
      if (logs[i]->value.finished() != finished) continue;
      if (auto stamp = logs[i]->value.oldest_stamp()) oldest.emplace(*stamp, i);
    }
    while (budget.above_target() && !oldest.empty()) {
      const size_t i = oldest.top().second;
      oldest.pop();
      MutexLock lock(logs[i]->mu);
      StreamLog& log = logs[i]->value;
      log.drop_oldest();
      if (auto stamp = log.oldest_stamp()) oldest.emplace(*stamp, i);
    }
    if (!budget.above_target()) return;
  }
}

void finish_stream(NetShared& shared, Guarded<StreamLog>& log) {
  std::vector<std::shared_ptr<StreamEntry>> gone;  // released after the locks
  {
    // The log is finished and the oldest finished entries leave the table under one hold of the
    // finished list's lock, which list_streams holds while it lists: a listing never shows more
    // finished streams than are kept.
    MutexLock lock(shared.finished_streams.mu);
    uint64_t stream_id = 0;
    {
      MutexLock log_lock(log.mu);
      log.value.finish();
      stream_id = log.value.stream_id();
    }
    std::deque<uint64_t>& order = shared.finished_streams.value;
    order.push_back(stream_id);
    while (order.size() > shared.max_finished_streams) {
      const uint64_t oldest = order.front();
      order.pop_front();
      MutexLock table(shared.streams.mu);
      auto it = shared.streams.value.find(oldest);
      if (it == shared.streams.value.end()) continue;
      gone.push_back(std::move(it->second));
      shared.streams.value.erase(it);
    }
  }
}

Task<IoResult<void>> send_task(std::shared_ptr<StreamEntry> entry, uint64_t stream_id,
                               std::vector<uint8_t> bytes, bool finish) {
  platform::AsyncMutex::Guard guard = co_await entry->writer_lock.lock();
  if (entry->send_broken) {
    co_return io_err(IoErrorKind::Other,
                     str_cat("stream ", stream_id, " send side broken after a partial write"));
  }
  if (!bytes.empty()) {
    // A send that stops after handing over some of its bytes (an error, or the bound cancelling
    // it) cannot be repeated without sending those bytes twice: the send side is abandoned, and
    // the peer sees the stream end abnormally instead.
    size_t taken = 0;
    IoResult<void> wrote = io_err(IoErrorKind::Other, "not written");
    try {
      wrote = co_await entry->writer.write_all(bytes, &taken);
    } catch (...) {
      if (taken > 0) {
        entry->send_broken = true;
        entry->writer.break_off();
      }
      throw;
    }
    if (!wrote) {
      if (taken > 0) {
        entry->send_broken = true;
        entry->writer.break_off();
      }
      co_return wrote;
    }
  }
  if (finish) {
    IoResult<void> finished = entry->writer.finish();
    if (!finished) co_return finished;
  }
  co_return IoResult<void>();
}

}  // namespace kiv::daemon
