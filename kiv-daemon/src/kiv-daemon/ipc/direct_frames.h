// The bulk frames on the hot path, written and read without building a JSON value:
// - "output": every chunk of a session's output is encoded once and its bytes shared between the
//   subscribers' queues, and the brain reads every chunk back;
// - "net-stream-send": a brain's stream data, which the broker reads and hands to the network.
// Each direct form is the exact compact frame and gives the same result as the generic envelope
// and record path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kiv::daemon {

// The whole frame (length prefix and body) of output_envelope(session_id, seq, data): byte for
// byte what encode_frame(output_envelope(...)) gives, written without building a JSON value.
// Write it with write_encoded_frame, to as many connections as need it.
IoResult<std::string> output_frame(uint64_t session_id, uint64_t seq,
                                   std::span<const uint8_t> data);

// An output event with its bytes decoded.
struct OutputChunk {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
  bool operator==(const OutputChunk&) const = default;
};

// Reads a frame body that is exactly the compact "output" envelope this system writes, with
// canonical base64. Any other body gives none: the caller then reads it the generic way (envelope,
// kind, OutputEvent, decode_b64), which for such a body yields the same chunk or the error.
std::optional<OutputChunk> read_output_body(std::string_view body);

// A "net-stream-send" request with its data decoded.
struct StreamSendChunk {
  uint64_t stream_id = 0;
  std::vector<uint8_t> data;
  std::optional<uint64_t> op_id;
  bool finish = false;
  bool operator==(const StreamSendChunk&) const = default;
};

// The whole frame of the "net-stream-send" request for these values: byte for byte what
// encode_frame of the envelope around the encoded NetStreamSendReq gives.
IoResult<std::string> stream_send_frame(uint64_t stream_id, std::span<const uint8_t> data,
                                        std::optional<uint64_t> op_id, bool finish);

// Reads a frame body that is exactly the compact "net-stream-send" envelope stream_send_frame
// writes, with canonical base64. Any other body gives none: the caller then reads it the generic
// way, which for such a body yields the same request or the error.
std::optional<StreamSendChunk> read_stream_send_body(std::string_view body);

}  // namespace kiv::daemon
