// The frame codec: a 4-byte big-endian length, then that many bytes of JSON holding one Envelope.
#pragma once

#include <cstdint>
#include <string>

#include "base/io_error.h"
#include "base/stream.h"
#include "kiv-daemon/ipc/frame.h"

namespace kiv::daemon {

inline constexpr uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// Reads one whole frame and decodes its envelope. A length above MAX_FRAME_LEN is refused before
// any body byte is read or allocated ("frame too large: N bytes"); a body that is not exactly one
// envelope is an InvalidData error carrying the reader's text with its line and column.
IoResult<Envelope> read_frame(ByteReader& r);

// Reads one whole frame and returns its body undecoded (for readers with a faster path for some
// bodies); the length rules and errors are read_frame's.
IoResult<std::string> read_frame_body(ByteReader& r);

// Decodes a frame body as read_frame does.
IoResult<Envelope> decode_frame_body(std::string_view body);

// Encodes the envelope as compact JSON and writes length and body, then flushes. Nothing is
// written when the body would exceed MAX_FRAME_LEN.
IoResult<void> write_frame(ByteWriter& w, const Envelope& env);

// The whole frame (length prefix and body) as bytes, so one encoding can be written to many
// connections. Fails, with nothing produced, when the body would exceed MAX_FRAME_LEN.
IoResult<std::string> encode_frame(const Envelope& env);

// For a frame built in place: `frame` holds four bytes for the length, then the body. Writes the
// body's length into them, or fails ("frame too large: N bytes") when the body exceeds
// MAX_FRAME_LEN.
IoResult<void> seal_frame(std::string& frame);

// Writes frame bytes made by encode_frame, then flushes.
IoResult<void> write_encoded_frame(ByteWriter& w, std::string_view frame);

// The compact JSON text of an envelope (the frame body).
void append_envelope_json(std::string& out, const Envelope& env);

}  // namespace kiv::daemon
