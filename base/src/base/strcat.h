// str_cat: builds a text from pieces (texts, characters, integers) without a format library.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace kiv {

namespace detail {
inline void append_piece(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append_piece(std::string& out, const char* s) {
  out.append(s);
}
inline void append_piece(std::string& out, const std::string& s) {
  out.append(s);
}
inline void append_piece(std::string& out, char c) {
  out.push_back(c);
}
// A uint8_t of 65 lands here and is written as 65, while a char of 65 is written as A.
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_piece(std::string& out,
                                                                             T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion fits
  // and r.ec goes unchecked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

template <class... Args>
std::string str_cat(const Args&... args) {
  // The comma fold appends left to right, keeping argument order; no arguments give an empty text.
  std::string out;
  (detail::append_piece(out, args), ...);
  return out;
}

}  // namespace kiv
