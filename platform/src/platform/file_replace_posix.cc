#include "platform/file_replace.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace kiv::platform {

IoResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return io_errno(errno);
  return {};
}

IoResult<bool> publish_new_file(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // A hard link is made whole or not at all, and never over an existing name.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return io_errno(errno);
}

bool is_transient_replace_error(int os_code) {
  return os_code == EBUSY || os_code == ETXTBSY || os_code == EINTR;
}

}  // namespace kiv::platform
