#include "base/diag.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kiv {

void diag_line_parts(std::initializer_list<std::string_view> parts) {
  // One writev: no copy, and for stderr the same atomicity as one write.
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts + 1];
  size_t n = 0;
  for (std::string_view p : parts) {
    if (n == kMaxParts) break;
    iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  static const char kNewline = '\n';
  iov[n++] = iovec{const_cast<char*>(&kNewline), 1};
  for (iovec* v = iov; n > 0;) {
    ssize_t w = ::writev(STDERR_FILENO, v, static_cast<int>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to report a failing stderr
    // Skip what was written; a part written in part goes on from where it stopped.
    size_t left = static_cast<size_t>(w);
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
}

void diag_line(std::string_view line) {
  diag_line_parts({line});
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
