// Diagnostics: single lines on standard error, and the trace switch.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv {

// Writes `line` and a line feed to stderr in one write, so lines of concurrent threads never mix.
void diag_line(std::string_view line);
// The same for a line made of `parts`, written one after another without copying them together.
void diag_line_parts(std::initializer_list<std::string_view> parts);

// Text from outside (a request's program name, endpoint or path, a child's output) made safe to
// put inside a diagnostic line: control characters (C0, DEL and C1) and the line and paragraph
// separators are written as escapes ("\n", "\r", "\t", else "\u" and four hex digits), and a
// backslash as "\\", so such text can neither end a line nor pass for one. Other bytes stay.
std::string diag_text(std::string_view text);

// True when KIV_WEDGE_TRACE is present in the environment (any value, empty included).
// Looked up once per process.
bool wedge_trace_enabled();

// A broken internal invariant: writes one line and aborts the process.
[[noreturn]] void fatal(std::string_view line);

}  // namespace kiv
