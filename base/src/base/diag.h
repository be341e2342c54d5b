// Diagnostics: single lines on standard error, and the trace switch.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kiv {

// Writes `line` and a line feed to stderr in one write, so lines of concurrent threads never mix.
void diag_line(std::string_view line);
// The same for a line made of `parts`, written one after another without copying them together.
void diag_line_parts(std::initializer_list<std::string_view> parts);

// True when KIV_WEDGE_TRACE is present in the environment (any value, empty included).
// Looked up once per process.
bool wedge_trace_enabled();

// A broken internal invariant: writes one line and aborts the process.
[[noreturn]] void fatal(std::string_view line);

}  // namespace kiv
