// Test support: local socket names that no other test uses, and a connection over a real local
// socket set up in one step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/localsocket.h"

namespace kiv::testing {

// "kiv-test-<what>-<pid>-<n>.sock": a name no other test of this process or of another one running
// at the same time binds.
std::string unique_socket_name(std::string_view what);

// Both ends of a connection over a real local socket, and the listener it came through (still
// bound, so that a test can hand it on). A step that fails is a test failure and leaves its part,
// and those after it, empty.
struct LocalLink {
  std::string name;
  std::optional<platform::LocalListener> listener;
  std::optional<platform::LocalStream> connected;  // the end that connected
  std::optional<platform::LocalStream> accepted;   // the listener's end
};

// Binds a listener on a fresh name, connects to it and accepts the connection.
LocalLink local_link(std::string_view what);

}  // namespace kiv::testing
