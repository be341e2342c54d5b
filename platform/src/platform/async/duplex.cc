/*
 * Moves bytes between two ends through a pair of locked queues, one per direction. The writer
 * appends until `limit` bytes are held and wakes readers; the reader takes bytes off the front and
 * wakes writers. Both halves of a direction share one PipeDirection, whose two closed flags tell
 * the other side that no more will come or be read. Waiting happens in park(), and the state is
 * examined again under the mutex afterwards.
 */
#include "platform/async/duplex.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace kiv::platform {

namespace detail {
struct PipeDirection {
  std::mutex mu;
  WaitQueue readers;  // wait for data or the end
  WaitQueue writers;  // wait for room or a closed reader
  std::deque<uint8_t> buf;
  size_t limit = 1;
  bool write_closed = false;  // shut down or dropped
  bool read_closed = false;   // reader dropped
};
}  // namespace detail

namespace {
IoError closed_pipe_error() {
  return IoError(IoErrorKind::BrokenPipe, "broken pipe");
}
}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    // Closing the old direction first makes its writers fail instead of waiting for a reader that
    // is gone.
    close();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeReader::~PipeReader() {
  close();
}

void PipeReader::close() {
  if (dir_ == nullptr) return;
  std::unique_lock lk(dir_->mu);
  dir_->read_closed = true;
  dir_->buf.clear();
  dir_->writers.wake_all();
  // The reset may free the PipeDirection, so its mutex has to be released first.
  lk.unlock();
  dir_.reset();
}

Task<IoResult<size_t>> PipeReader::read(std::span<uint8_t> out) {
  if (dir_ == nullptr) co_return io_err(IoErrorKind::Other, "read on a moved-from pipe half");
  if (out.empty()) co_return size_t{0};
  // This copy keeps the direction alive if the half is moved or destroyed during the wait.
  std::shared_ptr<detail::PipeDirection> d = dir_;
  co_await detail::park(d, d->mu, d->readers, [&] { return !d->buf.empty() || d->write_closed; });
  std::unique_lock lk(d->mu);
  size_t n = std::min(out.size(), d->buf.size());
  std::copy_n(d->buf.begin(), n, out.begin());
  d->buf.erase(d->buf.begin(), d->buf.begin() + static_cast<std::ptrdiff_t>(n));
  if (n > 0) d->writers.wake_all();
  co_return n;
}

Task<IoResult<void>> PipeReader::read_exact(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    IoResult<size_t> r = co_await read(out.subspan(got));
    if (!r) co_return tl::unexpected(r.error());
    if (*r == 0) co_return io_err(IoErrorKind::UnexpectedEof, "early eof");
    got += *r;
  }
  co_return IoResult<void>();
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    (void)shutdown();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  (void)shutdown();
}

Task<IoResult<void>> PipeWriter::write_all(std::span<const uint8_t> data, size_t* taken) {
  if (dir_ == nullptr) co_return io_err(IoErrorKind::Other, "write on a moved-from pipe half");
  std::shared_ptr<detail::PipeDirection> d = dir_;
  size_t done = 0;
  while (done < data.size()) {
    co_await detail::park(d, d->mu, d->writers, [&] {
      return d->read_closed || d->write_closed || d->buf.size() < d->limit;
    });
    std::unique_lock lk(d->mu);
    if (d->read_closed || d->write_closed) co_return tl::unexpected(closed_pipe_error());
    // With limit 4 and an empty buffer, 10 bytes go in as 4, 4 and 2, given a reader that drains
    // it each time.
    size_t n = std::min(data.size() - done, d->limit - d->buf.size());
    d->buf.insert(d->buf.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                  data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    if (taken != nullptr) *taken = done;
    d->readers.wake_all();
  }
  co_return IoResult<void>();
}

IoResult<void> PipeWriter::shutdown() {
  if (dir_ == nullptr) return {};
  std::unique_lock lk(dir_->mu);
  dir_->write_closed = true;
  dir_->readers.wake_all();
  // A write_all still waiting on this direction wakes too and fails with a broken pipe.
  dir_->writers.wake_all();
  return {};
}

std::pair<PipeEnd, PipeEnd> duplex(size_t limit) {
  auto a_to_b = std::make_shared<detail::PipeDirection>();
  auto b_to_a = std::make_shared<detail::PipeDirection>();
  // A limit of 0 would leave a writer waiting for room that never comes.
  a_to_b->limit = b_to_a->limit = std::max<size_t>(limit, 1);
  PipeEnd a{PipeReader(b_to_a), PipeWriter(a_to_b)};
  PipeEnd b{PipeReader(a_to_b), PipeWriter(b_to_a)};
  return {std::move(a), std::move(b)};
}

}  // namespace kiv::platform
