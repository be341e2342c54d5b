// Small text helpers shared by the components: trimming of Unicode white space and a UTF-8
// validity test, for values read from files and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Removes the Unicode White_Space characters at both ends of a UTF-8 text and nothing else
// (no other characters, nothing inside). Bytes that are not valid UTF-8 stop the trimming.
std::string_view trim_white_space(std::string_view text);

// Decodes the well-formed UTF-8 sequence at the start of `text` into `out`: its length in bytes,
// or 0 when `text` is empty or does not start with one (`out` is then left as it was).
size_t decode_utf8(std::string_view text, char32_t& out);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text: each ill-formed sequence (its longest start that could still have begun
// a well-formed one, or else one byte) becomes one U+FFFD; well-formed text comes out unchanged.
std::string utf8_lossy(std::string_view bytes);

// The pieces of `text` between runs of Unicode White_Space characters, without empty pieces
// (leading and trailing white space give none). A byte that does not begin a UTF-8 sequence
// counts as one character that is not white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// A decimal unsigned 64-bit number: ASCII digits with at most one leading '+', nothing else (no
// white space, no '-'); none when the text is anything else or the value exceeds 2^64 - 1.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace kiv
