/*
 * Adapts QUIC streams and in-memory pipes to the ByteSender and ByteReceiver interfaces. Each
 * adapter owns its stream half and forwards calls straight to it, so results and errors arrive
 * unchanged. The byte_sender and byte_receiver overloads choose the adapter by argument type.
 */
#include "kiv-net/net/byte_stream.h"

#include <utility>

namespace kiv::net {
namespace {

class QuicSender final : public ByteSender {
 public:
  explicit QuicSender(platform::quic::SendStream s) : s_(std::move(s)) {}
  Task<IoResult<void>> write_all(std::span<const uint8_t> data) override {
    // The inner task is returned as it is and the span is not copied here, so the caller keeps
    // both the bytes and this sender alive until the task completes.
    return s_.write_all(data);
  }
  IoResult<void> finish() override { return s_.finish(); }

 private:
  platform::quic::SendStream s_;
};

class QuicReceiver final : public ByteReceiver {
 public:
  explicit QuicReceiver(platform::quic::RecvStream r) : r_(std::move(r)) {}
  Task<IoResult<void>> read_exact(std::span<uint8_t> out) override { return r_.read_exact(out); }

 private:
  platform::quic::RecvStream r_;
};

class PipeSender final : public ByteSender {
 public:
  explicit PipeSender(platform::PipeWriter w) : w_(std::move(w)) {}
  Task<IoResult<void>> write_all(std::span<const uint8_t> data) override {
    return w_.write_all(data);
  }
  // The pipe ends its data with shutdown; mapping it to finish lets protocol code close either
  // transport the same way.
  IoResult<void> finish() override { return w_.shutdown(); }

 private:
  platform::PipeWriter w_;
};

class PipeReceiver final : public ByteReceiver {
 public:
  explicit PipeReceiver(platform::PipeReader r) : r_(std::move(r)) {}
  Task<IoResult<void>> read_exact(std::span<uint8_t> out) override { return r_.read_exact(out); }

 private:
  platform::PipeReader r_;
};

}  // namespace

std::unique_ptr<ByteSender> byte_sender(platform::quic::SendStream s) {
  return std::make_unique<QuicSender>(std::move(s));
}
std::unique_ptr<ByteReceiver> byte_receiver(platform::quic::RecvStream r) {
  return std::make_unique<QuicReceiver>(std::move(r));
}
std::unique_ptr<ByteSender> byte_sender(platform::PipeWriter w) {
  return std::make_unique<PipeSender>(std::move(w));
}
std::unique_ptr<ByteReceiver> byte_receiver(platform::PipeReader r) {
  return std::make_unique<PipeReceiver>(std::move(r));
}

}  // namespace kiv::net
