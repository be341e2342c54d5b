// A session's input path: a bounded queue of byte chunks drained by one writer thread into the
// session's pty, the back-pressure rule (a chunk that finds the queue full is dropped and the
// instance's status record says so), and the routing of operator input past the inject floor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"

namespace kiv::term {
class PtySession;
}

namespace kiv::daemon {

class TranslationBridge;

using InputChunk = std::vector<uint8_t>;

inline constexpr size_t kDefaultInputQueueDepth = 4096;

// The depth a value of KIV_INPUT_QUEUE_DEPTH gives: a decimal number (digits, one optional
// leading '+'); unset, anything else, or 0 gives 4096.
size_t parse_input_queue_depth(std::optional<std::string_view> value);
// KIV_INPUT_QUEUE_DEPTH as it is now.
size_t input_queue_depth();

class InputWriter {
 public:
  // Creates the queue with input_queue_depth() and starts the writer thread, which holds the pty.
  static std::shared_ptr<InputWriter> start(std::shared_ptr<term::PtySession> pty,
                                            std::string endpoint);

  // Queues one chunk without ever blocking. A full queue drops the chunk and turns back-pressure
  // on; the next accepted chunk turns it off. The status record is written on each change only.
  // A closed queue (the writer thread ended) drops the chunk silently. True when queued.
  bool enqueue(InputChunk bytes) { return offer(std::move(bytes)) == TrySend::Sent; }
  // enqueue, telling a full queue from a closed one. `bytes` is moved from only when queued.
  TrySend offer(InputChunk&& bytes);

  // Ends the queue with the session: every later chunk is refused as closed, and the writer
  // thread ends without writing what is still queued once the terminal was hung up (it ends at
  // once when it waits for input).
  void close() { queue_.close(); }
  // Whether the queue was closed (or its writer thread is gone): every chunk is refused.
  bool closed() const { return queue_.closed(); }

  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }
  const std::string& endpoint() const { return endpoint_; }
  size_t depth() const { return depth_; }

  InputWriter(BoundedSender<InputChunk> queue, std::string endpoint, size_t depth)
      : queue_(std::move(queue)), endpoint_(std::move(endpoint)), depth_(depth) {}

 private:
  // Dropping the last reference closes the queue; the writer thread writes what is left and ends.
  BoundedSender<InputChunk> queue_;
  std::string endpoint_;
  size_t depth_;
  std::atomic<bool> backpressure_{false};
};

// Records the back-pressure flag in the status record of the writer's instance (nothing for an
// empty endpoint or a name that has no instance directory); a failed update is ignored.
void publish_input_backpressure(const InputWriter& writer, bool flag);

// The writer thread's body: writes each chunk to the pty as one write, in queue order, until the
// queue ends (every sender gone, or closed) and is drained, or until a write fails because the
// terminal was hung up: the rest of the queue is then dropped. Other write errors are ignored.
void input_writer(std::shared_ptr<term::PtySession> pty, BoundedReceiver<InputChunk> queue);

// Holds operator input in the session's inject floor while an injection owns the session. True
// when the bytes were buffered there; on false the caller enqueues them itself.
bool dispatch_input(const TranslationBridge* bridge, std::span<const uint8_t> bytes);

}  // namespace kiv::daemon
