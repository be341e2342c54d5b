#include "kiv-daemon/broker/broker.h"

#include "base/diag.h"

namespace kiv::daemon {

std::atomic<uint64_t>& drain_appends() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

void wedge_trace(std::string_view text) {
  std::string line = "WEDGE_TRACE: ";
  line.append(text);
  diag_line(line);
}

}  // namespace kiv::daemon
