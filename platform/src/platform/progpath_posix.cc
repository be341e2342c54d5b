/*
 * Stateless helpers that cut a PATH value into directories, build a candidate path from one, and
 * test that path against the file system.
 */
#include "platform/progpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {

std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    size_t colon = value.find(':');
    // With no colon left this takes the whole rest, so "/bin:" gives "/bin" and then "".
    out.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    value.remove_prefix(colon + 1);
  }
}

std::string join_search_path(std::string_view dir, std::string_view name) {
  std::string out;
  if (dir.empty()) {
    out = "./";
  } else {
    out = dir;
    if (out.back() != '/') out.push_back('/');
  }
  out.append(name);
  return out;
}

bool is_program_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks the effective user and group ids, which exec goes by, instead of the real
  // ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace kiv::platform
