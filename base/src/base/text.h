// Small text helpers shared by the components: trimming of Unicode white space and a UTF-8
// validity test, for values read from files and the environment.
#pragma once

#include <string_view>

namespace kiv {

// Removes the Unicode White_Space characters at both ends of a UTF-8 text and nothing else
// (no other characters, nothing inside). Bytes that are not valid UTF-8 stop the trimming.
std::string_view trim_white_space(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kiv
