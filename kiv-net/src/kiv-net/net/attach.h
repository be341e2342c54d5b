// What a subscriber asks to become when it attaches to a session.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "base/record.h"

namespace kiv::net {

enum class AttachIntent {
  Viewer,   // watch the output
  Control,  // become the interactive controller (the value when a request names none)
  Take,     // take control from the current controller
};

inline AttachIntent default_attach_intent() {
  return AttachIntent::Control;
}

}  // namespace kiv::net

namespace kiv::rec {
template <>
struct EnumDesc<net::AttachIntent> {
  static constexpr std::array<std::pair<net::AttachIntent, std::string_view>, 3> values{
      {{net::AttachIntent::Viewer, "viewer"},
       {net::AttachIntent::Control, "control"},
       {net::AttachIntent::Take, "take"}}};
};
}  // namespace kiv::rec
