/*
 * Writes integers and length-prefixed fields into a caller's buffer and reads them back. Every
 * cursor read goes through take_bytes, the one place that checks bounds and moves the position.
 */
#include "kiv-net/net/mesh/fields.h"

#include "base/text.h"

namespace kiv::net {

void put_u32_be(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_u64_be(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

// "ab" becomes 0, 0, 0, 2, 'a', 'b'.
void put_lp(Bytes& out, std::span<const uint8_t> bytes) {
  put_u32_be(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_lp(Bytes& out, std::string_view text) {
  put_lp(out, as_bytes(text));
}

std::optional<std::span<const uint8_t>> FieldCursor::take_bytes(size_t n) {
  // Compared with what is left, since pos_ + n could wrap for a huge n; pos_ never passes the
  // size, so the subtraction cannot.
  if (n > body_.size() - pos_) return std::nullopt;
  // A view into the body, valid only while the underlying bytes live.
  auto out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<uint32_t> FieldCursor::read_u32_be() {
  auto b = take_bytes(4);
  if (!b) return std::nullopt;
  uint32_t v = 0;
  for (uint8_t x : *b)
    v = (v << 8) | x;
  return v;
}

std::optional<uint64_t> FieldCursor::read_u64_be() {
  auto b = take_bytes(8);
  if (!b) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t x : *b)
    v = (v << 8) | x;
  return v;
}

std::optional<std::span<const uint8_t>> FieldCursor::read_lp_bytes() {
  auto n = read_u32_be();
  if (!n) return std::nullopt;
  // When the length promises too much, its four bytes stay consumed; the cursor is not rewound.
  return take_bytes(*n);
}

std::optional<std::string> FieldCursor::read_lp_text() {
  auto b = read_lp_bytes();
  if (!b) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace kiv::net
