#include "kiv-daemon/ipc/msg/b64.h"

#include <array>
#include <cstring>

#include "base/strcat.h"

namespace kiv::daemon {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kPad = '=';

// Two output characters for every 12-bit group, so three input bytes take two look-ups.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs{};
  constexpr PairTable() {
    for (size_t i = 0; i < 4096; ++i)
      pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
};
constexpr PairTable kPairs;

// Decoding: one table per position in a group of four, holding the symbol's bits already shifted
// into place; a character outside the alphabet sets kBad, so a whole group is checked at once.
constexpr uint32_t kBad = 0x01000000;
constexpr uint8_t kInvalid = 0xff;

struct DecodeTables {
  std::array<uint8_t, 256> value{};
  std::array<std::array<uint32_t, 256>, 4> shifted{};
  constexpr DecodeTables() {
    for (auto& v : value)
      v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i)
      value[static_cast<uint8_t>(kAlphabet[i])] = i;
    for (size_t c = 0; c < 256; ++c) {
      for (size_t pos = 0; pos < 4; ++pos) {
        shifted[pos][c] =
            value[c] == kInvalid ? kBad : uint32_t{value[c]} << (18 - 6 * static_cast<int>(pos));
      }
    }
  }
};
constexpr DecodeTables kDec;

inline void put_pair(char* out, uint32_t twelve_bits) {
  std::memcpy(out, kPairs.pairs[twelve_bits].data(), 2);
}

inline uint32_t group_bits(const uint8_t* in) {
  return kDec.shifted[0][in[0]] | kDec.shifted[1][in[1]] | kDec.shifted[2][in[2]] |
         kDec.shifted[3][in[3]];
}

tl::unexpected<std::string> invalid_symbol(size_t offset, uint8_t byte) {
  return tl::unexpected(str_cat("Invalid symbol ", int{byte}, ", offset ", offset, "."));
}

}  // namespace

void append_b64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + b64_encoded_len(n));
  char* o = out.data() + start;
  const uint8_t* in = bytes.data();
  size_t i = 0;
  // Six bytes at a time, read as one 64-bit load where eight bytes are available.
  for (; i + 8 <= n; i += 6, o += 8) {
    uint64_t v = (uint64_t{in[i]} << 40) | (uint64_t{in[i + 1]} << 32) |
                 (uint64_t{in[i + 2]} << 24) | (uint64_t{in[i + 3]} << 16) |
                 (uint64_t{in[i + 4]} << 8) | uint64_t{in[i + 5]};
    put_pair(o, static_cast<uint32_t>(v >> 36) & 0xfff);
    put_pair(o + 2, static_cast<uint32_t>(v >> 24) & 0xfff);
    put_pair(o + 4, static_cast<uint32_t>(v >> 12) & 0xfff);
    put_pair(o + 6, static_cast<uint32_t>(v) & 0xfff);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | uint32_t{in[i + 2]};
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xfff);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 4;
    put_pair(o, v);
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 10) | (uint32_t{in[i + 1]} << 2);
    put_pair(o, v >> 6);
    o[2] = kAlphabet[v & 63];
    o[3] = '=';
  }
}

std::string encode_b64(std::span<const uint8_t> bytes) {
  std::string out;
  append_b64(out, bytes);
  return out;
}

tl::expected<std::vector<uint8_t>, std::string> decode_b64(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  std::vector<uint8_t> out;
  if (n == 0) return out;

  const size_t rem = n % 4;
  // A lone trailing character that is no symbol is reported as such before anything else.
  if (rem == 1 && in[n - 1] != kPad && kDec.value[in[n - 1]] == kInvalid)
    return invalid_symbol(n - 1, in[n - 1]);

  // Every group but the last holds four symbols; the last (a partial group, or the last whole
  // one) may hold padding and is read below.
  const size_t body = rem != 0 ? n - rem : n - 4;
  out.resize(body / 4 * 3 + 3);
  uint8_t* o = out.data();
  uint32_t bad = 0;
  size_t i = 0;
  for (; i + 8 <= body; i += 8, o += 6) {
    uint32_t a = group_bits(in + i);
    uint32_t b = group_bits(in + i + 4);
    bad |= a | b;
    o[0] = static_cast<uint8_t>(a >> 16);
    o[1] = static_cast<uint8_t>(a >> 8);
    o[2] = static_cast<uint8_t>(a);
    o[3] = static_cast<uint8_t>(b >> 16);
    o[4] = static_cast<uint8_t>(b >> 8);
    o[5] = static_cast<uint8_t>(b);
  }
  for (; i < body; i += 4, o += 3) {
    uint32_t a = group_bits(in + i);
    bad |= a;
    o[0] = static_cast<uint8_t>(a >> 16);
    o[1] = static_cast<uint8_t>(a >> 8);
    o[2] = static_cast<uint8_t>(a);
  }
  if (bad & kBad) {
    for (size_t k = 0; k < body; ++k)
      if (kDec.value[in[k]] == kInvalid) return invalid_symbol(k, in[k]);
  }

  // The last group: symbols, then at most two "=" after at least two symbols.
  uint8_t symbols[4] = {0, 0, 0, 0};
  size_t nsym = 0;
  size_t npad = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = body; k < n; ++k) {
    const uint8_t c = in[k];
    const size_t at = k - body;
    if (c == kPad) {
      if (at < 2) return invalid_symbol(k, c);
      if (npad == 0) first_pad = k;
      ++npad;
      continue;
    }
    if (npad > 0) return invalid_symbol(first_pad, kPad);
    if (kDec.value[c] == kInvalid) return invalid_symbol(k, c);
    symbols[nsym++] = kDec.value[c];
    last_symbol = c;
  }
  if (nsym < 2) return tl::unexpected(str_cat("Invalid input length: ", body + nsym));
  if ((nsym + npad) % 4 != 0) return tl::unexpected(std::string("Invalid padding"));

  const uint32_t v = (uint32_t{symbols[0]} << 18) | (uint32_t{symbols[1]} << 12) |
                     (uint32_t{symbols[2]} << 6) | uint32_t{symbols[3]};
  const size_t tail_bytes = nsym * 6 / 8;
  // Bits below the bytes the symbols carry must be zero in canonical text.
  const uint32_t unused = 0xffffffu >> (tail_bytes * 8);
  if ((v & unused) != 0) {
    return tl::unexpected(
        str_cat("Invalid last symbol ", int{last_symbol}, ", offset ", body + nsym - 1, "."));
  }
  for (size_t k = 0; k < tail_bytes; ++k)
    o[k] = static_cast<uint8_t>(v >> (16 - 8 * k));
  out.resize(static_cast<size_t>(o - out.data()) + tail_bytes);
  return out;
}

}  // namespace kiv::daemon
