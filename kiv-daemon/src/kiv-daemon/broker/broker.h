// The broker: the long-lived owner of every session, bound to a local-socket name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/mutex.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "platform/localsocket.h"

namespace kiv::term {
class PtySession;
class OutputReader;
}  // namespace kiv::term

namespace kiv::daemon {

class EffectJournal;      // broker/effect.h
class InputWriter;        // broker/input.h
class OutputLog;          // broker/output_log.h
class TranslationBridge;  // broker/inject.h
class NetHost;            // network/nethost.h

// One running session: its child under a pty and everything that serves it. Inserted once every
// part started; removed once, by the session's exit watcher. Members are released in this order.
struct SessionEntry {
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<term::OutputReader> reader;
  std::shared_ptr<Guarded<OutputLog>> log;
  std::string endpoint;
  std::shared_ptr<TranslationBridge> translation;  // null: none
};

// Whether the session has ended: its child was reaped. From then on the session is gone for every
// request, while its exit watcher hands the last output and "exit" to the subscribers of that
// moment and then removes the entry.
bool session_ended(const SessionEntry& entry);
// The answer to a request for a session that is not in the table or has ended.
std::string no_such_session(uint64_t session_id);

struct SessionTable {
  Mutex mu;
  std::map<uint64_t, SessionEntry> entries KIV_GUARDED_BY(mu);
};

// Settings a deployment keeps at their defaults and tests shorten.
struct BrokerOptions {
  // Bound on one frame write to a brain that stopped reading.
  std::chrono::milliseconds send_timeout = kDefaultSendTimeout;
  // The clock of the output logs' controller stall rule; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> output_clock;
  // Test seams of a session's end. The exit watcher calls `on_session_ended` with the session id
  // once the session has ended and before it hangs the terminal up, drains it and removes the
  // session, so a test can hold that stretch open. The output reader pauses
  // `output_chunk_delay` before it hands on each chunk, as a reader that gets the processor late
  // would, so the child's last output is still in the terminal when the child ends.
  std::function<void(uint64_t session_id)> on_session_ended;
  std::chrono::milliseconds output_chunk_delay{0};
};

class Broker {
 public:
  // bind_with(name, effects_log_path(), no host, 4096).
  static IoResult<std::shared_ptr<Broker>> bind(std::string_view name);
  // bind_with with a ring capacity of 4096.
  static IoResult<std::shared_ptr<Broker>> bind_with_host(std::string_view name,
                                                          const std::filesystem::path& journal,
                                                          std::shared_ptr<NetHost> host);
  // Creates the listener, then opens the journal; either failing fails the bind.
  static IoResult<std::shared_ptr<Broker>> bind_with(std::string_view name,
                                                     const std::filesystem::path& journal,
                                                     std::shared_ptr<NetHost> host,
                                                     size_t ring_capacity,
                                                     BrokerOptions options = {});

  // The accept loop, on the calling thread: each connection gets a detached handler thread.
  // Passing accept errors (out of descriptors, aborted connections) pause briefly and go on; the
  // loop returns only with an error of the listener itself.
  static IoError serve(const std::shared_ptr<Broker>& broker);

  std::optional<uint32_t> session_pid(uint64_t session_id) const;
  size_t session_count() const;

  platform::LocalListener listener;
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<EffectJournal> journal;
  std::atomic<uint64_t> next_session_id{1};
  size_t ring_capacity = 4096;
  std::shared_ptr<NetHost> net;                     // set at bind, never replaced
  std::shared_ptr<std::atomic<bool>> restart_flag;  // nothing fills it in this system
  BrokerOptions options;

  explicit Broker(platform::LocalListener l) : listener(std::move(l)) {}
};

// The data directory joined with "daemon-effects.log", resolved afresh on each call.
std::filesystem::path effects_log_path();

}  // namespace kiv::daemon
