// The inject floor of a session with a translation program. While an injection types the
// program's keys into the session, the floor is open and operator input is held in it; the flush
// after the injection releases the held input into the input queue, behind the injected keys, so
// injected keystrokes are never interleaved with the operator's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/guarded.h"

namespace kiv::daemon {

class InputWriter;

// Every operation is called with the floor's mutex held. The floor closes only when its buffer
// is empty, so no held input is ever left behind in a closed floor.
struct InjectFloor {
  std::vector<uint8_t> buffer;  // operator input held back, in arrival order
  bool open = false;

  // Opens the floor with an empty buffer.
  void open_floor();
  // When open: appends the bytes and returns true. When closed: returns false.
  bool buffer_if_open(std::span<const uint8_t> bytes);
  // Moves the whole buffer out, leaving the floor open; with nothing held, closes the floor and
  // returns none.
  std::optional<std::vector<uint8_t>> take();
};

using SharedFloor = std::shared_ptr<Guarded<InjectFloor>>;

// The per-session link to a running translation program. The inject worker holds the same floor
// and fault flag.
class TranslationBridge {
 public:
  SharedFloor floor = std::make_shared<Guarded<InjectFloor>>();
  // Set once when the program faulted, never cleared; relaxed ordering.
  std::shared_ptr<std::atomic<bool>> faulted = std::make_shared<std::atomic<bool>>(false);
};

// Releases the held operator input into the input queue, one chunk per take, until the floor is
// found empty and closes.
void flush_inject_floor(Guarded<InjectFloor>& floor, InputWriter& writer);

}  // namespace kiv::daemon
