// Arbitrary bytes as the content of the effect journal file, read as the broker reads it at bind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv-daemon/broker/effect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = kiv::daemon::parse_journal(text);
  if (!keys) return 0;
  // A key is never both done and pending.
  for (const auto& k : keys->pending) {
    if (keys->done.contains(k)) std::abort();
  }
  // A torn tail is exactly a last line without its line feed.
  if (keys->torn_tail != (!text.empty() && text.back() != '\n')) std::abort();
  return 0;
}
