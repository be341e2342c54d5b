/*
 * Judges a peer's opening Hello and words the refusal: a failed check fills only the error members
 * its kind uses, and message() reads that same set.
 */
#include "kiv-daemon/ipc/frame.h"

#include "base/strcat.h"

namespace kiv::daemon {

std::string_view role_message_name(Role role) {
  return role == Role::Broker ? "Broker" : "Brain";
}

std::string HandshakeError::message() const {
  if (kind == Kind::IncompatibleVersion) {
    return str_cat("peer protocol version ", peer, " below minimum supported ", min_supported);
  }
  return str_cat("expected peer role ", role_message_name(expected), ", got ",
                 role_message_name(got));
}

tl::expected<void, HandshakeError> Hello::check(Role expected) const {
  const Hello& hello = *this;
  // Only a lower bound is tested, so a newer peer passes. With the minimum at 1, version 0 gives
  // "peer protocol version 0 below minimum supported 1".
  if (hello.protocol_version < MIN_PROTOCOL_VERSION) {
    HandshakeError e{HandshakeError::Kind::IncompatibleVersion};
    e.peer = hello.protocol_version;
    e.min_supported = MIN_PROTOCOL_VERSION;
    return tl::unexpected(e);
  }
  if (hello.role != expected) {
    HandshakeError e{HandshakeError::Kind::UnexpectedRole};
    e.expected = expected;
    e.got = hello.role;
    return tl::unexpected(e);
  }
  return {};
}

}  // namespace kiv::daemon
