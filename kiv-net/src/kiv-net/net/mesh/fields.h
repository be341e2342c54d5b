// Big-endian fields of the mesh's peer messages: u32 and u64 numbers, and lp(x), a u32 length
// followed by the bytes. Writers append to a byte buffer; FieldCursor reads them back and refuses
// anything that runs past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::net {

using Bytes = std::vector<uint8_t>;

void put_u32_be(Bytes& out, uint32_t v);
void put_u64_be(Bytes& out, uint64_t v);
// The length is written as a u32: the message encoders keep every field and message within the
// reader's limit.
void put_lp(Bytes& out, std::span<const uint8_t> bytes);
void put_lp(Bytes& out, std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A message body and a read position; every read advances it, and a read that cannot complete
// gives nothing.
class FieldCursor {
 public:
  explicit FieldCursor(std::span<const uint8_t> body) : body_(body) {}

  std::optional<std::span<const uint8_t>> take_bytes(size_t n);
  std::optional<uint32_t> read_u32_be();
  std::optional<uint64_t> read_u64_be();
  std::optional<std::span<const uint8_t>> read_lp_bytes();
  // lp bytes that must be UTF-8.
  std::optional<std::string> read_lp_text();

  size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

}  // namespace kiv::net
