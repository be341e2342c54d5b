#include "platform/file_replace.h"

#include <cerrno>
#include <cstdio>

namespace kiv::platform {

IoResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return io_errno(errno);
  return {};
}

bool is_transient_replace_error(int os_code) {
  return os_code == EBUSY || os_code == ETXTBSY || os_code == EINTR;
}

}  // namespace kiv::platform
