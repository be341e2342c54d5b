/*
 * Turns an errno value into an IoError: a switch picks the kind, strerror_r supplies the text, and
 * the number itself is kept in os_code. The overload with a context builds on the plain one and
 * replaces only the message, so kind and code come out the same from both.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

namespace kiv {

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    // from_errno still records the number in os_code, so errors that share the kind Other can be
    // told apart.
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(text);
  msg.append(" (os error ");
  msg.append(std::to_string(err));
  msg.push_back(')');
  IoError e(io_error_kind_from_errno(err), std::move(msg));
  e.os_code = err;
  return e;
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e = from_errno(err);
  std::string msg(context);
  msg.append(": ");
  msg.append(e.message);
  e.message = std::move(msg);
  return e;
}

}  // namespace kiv
