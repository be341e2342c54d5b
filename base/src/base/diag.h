// Diagnostics: single lines on standard error, and the trace switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

// Writes "WEDGE_TRACE: <text>" to stderr, whatever the trace switch says.
void wedge_trace(std::string_view text);

// Output chunks appended to any session's output log in this process, for the trace lines.
std::atomic<uint64_t>& drain_appends();

// Whole microseconds since `start` on the steady clock, for the trace lines.
inline uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

// A broken internal invariant: writes one line and aborts the process.
[[noreturn]] void fatal(std::string_view line);

}  // namespace kiv
