// The directory of the build's tools (kiv-broker-host, findstr): KIV_TOOLS_DIR when it is set
// and not empty, else the directory the build was configured with (KIV_BUILD_TOOLS_DIR, defined
// for every target that links the test support).
#pragma once

#include <cstdlib>
#include <string>

namespace kiv::testing {

inline std::string tools_dir() {
  const char* dir = std::getenv("KIV_TOOLS_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(KIV_BUILD_TOOLS_DIR);
}

}  // namespace kiv::testing
