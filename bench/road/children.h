// The children every figure runs, the same for the broker and for its plain-pty baseline.
#pragma once

#include <string>
#include <vector>

namespace kiv::bench {

inline const std::string kShell = "sh";

// Each child sets its terminal up, then writes this one byte to say so.
inline constexpr char kReady = 'R';

// With output processing and echo off (line feeds stay line feeds), waits for one input line
// (kGo), writes the file once, then waits on its input, so the reader knows the end by the byte
// count and no end-of-output race can cut it short.
inline std::vector<std::string> output_child_args(const std::string& file) {
  return {"-c", R"(stty -opost -echo && printf R && read go && cat "$0" && exec cat)", file};
}
inline constexpr char kGo[] = "\n";

// Echoes every byte itself, unbuffered: raw mode, no terminal echo.
inline std::vector<std::string> echo_child_args() {
  return {"-c", "stty raw -echo && printf R && exec cat"};
}

// Idles until killed.
inline std::vector<std::string> idle_child_args() {
  return {"-c", "exec cat"};
}

}  // namespace kiv::bench
