// The envelope record every frame body holds: a version, the message kind and the message itself.
// It lies below the frame codec so that the builders can make envelopes without the codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"

namespace kiv::daemon {

using json::Json;

inline constexpr uint32_t PROTOCOL_VERSION = 1;

// The frame body: a version, the message kind and the message itself.
struct Envelope {
  uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;

  // Every envelope this system sends is made here: protocol_version 1.
  static Envelope make(std::string_view kind, Json payload) {
    return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
  }
};

}  // namespace kiv::daemon

namespace kiv::rec {
template <>
struct RecordDesc<daemon::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto members = std::make_tuple(
      req("protocol_version", &daemon::Envelope::protocol_version),
      req("kind", &daemon::Envelope::kind), dflt("payload", &daemon::Envelope::payload));
};
}  // namespace kiv::rec
