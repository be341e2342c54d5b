/*
 * Decodes UTF-8 one sequence at a time and builds trimming, validation, lossy conversion and
 * white-space splitting on that decoder, with a strict decimal parser beside them. A decoded
 * length of 0 means ill-formed or empty input, and each caller has its own answer to it: stop,
 * report false, replace, or step over one byte. The string_view results point into the caller's
 * text, which must outlive them.
 */
#include "base/text.h"

#include <charconv>
#include <cstdint>

namespace kiv {

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends just before U+200B, the zero-width space, which lacks the property.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

size_t decode_utf8(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Being under min means an overlong form: C0 80 gives 0, below 0x80. ED A0 80 gives the
  // surrogate 0xD800, and F4 90 80 80 gives 0x110000, one past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const size_t n = decode_utf8(bytes.substr(i), c);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // The lead byte fixes how many bytes follow and the range of the first of them (which rules
    // out overlong forms, surrogates and code points above U+10FFFF).
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // The lead byte is taken even when len is 0, so the outer loop moves on. E2 82 21 gives one
    // U+FFFD for two bytes and keeps the '!'; ED A0 80 gives three.
    size_t taken = 1;
    while (taken < len && i + taken < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[i + taken]);
      if (b < lo || b > hi) break;
      lo = 0x80, hi = 0xBF;
      ++taken;
    }
    out.append("\xEF\xBF\xBD");
    i += taken;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    char32_t c;
    size_t n = decode_utf8(text, c);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // The last sequence starts at the last byte that is not a continuation byte.
    size_t start = text.size();
    // Three continuation bytes are the most a sequence can have, so the step back stops there.
    while (start > 0 && (static_cast<uint8_t>(text[start - 1]) & 0xC0) == 0x80 &&
           text.size() - start < 3) {
      --start;
    }
    if (start == 0) break;
    --start;
    char32_t c;
    size_t n = decode_utf8(text.substr(start), c);
    // The sequence must reach the very end: for a space followed by a stray 0x80, n is 1 but two
    // bytes remain, so nothing is cut.
    if (n != text.size() - start || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    char32_t c;
    size_t n = decode_utf8(text, c);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = std::string_view::npos;  // where the current piece began
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = decode_utf8(text.substr(i), c);
    const bool white = n != 0 && is_white_space(c);
    // Done after white is computed, because c is unset when decoding fails.
    if (n == 0) n = 1;
    if (white) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so an error means overflow, as with 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kiv
