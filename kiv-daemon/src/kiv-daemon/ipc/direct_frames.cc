#include "kiv-daemon/ipc/direct_frames.h"

#include <charconv>

#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg/b64.h"

namespace kiv::daemon {

namespace {

// The compact form of an "output" envelope around the record's three members, in order.
constexpr std::string_view kHead =
    R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
constexpr std::string_view kSeq = R"(,"seq":)";
constexpr std::string_view kData = R"(,"data_b64":")";
constexpr std::string_view kTail = R"("}})";

// The compact form of a "net-stream-send" envelope around NetStreamSendReq's members, in order;
// "op_id" is left out when absent.
constexpr std::string_view kSendHead =
    R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)";
constexpr std::string_view kOpId = R"(,"op_id":)";
constexpr std::string_view kFinish = R"(,"finish":)";
constexpr std::string_view kSendTail = "}}";

// Room for the length prefix and the longest u64 in decimal.
constexpr size_t kPrefix = 4;
constexpr size_t kU64Digits = 20;

void append_u64(std::string& out, uint64_t v) {
  char buf[kU64Digits];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A JSON integer in the u64 range as the writer spells it: no sign, no leading zero.
bool read_u64(std::string_view& s, uint64_t* v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  if (s[0] == '0' && s.size() > 1 && s[1] >= '0' && s[1] <= '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  if (r.ec != std::errc()) return false;  // too large for u64
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  return true;
}

// A frame begun with room for its length prefix, then `head` and the first member's number;
// `rest` is the size of what the caller appends after it, for the reservation.
std::string begin_frame(std::string_view head, uint64_t first, size_t rest) {
  std::string frame;
  frame.reserve(kPrefix + head.size() + kU64Digits + rest);
  frame.append(kPrefix, '\0');
  frame.append(head);
  append_u64(frame, first);
  return frame;
}

// The frame with its length prefix written.
IoResult<std::string> sealed(std::string frame) {
  if (auto ok = seal_frame(frame); !ok) return tl::unexpected(std::move(ok.error()));
  return frame;
}

bool eat(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Base64 text up to its closing quote, decoded; the quote is consumed. Base64 has neither quotes
// nor backslashes, and anything else found before the quote fails the decode.
std::optional<std::vector<uint8_t>> read_b64_text(std::string_view& s) {
  const size_t quote = s.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  auto bytes = decode_b64(s.substr(0, quote));
  if (!bytes) return std::nullopt;
  s.remove_prefix(quote + 1);
  return std::move(*bytes);
}

}  // namespace

IoResult<std::string> output_frame(uint64_t session_id, uint64_t seq,
                                   std::span<const uint8_t> data) {
  std::string frame = begin_frame(kHead, session_id,
                                  kSeq.size() + kU64Digits + kData.size() +
                                      b64_encoded_len(data.size()) + kTail.size());
  frame.append(kSeq);
  append_u64(frame, seq);
  frame.append(kData);
  append_b64(frame, data);  // base64 text needs no JSON escapes
  frame.append(kTail);
  return sealed(std::move(frame));
}

std::optional<OutputChunk> read_output_body(std::string_view body) {
  OutputChunk chunk;
  std::string_view s = body;
  if (!eat(s, kHead) || !read_u64(s, &chunk.session_id) || !eat(s, kSeq) ||
      !read_u64(s, &chunk.seq) || !eat(s, kData))
    return std::nullopt;
  auto bytes = read_b64_text(s);
  if (!bytes || s != kTail.substr(1)) return std::nullopt;
  chunk.data = std::move(*bytes);
  return chunk;
}

IoResult<std::string> stream_send_frame(uint64_t stream_id, std::span<const uint8_t> data,
                                        std::optional<uint64_t> op_id, bool finish) {
  std::string frame = begin_frame(kSendHead, stream_id,
                                  kData.size() + b64_encoded_len(data.size()) + 1 + kOpId.size() +
                                      kU64Digits + kFinish.size() + 5 + kSendTail.size());
  frame.append(kData);
  append_b64(frame, data);
  frame.push_back('"');
  if (op_id) {
    frame.append(kOpId);
    append_u64(frame, *op_id);
  }
  frame.append(kFinish);
  frame.append(finish ? "true" : "false");
  frame.append(kSendTail);
  return sealed(std::move(frame));
}

std::optional<StreamSendChunk> read_stream_send_body(std::string_view body) {
  StreamSendChunk chunk;
  std::string_view s = body;
  if (!eat(s, kSendHead) || !read_u64(s, &chunk.stream_id) || !eat(s, kData)) return std::nullopt;
  auto bytes = read_b64_text(s);
  if (!bytes) return std::nullopt;
  if (eat(s, kOpId)) {
    uint64_t op_id = 0;
    if (!read_u64(s, &op_id)) return std::nullopt;
    chunk.op_id = op_id;
  }
  if (!eat(s, kFinish)) return std::nullopt;
  if (eat(s, "true")) {
    chunk.finish = true;
  } else if (!eat(s, "false")) {
    return std::nullopt;
  }
  if (s != kSendTail) return std::nullopt;
  chunk.data = std::move(*bytes);
  return chunk;
}

}  // namespace kiv::daemon
