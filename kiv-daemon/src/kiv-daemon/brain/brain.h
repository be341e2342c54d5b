// The brain's client of one broker connection: requests out, typed events in, with the sequence
// filters that keep replayed output from being seen twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "kiv-daemon/ipc/frame.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-net/net/attach.h"
#include "platform/localsocket.h"

namespace kiv::daemon {

// What a brain hands to its successor.
struct Snapshot {
  uint64_t session_id = 0;
  uint64_t logic_generation = 0;
  uint64_t next_output_seq = 0;
  uint64_t gen_start = 0;
  bool operator==(const Snapshot&) const = default;
};

// A chunk of session output, its base64 already decoded.
struct OutputBytes {
  std::vector<uint8_t> bytes;
  uint64_t session_id = 0;
  uint64_t seq = 0;
};

// A chunk of stream data, its base64 already decoded.
struct StreamBytes {
  std::vector<uint8_t> bytes;
  uint64_t stream_id = 0;
  uint64_t seq = 0;
};

// An envelope of a kind the reader does not decode ("endpoint-injected", "brain-restarted", ...).
struct OtherEnvelope {
  Envelope envelope;
};

// One event for the brain's logic, one alternative per kind, in the order kinds are matched.
using BrainEvent =
    std::variant<OutputBytes, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                 ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened,
                 NetSent, NetStreamsReply, SessionsReply, PairJoinReply, StreamBytes, NetStreamEof,
                 NetPresenceEvent, ErrorEvent, OtherEnvelope>;

using Deadline = std::chrono::steady_clock::time_point;

class Brain {
 public:
  // A cold-started brain: no session yet, generation 0.
  static IoResult<Brain> connect(std::string_view name, uint64_t gen_start);
  // The successor of a brain being replaced: takes the snapshot's session, generation + 1 and
  // output position, and subscribes again as controller from that position (not awaiting the
  // reply).
  static IoResult<Brain> resume(std::string_view name, const Snapshot& snapshot,
                                uint64_t gen_start);
  // A cold-started brain whose events come through a reader thread, so reads can have deadlines.
  static IoResult<Brain> connect_threaded(std::string_view name, uint64_t gen_start);

  Brain(Brain&&) noexcept;
  Brain& operator=(Brain&&) noexcept;
  ~Brain();  // closes the connection; no farewell frame

  // Fatal when the brain has no session yet.
  Snapshot snapshot() const;

  // Sends the spawn and waits for its "spawned" (or "error") answer; returns the session id.
  IoResult<uint64_t> spawn(const SpawnReq& request);
  // Input bytes for the current session; no answer is awaited.
  IoResult<void> input(std::span<const uint8_t> bytes);
  // Asks the broker to end the current session; its "exit" event follows.
  IoResult<void> kill();
  IoResult<void> subscribe(uint64_t session_id, uint64_t from_seq, net::AttachIntent intent,
                           std::optional<std::string> by);
  // Writes one request envelope.
  IoResult<void> send(std::string_view kind, Json payload);
  // Writes one "net-stream-send" for these bytes, in the compact form the broker reads without
  // building a JSON value; no answer is awaited.
  IoResult<void> stream_send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish);

  IoResult<uint64_t> current_session() const;
  uint64_t logic_generation() const { return logic_generation_; }
  uint64_t gen_start() const { return gen_start_; }
  uint64_t next_output_seq() const { return next_output_seq_; }
  const std::map<uint64_t, uint64_t>& session_next_seq() const { return session_next_seq_; }

  // The next event that passes the filters. The deadline bounds every read (threaded form only).
  IoResult<BrainEvent> next_event_deadline(std::optional<Deadline> deadline);
  IoResult<BrainEvent> next_event() { return next_event_deadline(std::nullopt); }
  // The next envelope from the connection.
  IoResult<Envelope> read_envelope(std::optional<Deadline> deadline);
  // Reads events, appending output to `out`, until `out` holds `marker`; returns the number of the
  // last chunk accepted (next_output_seq - 1, or 0).
  IoResult<uint64_t> read_until(std::span<const uint8_t> marker, std::string& out);

  struct Threaded;  // the queue fed by the reader thread, and the write half

 private:
  Brain() = default;
  static IoResult<Brain> connect_stream(std::string_view name, uint64_t gen_start);
  ByteWriter& writer();
  // The output filter: true to deliver the chunk, false to drop a repeat, or the gap error.
  IoResult<bool> pass_output(uint64_t session_id, uint64_t seq);

  std::optional<uint64_t> session_;
  std::optional<uint64_t> presence_next_seq_;
  std::unique_ptr<platform::LocalStream> direct_;
  std::unique_ptr<BufferedReader> direct_in_;  // reads of direct_, a buffer-full at a time
  std::shared_ptr<Threaded> threaded_;
  std::map<uint64_t, uint64_t> stream_next_seq_;
  std::map<uint64_t, uint64_t> session_next_seq_;
  uint64_t logic_generation_ = 0;
  uint64_t gen_start_ = 0;
  uint64_t next_output_seq_ = 0;
};

// Whether `marker` occurs in `buffer` (an empty marker always does).
bool contains_marker(std::string_view buffer, std::span<const uint8_t> marker);

}  // namespace kiv::daemon
