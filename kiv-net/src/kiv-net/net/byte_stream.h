// The two halves of a byte stream as the peer protocols use them, over either a QUIC stream or the
// async kit's in-memory pipe (which the tests and the loopback use), so that the protocol code is
// written once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/io_error.h"
#include "platform/async/duplex.h"
#include "platform/async/runtime.h"
#include "platform/quic/endpoint.h"

namespace kiv::net {

using platform::Task;

class ByteSender {
 public:
  virtual ~ByteSender() = default;
  // Completes once every byte is taken by the stream.
  virtual Task<IoResult<void>> write_all(std::span<const uint8_t> data) = 0;
  // Ends this direction's data; returns at once.
  virtual IoResult<void> finish() = 0;
};

class ByteReceiver {
 public:
  virtual ~ByteReceiver() = default;
  // Fills `out`; fails (unexpected end included) when the data ends first.
  virtual Task<IoResult<void>> read_exact(std::span<uint8_t> out) = 0;
};

std::unique_ptr<ByteSender> byte_sender(platform::quic::SendStream s);
std::unique_ptr<ByteReceiver> byte_receiver(platform::quic::RecvStream r);
std::unique_ptr<ByteSender> byte_sender(platform::PipeWriter w);
std::unique_ptr<ByteReceiver> byte_receiver(platform::PipeReader r);

}  // namespace kiv::net
