/*
 * Passes bind and connect on to the platform's local sockets, and carries the hello, a single
 * frame in which one side states its role and the other checks it.
 */
#include "kiv-daemon/ipc/transport.h"

#include "base/json.h"
#include "base/record.h"
#include "kiv-daemon/ipc/codec.h"

namespace kiv::daemon {

IoResult<platform::LocalListener> bind_listener(std::string_view name) {
  return platform::LocalListener::bind(name);
}

IoResult<platform::LocalStream> connect(std::string_view name) {
  return platform::LocalStream::connect(name);
}

IoResult<void> send_hello(ByteWriter& stream, Role role) {
  return write_frame(stream, Envelope::make("hello", rec::encode(Hello::make(role))));
}

IoResult<Hello> read_hello(ByteReader& reader, Role expected) {
  auto env = read_frame(reader);
  if (!env) return tl::unexpected(std::move(env.error()));
  // The kind is checked before the payload is decoded, so a wrong frame is reported by its kind.
  // The kind comes from the other side and is quoted as JSON to keep odd characters out of the
  // message.
  if (env->kind != "hello")
    return io_err(IoErrorKind::InvalidData,
                  "expected hello frame, got kind " + json::quote(env->kind));
  auto hello = rec::decode<Hello>(env->payload);
  if (!hello) return io_err(IoErrorKind::InvalidData, std::move(hello.error()));
  if (auto ok = hello->check(expected); !ok)
    return io_err(IoErrorKind::InvalidData, ok.error().message());
  return *hello;
}

}  // namespace kiv::daemon
