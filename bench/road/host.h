// A broker in a process of its own (tools/kiv-broker-host), so its memory and descriptors can be
// measured apart from the brains that drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/process.h"

namespace kiv::bench {

class HostProcess {
 public:
  // Starts `program` on a fresh socket name and waits for its "ready <name>" line. The data
  // directory is this process's KIV_HOME; the host's stderr is this process's.
  explicit HostProcess(const std::string& program);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  const std::string& name() const { return name_; }
  uint32_t pid() const { return child_->process_id(); }
  // Resident memory in KiB (VmRSS).
  size_t rss_kib() const;

 private:
  std::string name_;
  std::unique_ptr<platform::PipedChild> child_;
};

}  // namespace kiv::bench
