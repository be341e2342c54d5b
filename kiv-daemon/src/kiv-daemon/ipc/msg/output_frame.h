// Output frames on the hot path: every chunk of a session's output is encoded once and its bytes
// shared between the subscribers' queues, and the brain reads every chunk back. Both directions
// have a direct form here for the exact compact frame; each gives the same result as the generic
// envelope and record path.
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

}  // namespace kiv::daemon
