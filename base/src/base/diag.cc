/*
 * Writes single diagnostic lines to stderr by gathering their pieces into one array for writev.
 * diag_line, wedge_trace and fatal all end in diag_line_parts, so the line feed and the handling
 * of interrupted or partial writes live in one place. Nothing is escaped on that path: outside
 * text has to go through diag_text first, and the result is then passed on as a part.
 */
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
  // One slot beyond the parts, so the line feed fits even when all eight are used.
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
    // With parts of 5 and 3 bytes plus the line feed, a write of 6 uses up the first part and
    // leaves 1, so the second goes on at its byte 1 with 2 bytes to go.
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

std::string diag_text(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out.push_back(kHex[(code >> shift) & 0xF]);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a negative char from a byte of 0x80 or more would pass the test for
    // control characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      // The second byte equals the code point in this range: C2 85 is U+0085.
      escape(next);
      ++i;
    } else if (c == 0xE2 && next == 0x80 && i + 2 < text.size() &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {  // U+2028, U+2029
      escape(0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool wedge_trace_enabled() {
  static const bool enabled = std::getenv("KIV_WEDGE_TRACE") != nullptr;
  return enabled;
}

void wedge_trace(std::string_view text) {
  diag_line_parts({"WEDGE_TRACE: ", text});
}

std::atomic<uint64_t>& drain_appends() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

void fatal(std::string_view line) {
  diag_line(line);
  std::abort();
}

}  // namespace kiv
