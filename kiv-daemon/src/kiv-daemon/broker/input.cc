#include "kiv-daemon/broker/input.h"

#include <cstdlib>
#include <utility>

#include "base/diag.h"
#include "base/record.h"
#include "base/strcat.h"
#include "base/text.h"
#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/effect.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/inject.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-store/info.h"
#include "kiv-store/perch.h"
#include "kiv-term/pty.h"

namespace kiv::daemon {

size_t parse_input_queue_depth(std::optional<std::string_view> value) {
  if (!value) return kDefaultInputQueueDepth;
  std::optional<uint64_t> depth = parse_u64(*value);
  if (!depth || *depth == 0) return kDefaultInputQueueDepth;
  return static_cast<size_t>(*depth);
}

size_t input_queue_depth() {
  const char* raw = std::getenv("KIV_INPUT_QUEUE_DEPTH");
  if (raw == nullptr) return parse_input_queue_depth(std::nullopt);
  return parse_input_queue_depth(std::string_view(raw));
}

std::shared_ptr<InputWriter> InputWriter::start(std::shared_ptr<term::PtySession> pty,
                                                std::string endpoint) {
  const size_t depth = input_queue_depth();
  auto [tx, rx] = bounded_channel<InputChunk>(depth);
  auto writer = std::make_shared<InputWriter>(std::move(tx), std::move(endpoint), depth);
  spawn_detached("input-writer", [pty = std::move(pty),
                                  rx = std::make_shared<decltype(rx)>(std::move(rx))]() mutable {
    input_writer(std::move(pty), std::move(*rx));
  });
  return writer;
}

TrySend InputWriter::offer(InputChunk&& bytes) {
  const TrySend sent = queue_.try_send(std::move(bytes));
  switch (sent) {
    case TrySend::Sent:
      if (backpressure_.exchange(false, std::memory_order_acq_rel)) {
        publish_input_backpressure(*this, false);
      }
      break;
    case TrySend::Full:
      if (!backpressure_.exchange(true, std::memory_order_acq_rel)) {
        publish_input_backpressure(*this, true);
      }
      break;
    case TrySend::Closed:
      break;
  }
  return sent;
}

void publish_input_backpressure(const InputWriter& writer, bool flag) {
  if (writer.endpoint().empty()) return;
  // A name that would lead outside the instances' directory has no status record.
  auto dir = store::instance_dir(writer.endpoint());
  if (!dir) return;
  (void)store::set_input_backpressure(*dir, flag);
}

void input_writer(std::shared_ptr<term::PtySession> pty, BoundedReceiver<InputChunk> queue) {
  while (std::optional<InputChunk> chunk = queue.receive()) {
    wedge_trace(str_cat("input_writer: write_input ", chunk->size(), " bytes to PTY"));
    // Once the session ended, nothing is left to read the input: the rest goes with it.
    if (!pty->write(*chunk) && pty->hung_up()) break;
  }
}

bool dispatch_input(const TranslationBridge* bridge, std::span<const uint8_t> bytes) {
  bool buffered = false;
  if (bridge != nullptr) {
    MutexLock lock(bridge->floor->mu);
    buffered = bridge->floor->value.buffer_if_open(bytes);
  }
  wedge_trace(str_cat("dispatch_input: ", bytes.size(), " bytes → buffered_in_floor=",
                      buffered ? "true" : "false", " (false = passes straight to write_input)"));
  return buffered;
}

HandlerResult handle_input(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto decoded = rec::decode<InputReq>(req.payload);
  if (!decoded) return tl::unexpected("bad input payload: " + decoded.error());
  const InputReq& in = *decoded;
  auto bytes = decode_b64(in.data_b64);
  if (!bytes) return tl::unexpected("bad input base64: " + bytes.error());

  std::shared_ptr<InputWriter> input;
  std::shared_ptr<TranslationBridge> bridge;
  {
    MutexLock lock(broker.sessions->mu);
    auto it = broker.sessions->entries.find(in.session_id);
    if (it == broker.sessions->entries.end() || session_ended(it->second)) {
      return tl::unexpected(no_such_session(in.session_id));
    }
    input = it->second.input;
    bridge = it->second.translation;
  }
  // A live translation program hears of every operator input, before the journal is asked.
  if (bridge) notify_translation_input(*bridge);

  // The queue closes when the session ends: input it refuses as closed finds the session gone,
  // the same answer as a look-up after the end.
  if (!in.op_id) {
    if (!dispatch_input(bridge.get(), *bytes) && input->offer(std::move(*bytes)) == TrySend::Closed)
      return tl::unexpected(no_such_session(in.session_id));
    return {};
  }

  // Named input applies once. A chunk the queue refuses is not applied: the key stays open and
  // the request fails, so the brain's retry of the same op_id can still deliver it.
  bool ended = false;
  auto outcome =
      broker.journal->apply(in.session_id, *in.op_id, EffectKind::Pty, [&]() -> IoResult<void> {
        if (dispatch_input(bridge.get(), *bytes)) return {};
        switch (input->offer(std::move(*bytes))) {
          case TrySend::Sent:
            break;
          case TrySend::Full:
            return io_err(IoErrorKind::WouldBlock, "input queue full");
          case TrySend::Closed:
            ended = true;
            return io_err(IoErrorKind::BrokenPipe, "input queue closed");
        }
        return {};
      });
  if (ended) return tl::unexpected(no_such_session(in.session_id));
  if (!outcome) return tl::unexpected("input enqueue failed: " + outcome.error().message);
  if (in.ack) {
    send_envelope(conn,
                  applied_envelope(in.session_id, *in.op_id, *outcome == ApplyOutcome::AppliedNow));
  }
  return {};
}

}  // namespace kiv::daemon
