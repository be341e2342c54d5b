// Arbitrary bytes as a translation program's output: each line is read as the broker's reader
// reads it (UTF-8 only, trimmed, blank lines skipped), parsed as a key command, and a key
// command's name is turned into bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "kiv-daemon/broker/translation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!kiv::is_valid_utf8(line)) break;  // the reader ends there
    line = kiv::trim_white_space(line);
    if (line.empty()) continue;
    auto cmd = kiv::daemon::parse_key_cmd(line);
    if (cmd && std::holds_alternative<kiv::daemon::KeyCmdKey>(*cmd)) {
      (void)kiv::daemon::key_bytes(std::get<kiv::daemon::KeyCmdKey>(*cmd).key);
    }
    // Names straight from the line too, so the key table and chords get raw text.
    (void)kiv::daemon::key_bytes(line);
  }
  return 0;
}
