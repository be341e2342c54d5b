// What a frame carries: the Envelope (kiv-daemon/ipc/msg/envelope.h), the Hello that opens every
// connection, and its check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"
#include "kiv-daemon/ipc/msg/envelope.h"

namespace kiv::daemon {

inline constexpr uint32_t MIN_PROTOCOL_VERSION = 1;

enum class Role { Broker, Brain };

// "Broker" / "Brain": how handshake errors name a role.
std::string_view role_message_name(Role role);

struct Hello {
  uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

  // Succeeds for a version of at least MIN_PROTOCOL_VERSION (no upper bound) and the expected
  // role; the version is checked first.
  tl::expected<void, struct HandshakeError> check(Role expected) const;
};

// The failure of Hello::check.
struct HandshakeError {
  enum class Kind { IncompatibleVersion, UnexpectedRole } kind;
  uint32_t peer = 0;            // IncompatibleVersion
  uint32_t min_supported = 0;   // IncompatibleVersion
  Role expected = Role::Brain;  // UnexpectedRole
  Role got = Role::Brain;       // UnexpectedRole

  std::string message() const;
};

}  // namespace kiv::daemon

namespace kiv::rec {
template <>
struct EnumDesc<daemon::Role> {
  static constexpr std::array<std::pair<daemon::Role, std::string_view>, 2> values{
      {{daemon::Role::Broker, "broker"}, {daemon::Role::Brain, "brain"}}};
};
template <>
struct RecordDesc<daemon::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto members = std::make_tuple(
      req("protocol_version", &daemon::Hello::protocol_version), req("role", &daemon::Hello::role));
};
}  // namespace kiv::rec
