// Arbitrary bytes as a connection's incoming stream: frames are read and their envelopes decoded
// until the stream fails, as the broker's connection handler reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memstream.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::MemReader reader(std::string(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; ++i) {
    auto env = kiv::daemon::read_frame(reader);
    if (!env) break;
    // What the broker does with a first frame.
    (void)kiv::rec::decode<kiv::daemon::Hello>(env->payload);
  }
  return 0;
}
