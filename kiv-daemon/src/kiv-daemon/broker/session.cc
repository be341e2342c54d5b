// Sessions: spawn, kill, the exit watcher and the "sessions" listing.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/record.h"
#include "base/strcat.h"
#include "base/thread.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/inject.h"
#include "kiv-daemon/broker/input.h"
#include "kiv-daemon/broker/output_log.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-term/pty.h"
#include "kiv-term/reader.h"

namespace kiv::daemon {

namespace {

// Ends the session with its child. From the reap on the session is gone for every request: its
// input queue closes at once, so input that nobody would read is refused rather than dropped.
// The child may have left processes that keep the terminal open (a job that ignores SIGHUP, a
// helper in a session of its own), so the session does not wait for its terminal to close: it
// hangs it up, which wakes an input write that nobody reads and lets the reader take what the
// terminal holds, everything the child wrote included, however late the reader runs. That output
// is queued for the subscribers of this moment, and "exit" after it; then every subscriber's
// queue closes, and the session leaves the table. Its threads end and the terminal closes as the
// last holders let go.
void run_exit_watcher(std::shared_ptr<term::PtySession> pty, std::shared_ptr<InputWriter> input,
                      std::shared_ptr<term::ReaderEnd> reader_end,
                      std::shared_ptr<Guarded<OutputLog>> log, std::shared_ptr<SessionTable> table,
                      uint64_t session_id, const std::function<void(uint64_t)>& on_ended) {
  auto status = pty->wait();
  input->close();  // what is still queued goes with the session
  input.reset();
  if (on_ended) on_ended(session_id);
  pty->hang_up();
  // No time bound: once the terminal was hung up the reader waits for nothing and reads a bounded
  // amount, so it ends; giving up earlier would lose what the child wrote last.
  reader_end->wait();

  SharedFrame exit_frame;
  if (status) {
    // The exit code's 32 bits read as a signed number.
    ExitEvent event{session_id, static_cast<int32_t>(status->code)};
    auto frame = encode_frame(envelope_of(event));
    if (!frame) fatal("ExitEvent serializes");
    exit_frame = std::make_shared<const std::string>(std::move(*frame));
  }
  {
    MutexLock lock(log->mu);
    log->value.close(exit_frame);
  }
  MutexLock lock(table->mu);
  table->entries.erase(session_id);
}

// The output reader's sink: each chunk goes into the session's log, with a delay only when a
// test asks for one.
term::OutputSink output_sink(std::shared_ptr<Guarded<OutputLog>> log,
                             std::chrono::milliseconds delay) {
  if (delay.count() <= 0)
    return [log](std::span<const uint8_t> chunk) { deliver_pty_output(*log, chunk); };
  return [log, delay](std::span<const uint8_t> chunk) {
    std::this_thread::sleep_for(delay);
    deliver_pty_output(*log, chunk);
  };
}

}  // namespace

IdResult handle_spawn(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto spawn = rec::decode<SpawnReq>(req.payload);
  if (!spawn) return tl::unexpected("bad spawn payload: " + spawn.error());
  const auto size = term::TermSize::new_(spawn->rows, spawn->cols);
  std::vector<std::pair<std::string, std::string>> env(spawn->env.begin(), spawn->env.end());
  auto pty = term::PtySession::spawn(spawn->program, spawn->args, size, spawn->cwd, env);
  if (!pty) return tl::unexpected("spawn failed: " + pty.error().to_string());
  std::shared_ptr<term::PtySession> session = std::move(*pty);

  const uint64_t session_id = broker.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const std::optional<uint32_t> pid = session->pid();
  auto input = InputWriter::start(session, spawn->endpoint);
  auto log = std::make_shared<Guarded<OutputLog>>(session_id, broker.ring_capacity, spawn->endpoint,
                                                  spawn->rows, spawn->cols,
                                                  broker_output_env(broker.options.output_clock));
  {
    MutexLock lock(log->mu);
    log->value.set_controller(conn, std::nullopt, 0);
  }
  auto reader =
      term::OutputReader::start(*session, output_sink(log, broker.options.output_chunk_delay));
  if (!reader) {
    // The child started but nothing will read or reap it: end it rather than leave it running.
    session->kill();
    (void)session->wait();
    return tl::unexpected("drain failed: " + reader.error().to_string());
  }
  // A named translation program runs beside the session; one that cannot start leaves it without.
  std::shared_ptr<TranslationBridge> translation;
  if (spawn->translation_binary)
    translation = start_translation(spawn->endpoint, input, *spawn->translation_binary);
  std::shared_ptr<term::ReaderEnd> reader_end = reader->ended;
  {
    MutexLock lock(broker.sessions->mu);
    broker.sessions->entries.emplace(
        session_id,
        SessionEntry{session, input, std::make_shared<term::OutputReader>(std::move(*reader)), log,
                     spawn->endpoint, std::move(translation)});
  }
  spawn_detached("kiv-exit", [session, input, reader_end, log, table = broker.sessions, session_id,
                              on_ended = broker.options.on_session_ended] {
    run_exit_watcher(session, input, reader_end, log, table, session_id, on_ended);
  });
  send_envelope(conn, envelope_of(Spawned{session_id, pid}));
  return session_id;
}

HandlerResult handle_kill(Broker& broker, const Envelope& req) {
  auto kill = rec::decode<KillReq>(req.payload);
  if (!kill) return tl::unexpected("bad kill payload: " + kill.error());
  MutexLock lock(broker.sessions->mu);
  auto it = broker.sessions->entries.find(kill->session_id);
  if (it == broker.sessions->entries.end() || session_ended(it->second))
    return tl::unexpected(no_such_session(kill->session_id));
  it->second.pty->kill();
  return {};
}

bool session_ended(const SessionEntry& entry) {
  // The exit watcher closes the input queue first thing after the reap.
  return entry.input != nullptr && entry.input->closed();
}

std::string no_such_session(uint64_t session_id) {
  return str_cat("no such session ", session_id);
}

SessionInfo session_info(const std::string& endpoint, uint64_t session_id,
                         const std::shared_ptr<Guarded<OutputLog>>& log) {
  MutexLock lock(log->mu);
  return SessionInfo{session_id, endpoint, log->value.current_resume_seq(),
                     log->value.controller_by()};
}

void handle_sessions(Broker& broker, const ConnRef& conn) {
  struct Taken {
    std::string endpoint;
    uint64_t id;
    std::shared_ptr<Guarded<OutputLog>> log;
  };
  std::vector<Taken> taken;
  {
    MutexLock lock(broker.sessions->mu);
    for (const auto& [id, entry] : broker.sessions->entries) {
      if (!session_ended(entry)) taken.push_back({entry.endpoint, id, entry.log});
    }
  }
  SessionsReply reply;
  for (const Taken& t : taken)
    reply.sessions.push_back(session_info(t.endpoint, t.id, t.log));
  send_envelope(conn, envelope_of(reply));
}

}  // namespace kiv::daemon
