// How this platform spells program search paths: the PATH list, joining a directory and a file
// name, and whether a path names a file that can be started as a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// Splits a PATH value into directories, in order. Every segment counts, an empty one too (it
// stands for the current directory). POSIX: cut at each ':'.
std::vector<std::string> split_search_path(std::string_view value);

// `dir` joined with the file name `name`. POSIX: a '/' between them unless `dir` ends with one;
// an empty `dir` (the current directory) gives "./name", so the result is started as found and
// never searched for again.
std::string join_search_path(std::string_view dir, std::string_view name);

// True when `path` names an existing regular file (links followed) that can be started. POSIX:
// it must also be executable by this process, as execvp requires. Any lookup failure is false.
bool is_program_file(const std::string& path);

}  // namespace kiv::platform
