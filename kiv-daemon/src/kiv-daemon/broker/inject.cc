#include "kiv-daemon/broker/inject.h"

#include <mutex>

#include "base/strcat.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/input.h"

namespace kiv::daemon {

void InjectFloor::open_floor() {
  open = true;
  buffer.clear();
}

bool InjectFloor::buffer_if_open(std::span<const uint8_t> bytes) {
  if (!open) return false;
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<uint8_t>> InjectFloor::take() {
  if (buffer.empty()) {
    open = false;
    return std::nullopt;
  }
  return std::exchange(buffer, {});
}

void flush_inject_floor(Guarded<InjectFloor>& floor, InputWriter& writer) {
  uint64_t total = 0;
  for (;;) {
    std::optional<std::vector<uint8_t>> held;
    {
      std::lock_guard lock(floor.mu);
      held = floor.value.take();
    }
    // Input buffered while this runs is picked up by the next take.
    if (!held) break;
    total += held->size();
    (void)writer.enqueue(std::move(*held));
  }
  wedge_trace(str_cat("flush_inject_floor: enqueued ", total,
                      " buffered controller bytes to InputWriter (0 = nothing was "
                      "buffered/flushed)"));
}

}  // namespace kiv::daemon
