#include "kiv-daemon/ipc/codec.h"

#include <algorithm>

#include "base/record.h"
#include "base/strcat.h"

namespace kiv::daemon {

namespace {

constexpr size_t kPrefix = 4;
// A body up to this size is read into a buffer of its exact length at once.
constexpr size_t kFirstBodyStep = 64 << 10;

IoError too_large(uint64_t len) {
  return IoError(IoErrorKind::InvalidData, str_cat("frame too large: ", len, " bytes"));
}

}  // namespace

void append_envelope_json(std::string& out, const Envelope& env) {
  // The envelope record's own compact form, written without first copying the payload into a
  // record value.
  out += "{\"protocol_version\":";
  out += std::to_string(env.protocol_version);
  out += ",\"kind\":";
  json::dump_to(out, Json(env.kind));
  out += ",\"payload\":";
  json::dump_to(out, env.payload);
  out += '}';
}

IoResult<void> seal_frame(std::string& frame) {
  const size_t body = frame.size() - kPrefix;
  if (body > MAX_FRAME_LEN) return tl::unexpected(too_large(body));
  frame[0] = static_cast<char>((body >> 24) & 0xff);
  frame[1] = static_cast<char>((body >> 16) & 0xff);
  frame[2] = static_cast<char>((body >> 8) & 0xff);
  frame[3] = static_cast<char>(body & 0xff);
  return {};
}

IoResult<std::string> encode_frame(const Envelope& env) {
  std::string frame;
  frame.reserve(128);
  frame.append(kPrefix, '\0');
  append_envelope_json(frame, env);
  if (auto sealed = seal_frame(frame); !sealed) return tl::unexpected(std::move(sealed.error()));
  return frame;
}

IoResult<void> write_encoded_frame(ByteWriter& w, std::string_view frame) {
  auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  if (auto r = write_all(w, bytes); !r) return r;
  return w.flush();
}

IoResult<void> write_frame(ByteWriter& w, const Envelope& env) {
  auto frame = encode_frame(env);
  if (!frame) return tl::unexpected(std::move(frame.error()));
  return write_encoded_frame(w, *frame);
}

IoResult<Envelope> read_frame(ByteReader& r) {
  auto body = read_frame_body(r);
  if (!body) return tl::unexpected(std::move(body.error()));
  return decode_frame_body(*body);
}

IoResult<Envelope> decode_frame_body(std::string_view body) {
  auto env = rec::decode_text<Envelope>(body);
  if (!env) return io_err(IoErrorKind::InvalidData, std::move(env.error()));
  return std::move(*env);
}

IoResult<std::string> read_frame_body(ByteReader& r) {
  uint8_t prefix[kPrefix] = {0, 0, 0, 0};
  if (auto ok = read_exact(r, prefix); !ok) return tl::unexpected(std::move(ok.error()));
  const uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                       (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (len > MAX_FRAME_LEN) return tl::unexpected(too_large(len));
  // The announced length is only a claim: the buffer grows with the bytes that actually arrive
  // (doubling, so a whole body costs few copies), and a peer that announces 16 MiB and sends one
  // byte costs one step's worth of memory.
  std::string body(std::min<size_t>(len, kFirstBodyStep), '\0');
  for (size_t got = 0;;) {
    auto step =
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got);
    if (auto ok = read_exact(r, step); !ok) return tl::unexpected(std::move(ok.error()));
    got = body.size();
    if (got == len) return body;
    body.resize(std::min<size_t>(len, got * 2));
  }
}

}  // namespace kiv::daemon
