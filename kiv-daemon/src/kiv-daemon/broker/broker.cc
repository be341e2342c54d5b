#include "kiv-daemon/broker/broker.h"

#include <thread>

#include "base/diag.h"
#include "base/thread.h"
#include "kiv-daemon/broker/connection.h"
#include "kiv-daemon/broker/effect.h"
#include "kiv-daemon/ipc/transport.h"
#include "kiv-store/perch.h"
#include "kiv-term/pty.h"
#include "platform/memory.h"

namespace kiv::daemon {

namespace {
// Blocks this large or larger are unmapped when freed.
constexpr size_t kLargeBlock = 256 << 10;
}  // namespace

IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view name) {
  return bind_with_host(name, effects_log_path(), nullptr);
}

IoResult<std::shared_ptr<Broker>> Broker::bind_with_host(std::string_view name,
                                                         const std::filesystem::path& journal,
                                                         std::shared_ptr<NetHost> host) {
  return bind_with(name, journal, std::move(host), 4096);
}

IoResult<std::shared_ptr<Broker>> Broker::bind_with(std::string_view name,
                                                    const std::filesystem::path& journal,
                                                    std::shared_ptr<NetHost> host,
                                                    size_t ring_capacity, BrokerOptions options) {
  auto listener = bind_listener(name);
  if (!listener) return tl::unexpected(std::move(listener.error()));
  // Frame bodies of up to 16 MiB come and go with the clients; memory they held goes back to the
  // system when they are freed, so what a client made the broker hold ends with it.
  platform::return_freed_blocks_from(kLargeBlock);
  auto effects = EffectJournal::open(journal);
  if (!effects) return tl::unexpected(std::move(effects.error()));
  auto broker = std::make_shared<Broker>(std::move(*listener));
  broker->journal = std::move(*effects);
  broker->ring_capacity = ring_capacity;
  broker->net = std::move(host);
  broker->options = options;
  return broker;
}

IoError Broker::serve(const std::shared_ptr<Broker>& broker) {
  for (;;) {
    auto conn = broker->listener.accept();
    if (!conn) {
      // One EMFILE or aborted connection must not stop a long-lived daemon from accepting again.
      if (platform::is_transient_accept_error(conn.error())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return conn.error();
    }
    spawn_detached("kiv-conn", [broker, stream = std::move(*conn)]() mutable {
      (void)serve_connection(broker, std::move(stream));
    });
  }
}

std::optional<uint32_t> Broker::session_pid(uint64_t session_id) const {
  MutexLock lock(sessions->mu);
  auto it = sessions->entries.find(session_id);
  if (it == sessions->entries.end()) return std::nullopt;
  return it->second.pty->pid();
}

size_t Broker::session_count() const {
  MutexLock lock(sessions->mu);
  return sessions->entries.size();
}

std::filesystem::path effects_log_path() {
  return store::home_dir() / "daemon-effects.log";
}

}  // namespace kiv::daemon
