#include "base/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kiv {

void diag_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing stderr
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool wedge_trace_enabled() {
  static const bool enabled = std::getenv("KIV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void fatal(std::string_view line) {
  diag_line(line);
  std::abort();
}

}  // namespace kiv
