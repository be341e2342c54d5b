// Finding an endpoint from its id alone. A dial to an address without a direct address asks the
// endpoint's discovery; an endpoint publishes its own address there while it is bound.
// Discovery across machines (a directory service, multicast) is not provided.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/io_error.h"
#include "platform/quic/endpoint_addr.h"

namespace kiv::platform::quic {

// Implementations may block (files, sockets): the endpoint calls them on the runtime's blocking
// pool, never on its I/O thread. They are called from several threads.
class Discovery {
 public:
  virtual ~Discovery() = default;
  virtual std::optional<EndpointAddr> resolve(const EndpointId& id) = 0;
  virtual IoResult<void> publish(const EndpointAddr& own) = 0;
  virtual void unpublish(const EndpointId& id) = 0;
};

// A table in memory, for tests and for callers that learn addresses elsewhere.
class TableDiscovery final : public Discovery {
 public:
  void insert(EndpointAddr addr);
  void remove(const EndpointId& id);

  std::optional<EndpointAddr> resolve(const EndpointId& id) override;
  IoResult<void> publish(const EndpointAddr& own) override;
  void unpublish(const EndpointId& id) override;

 private:
  std::mutex mu_;
  std::map<EndpointId, EndpointAddr> table_;
};

// Endpoints of one user on one machine find each other through files in a directory that only
// that user can enter (0700, owned by the user; anything else is refused): each bound endpoint
// writes "<id hex>.json" (0600) holding its address in the JSON form, and removes it when it
// closes.
class LocalDiscovery final : public Discovery {
 public:
  // $XDG_RUNTIME_DIR/kiv-core/endpoints when XDG_RUNTIME_DIR is set, else
  // /tmp/kiv-core-<uid>/endpoints.
  static std::filesystem::path default_dir();
  // Creates the directory (and its parent) 0700 when missing; refuses one that is not a directory
  // owned by this user with no group or other permissions.
  static IoResult<std::shared_ptr<LocalDiscovery>> open(const std::filesystem::path& dir);

  std::optional<EndpointAddr> resolve(const EndpointId& id) override;
  IoResult<void> publish(const EndpointAddr& own) override;
  void unpublish(const EndpointId& id) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit LocalDiscovery(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace kiv::platform::quic
