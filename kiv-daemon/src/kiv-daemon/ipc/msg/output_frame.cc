#include "kiv-daemon/ipc/msg/output_frame.h"

#include <charconv>
#include <cstring>

#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg/b64.h"
#include "kiv-daemon/ipc/msg/builders.h"

namespace kiv::daemon {

namespace {

// The compact form of an "output" envelope around the record's three members, in order.
constexpr std::string_view kHead =
    R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
constexpr std::string_view kSeq = R"(,"seq":)";
constexpr std::string_view kData = R"(,"data_b64":")";
constexpr std::string_view kTail = R"("}})";

// A JSON integer in the u64 range as the writer spells it: no sign, no leading zero.
bool read_u64(std::string_view& s, uint64_t* v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  if (s[0] == '0' && s.size() > 1 && s[1] >= '0' && s[1] <= '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  if (r.ec != std::errc()) return false;  // too large for u64
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  return true;
}

bool eat(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

IoResult<std::string> output_frame(uint64_t session_id, uint64_t seq,
                                   std::span<const uint8_t> data) {
  char id_buf[20];
  char seq_buf[20];
  const auto id_end = std::to_chars(id_buf, id_buf + sizeof id_buf, session_id).ptr;
  const auto seq_end = std::to_chars(seq_buf, seq_buf + sizeof seq_buf, seq).ptr;
  const size_t body = kHead.size() + static_cast<size_t>(id_end - id_buf) + kSeq.size() +
                      static_cast<size_t>(seq_end - seq_buf) + kData.size() +
                      b64_encoded_len(data.size()) + kTail.size();
  // An oversized frame is refused the generic way, with its error.
  if (body > MAX_FRAME_LEN) return encode_frame(output_envelope(session_id, seq, data));

  std::string frame;
  frame.reserve(4 + body);
  frame.push_back(static_cast<char>((body >> 24) & 0xff));
  frame.push_back(static_cast<char>((body >> 16) & 0xff));
  frame.push_back(static_cast<char>((body >> 8) & 0xff));
  frame.push_back(static_cast<char>(body & 0xff));
  frame.append(kHead);
  frame.append(id_buf, id_end);
  frame.append(kSeq);
  frame.append(seq_buf, seq_end);
  frame.append(kData);
  append_b64(frame, data);  // base64 text needs no JSON escapes
  frame.append(kTail);
  return frame;
}

std::optional<OutputChunk> read_output_body(std::string_view body) {
  OutputChunk chunk;
  std::string_view s = body;
  if (!eat(s, kHead) || !read_u64(s, &chunk.session_id) || !eat(s, kSeq) ||
      !read_u64(s, &chunk.seq) || !eat(s, kData))
    return std::nullopt;
  // The text ends at the first quote; base64 has neither quotes nor backslashes, and anything
  // else found before the quote fails the base64 decode below.
  const size_t quote = s.find('"');
  if (quote == std::string_view::npos || s.substr(quote) != kTail) return std::nullopt;
  auto bytes = decode_b64(s.substr(0, quote));
  if (!bytes) return std::nullopt;
  chunk.data = std::move(*bytes);
  return chunk;
}

}  // namespace kiv::daemon
