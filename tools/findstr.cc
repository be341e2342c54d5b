// findstr: a small stand-in for the Windows program of that name, for the tests and the
// scenario on POSIX systems.
//
//   findstr PATTERN
//
// Copies each non-empty line of standard input that matches PATTERN to standard output, one
// line at a time as it arrives, and exits at the end of the input: 0 when some line was copied,
// 1 when none was. PATTERN is one or more words separated by spaces; a line matches when one of
// them occurs in it, where "." in a word matches any character. A CR before the LF is not part
// of the line.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool matches_at(std::string_view line, size_t at, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '.' && word[i] != line[at + i]) return false;
  }
  return true;
}

bool line_matches(std::string_view line, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    for (size_t at = 0; at + w.size() <= line.size(); ++at) {
      if (matches_at(line, at, w)) return true;
    }
  }
  return false;
}

std::vector<std::string> words_of(std::string_view pattern) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t space = pattern.find(' ', start);
    if (space == std::string_view::npos) space = pattern.size();
    if (space > start) out.emplace_back(pattern.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "findstr: usage: findstr PATTERN\n";
    return 2;
  }
  std::vector<std::string> words = words_of(argv[1]);
  if (words.empty()) {
    std::cerr << "findstr: the pattern is empty\n";
    return 2;
  }
  bool copied = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || !line_matches(line, words)) continue;
    std::cout << line << '\n' << std::flush;
    copied = true;
  }
  return copied ? 0 : 1;
}
