// The one error type of the I/O path: a kind, a message, and the OS error code when a system
// call failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kiv {

enum class IoErrorKind {
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  AddrInUse,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  TimedOut,
  WouldBlock,
  Interrupted,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::optional<int> os_code;

  IoError() = default;
  IoError(IoErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  // An error of a failed system call: the kind follows the errno value, the message is the
  // system's text followed by " (os error N)".
  static IoError from_errno(int err);
  // The same with a context prefix: "<context>: <system text> (os error N)".
  static IoError from_errno(int err, std::string_view context);

  // What a user reads: the message (OS errors already carry their code in it).
  const std::string& to_string() const { return message; }
};

IoErrorKind io_error_kind_from_errno(int err);

template <class T>
using IoResult = tl::expected<T, IoError>;

inline tl::unexpected<IoError> io_err(IoErrorKind kind, std::string message) {
  return tl::unexpected<IoError>(IoError(kind, std::move(message)));
}
inline tl::unexpected<IoError> io_errno(int err) {
  return tl::unexpected<IoError>(IoError::from_errno(err));
}

}  // namespace kiv
