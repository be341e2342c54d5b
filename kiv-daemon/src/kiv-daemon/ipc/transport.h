// Connection set-up between a brain and the broker: listener, client connect, and the hello.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "base/stream.h"
#include "kiv-daemon/ipc/frame.h"
#include "platform/localsocket.h"

namespace kiv::daemon {

// Binds the broker's listener under a plain name; the platform's error is returned unchanged.
IoResult<platform::LocalListener> bind_listener(std::string_view name);

// Connects to the listener of `name` (fails when none exists yet; callers retry).
IoResult<platform::LocalStream> connect(std::string_view name);

// Writes the hello frame {"protocol_version":1,"role":...} of kind "hello". No answer follows.
IoResult<void> send_hello(ByteWriter& stream, Role role);

// Reads the first frame of a connection and checks it is a hello of the expected role with a
// supported version. Every failure is an InvalidData error (or the read's own error).
IoResult<Hello> read_hello(ByteReader& reader, Role expected);

}  // namespace kiv::daemon
