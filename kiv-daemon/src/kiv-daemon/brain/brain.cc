#include "kiv-daemon/brain/brain.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/diag.h"
#include "base/record.h"
#include "base/strcat.h"
#include "base/thread.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/transport.h"

namespace kiv::daemon {

// The threaded form: a reader thread forwards every envelope (or the read error that ended it)
// into a queue; requests go to the write half.
struct Brain::Threaded {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<IoResult<Envelope>> items;
  bool sender_gone = false;
  std::unique_ptr<platform::LocalSendHalf> send;
};

namespace {

uint64_t next_after(uint64_t seq) {
  if (seq == std::numeric_limits<uint64_t>::max()) fatal("sequence number overflow");
  return seq + 1;
}

template <class R>
IoResult<R> decode_payload(const Envelope& env) {
  auto r = rec::decode<R>(env.payload);
  if (!r) return io_err(IoErrorKind::InvalidData, std::move(r.error()));
  return std::move(*r);
}

IoResult<std::vector<uint8_t>> decode_data(const std::string& b64) {
  auto bytes = decode_b64(b64);
  if (!bytes) return io_err(IoErrorKind::InvalidData, std::move(bytes.error()));
  return std::move(*bytes);
}

// A request record as its payload value; a record that cannot be encoded ends the process.
template <class R>
Json encode_or_die(const R& record) {
  return std::move(envelope_of(record).payload);
}

// Turns a decoded record into the event, or passes its error on.
template <class R>
IoResult<BrainEvent> as_event(IoResult<R> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return BrainEvent(std::move(*r));
}

// An event whose record is handed on as it is, decoded by the record the event table names for
// its kind. The kinds whose record is not itself an event have readers of their own.
template <EventKind K>
IoResult<BrainEvent> decode_as_is(const Envelope& env) {
  using R = event_record_t<K>;
  if constexpr (std::is_constructible_v<BrainEvent, R>) {
    return as_event(decode_payload<R>(env));
  } else {
    fatal(str_cat("no event is made of the record of \"", kind_text(K), "\""));
  }
}

template <size_t... I>
IoResult<BrainEvent> decode_event(EventKind kind, const Envelope& env, std::index_sequence<I...>) {
  std::optional<IoResult<BrainEvent>> out;
  (void)((kind == static_cast<EventKind>(I) &&
          (out = decode_as_is<static_cast<EventKind>(I)>(env), true)) ||
         ...);
  return std::move(*out);
}

// The error of a numbered series that skipped ahead: "<what> gap: got seq <seq> want <want>".
IoError gap_error(std::string_view what, uint64_t seq, uint64_t want) {
  return IoError(IoErrorKind::InvalidData, str_cat(what, " gap: got seq ", seq, " want ", want));
}

// One step of the filter of a numbered series whose next number is `want`: a number below it is
// a repeat to drop (false), one above it a gap (the error, `what` naming the series), and the
// number itself is delivered (true) and moves `want` past it.
template <class What>
IoResult<bool> take_in_order(uint64_t& want, uint64_t seq, What&& what) {
  if (seq < want) return false;
  if (seq > want) return tl::unexpected(gap_error(what(), seq, want));
  want = next_after(seq);
  return true;
}

}  // namespace

Brain::Brain(Brain&&) noexcept = default;
Brain& Brain::operator=(Brain&&) noexcept = default;

Brain::~Brain() {
  // The reader thread of the threaded form ends when its read sees the closed connection.
  if (threaded_ && threaded_->send) threaded_->send->shutdown_both();
}

IoResult<Brain> Brain::connect_stream(std::string_view name, uint64_t gen_start) {
  auto stream = daemon::connect(name);
  if (!stream) return tl::unexpected(std::move(stream.error()));
  if (auto ok = send_hello(*stream, Role::Brain); !ok) return tl::unexpected(std::move(ok.error()));
  Brain brain;
  brain.direct_ = std::make_unique<platform::LocalStream>(std::move(*stream));
  brain.direct_in_ = std::make_unique<BufferedReader>(*brain.direct_);
  brain.gen_start_ = gen_start;
  return brain;
}

IoResult<Brain> Brain::connect(std::string_view name, uint64_t gen_start) {
  return connect_stream(name, gen_start);
}

IoResult<Brain> Brain::connect_threaded(std::string_view name, uint64_t gen_start) {
  auto brain = connect_stream(name, gen_start);
  if (!brain) return brain;
  brain->direct_in_.reset();  // nothing was read through it yet
  auto [recv, send] = std::move(*brain->direct_).split();
  brain->direct_.reset();
  auto shared = std::make_shared<Threaded>();
  shared->send = std::make_unique<platform::LocalSendHalf>(std::move(send));
  brain->threaded_ = shared;
  spawn_detached("kiv-brain-rd", [shared, r = std::move(recv)]() mutable {
    BufferedReader in(r);
    for (;;) {
      auto env = read_frame(in);
      const bool ended = !env;
      {
        std::lock_guard lock(shared->mu);
        shared->items.push_back(std::move(env));
        if (ended) shared->sender_gone = true;
      }
      shared->cv.notify_all();
      if (ended) return;
    }
  });
  return brain;
}

IoResult<Brain> Brain::resume(std::string_view name, const Snapshot& snapshot, uint64_t gen_start) {
  auto brain = connect_stream(name, gen_start);
  if (!brain) return brain;
  brain->session_ = snapshot.session_id;
  brain->session_next_seq_[snapshot.session_id] = snapshot.next_output_seq;
  if (snapshot.logic_generation == std::numeric_limits<uint64_t>::max())
    fatal("logic generation overflow");
  brain->logic_generation_ = snapshot.logic_generation + 1;
  brain->next_output_seq_ = snapshot.next_output_seq;
  if (auto ok = brain->subscribe(snapshot.session_id, snapshot.next_output_seq,
                                 net::AttachIntent::Control, std::nullopt);
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return brain;
}

Snapshot Brain::snapshot() const {
  if (!session_) fatal("snapshot before a session exists");
  return Snapshot{*session_, logic_generation_, next_output_seq_, gen_start_};
}

ByteWriter& Brain::writer() {
  if (direct_) return *direct_;
  return *threaded_->send;
}

IoResult<void> Brain::send(std::string_view kind, Json payload) {
  return write_frame(writer(), Envelope::make(kind, std::move(payload)));
}

IoResult<void> Brain::stream_send(uint64_t stream_id, std::span<const uint8_t> bytes,
                                  bool finish) {
  auto frame = stream_send_frame(stream_id, bytes, std::nullopt, finish);
  if (!frame) return tl::unexpected(std::move(frame.error()));
  return write_encoded_frame(writer(), *frame);
}

IoResult<uint64_t> Brain::current_session() const {
  if (!session_) return io_err(IoErrorKind::NotFound, "no active session");
  return *session_;
}

IoResult<uint64_t> Brain::spawn(const SpawnReq& request) {
  if (auto ok = send("spawn", encode_or_die(request)); !ok) return tl::unexpected(ok.error());
  for (;;) {
    auto event = next_event();
    if (!event) return tl::unexpected(std::move(event.error()));
    if (auto* spawned = std::get_if<Spawned>(&*event)) {
      session_ = spawned->session_id;
      return spawned->session_id;
    }
    if (auto* error = std::get_if<ErrorEvent>(&*event))
      return io_err(IoErrorKind::Other, error->message);
  }
}

IoResult<void> Brain::input(std::span<const uint8_t> bytes) {
  auto session = current_session();
  if (!session) return tl::unexpected(std::move(session.error()));
  InputReq req;
  req.session_id = *session;
  req.data_b64 = encode_b64(bytes);
  req.ack = true;
  return send("input", encode_or_die(req));
}

IoResult<void> Brain::kill() {
  auto session = current_session();
  if (!session) return tl::unexpected(std::move(session.error()));
  return send("kill", encode_or_die(KillReq{*session}));
}

IoResult<void> Brain::subscribe(uint64_t session_id, uint64_t from_seq, net::AttachIntent intent,
                                std::optional<std::string> by) {
  // Only a resumed brain keeps per-session positions; a cold-started one stays strict.
  if (!session_next_seq_.empty()) session_next_seq_[session_id] = from_seq;
  SubscribeReq req;
  req.session_id = session_id;
  req.from_seq = from_seq;
  req.intent = intent;
  req.by = std::move(by);
  return send("subscribe", encode_or_die(req));
}

IoResult<Envelope> Brain::read_envelope(std::optional<Deadline> deadline) {
  if (direct_) return read_frame(*direct_in_);
  Threaded& t = *threaded_;
  std::unique_lock lock(t.mu);
  auto ready = [&] { return !t.items.empty() || t.sender_gone; };
  if (deadline) {
    if (!t.cv.wait_until(lock, *deadline, ready))
      return io_err(IoErrorKind::TimedOut, "brain IPC read deadline elapsed");
  } else {
    t.cv.wait(lock, ready);
  }
  if (t.items.empty())
    return io_err(IoErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
  IoResult<Envelope> item = std::move(t.items.front());
  t.items.pop_front();
  return item;
}

IoResult<bool> Brain::pass_output(uint64_t session_id, uint64_t seq) {
  if (session_next_seq_.empty()) {
    // Cold-started: one counter for every session; a jump ahead is a gap.
    return take_in_order(next_output_seq_, seq, [] { return "output"; });
  }
  // Resumed: a position per session; a session not seen yet is taken at any number, and a jump
  // ahead moves the position up to the chunk.
  auto [it, inserted] = session_next_seq_.try_emplace(session_id, seq);
  it->second = std::max(it->second, seq);
  auto pass = take_in_order(it->second, seq, [] { return "output"; });
  if (pass && *pass) next_output_seq_ = it->second;
  return pass;
}

IoResult<BrainEvent> Brain::next_event_deadline(std::optional<Deadline> deadline) {
  for (;;) {
    IoResult<Envelope> env;
    if (direct_) {
      // Output is most of what a brain reads: take the exact compact form the broker writes
      // without building a JSON value; anything else goes the generic way.
      auto body = read_frame_body(*direct_in_);
      if (!body) return tl::unexpected(std::move(body.error()));
      if (auto chunk = read_output_body(*body)) {
        auto pass = pass_output(chunk->session_id, chunk->seq);
        if (!pass) return tl::unexpected(std::move(pass.error()));
        if (!*pass) continue;
        return BrainEvent(OutputBytes{std::move(chunk->data), chunk->session_id, chunk->seq});
      }
      env = decode_frame_body(*body);
    } else {
      env = read_envelope(deadline);
    }
    if (!env) return tl::unexpected(std::move(env.error()));
    const std::optional<EventKind> kind = match_event_kind(env->kind);
    if (!kind) return BrainEvent(OtherEnvelope{std::move(*env)});
    switch (*kind) {
      case EventKind::Output: {
        auto event = decode_payload<OutputEvent>(*env);
        if (!event) return tl::unexpected(std::move(event.error()));
        auto pass = pass_output(event->session_id, event->seq);
        if (!pass) return tl::unexpected(std::move(pass.error()));
        if (!*pass) continue;
        auto bytes = decode_data(event->data_b64);
        if (!bytes) return tl::unexpected(std::move(bytes.error()));
        return BrainEvent(OutputBytes{std::move(*bytes), event->session_id, event->seq});
      }
      case EventKind::NetStreamData: {
        auto event = decode_payload<NetStreamData>(*env);
        if (!event) return tl::unexpected(std::move(event.error()));
        // A stream not seen yet is taken at any number.
        auto [it, inserted] = stream_next_seq_.try_emplace(event->stream_id, event->seq);
        auto pass = take_in_order(it->second, event->seq,
                                  [&] { return str_cat("stream ", event->stream_id); });
        if (!pass) return tl::unexpected(std::move(pass.error()));
        if (!*pass) continue;
        auto bytes = decode_data(event->data_b64);
        if (!bytes) return tl::unexpected(std::move(bytes.error()));
        return BrainEvent(StreamBytes{std::move(*bytes), event->stream_id, event->seq});
      }
      case EventKind::NetPresenceEvent: {
        auto event = decode_payload<NetPresenceEvent>(*env);
        if (!event) return tl::unexpected(std::move(event.error()));
        // The first event is taken at any number.
        uint64_t& want = presence_next_seq_.emplace(presence_next_seq_.value_or(event->seq));
        auto pass = take_in_order(want, event->seq, [] { return "presence"; });
        if (!pass) return tl::unexpected(std::move(pass.error()));
        if (!*pass) continue;
        return BrainEvent(std::move(*event));
      }
      case EventKind::NetStreamEof: {
        auto event = decode_payload<NetStreamEof>(*env);
        if (!event) return tl::unexpected(std::move(event.error()));
        // An end that numbers more chunks than arrived follows data that was lost.
        auto it = stream_next_seq_.find(event->stream_id);
        if (it != stream_next_seq_.end() && event->next_seq > it->second) {
          return tl::unexpected(
              gap_error(str_cat("stream ", event->stream_id), event->next_seq, it->second));
        }
        return BrainEvent(std::move(*event));
      }
      default:
        return decode_event(*kind, *env, std::make_index_sequence<kDecodedEventKinds>{});
    }
  }
}

IoResult<uint64_t> Brain::read_until(std::span<const uint8_t> marker, std::string& out) {
  for (;;) {
    if (contains_marker(out, marker)) return next_output_seq_ == 0 ? 0 : next_output_seq_ - 1;
    auto event = next_event();
    if (!event) return tl::unexpected(std::move(event.error()));
    if (auto* output = std::get_if<OutputBytes>(&*event)) {
      out.append(reinterpret_cast<const char*>(output->bytes.data()), output->bytes.size());
    } else if (std::holds_alternative<ExitEvent>(*event)) {
      return io_err(IoErrorKind::UnexpectedEof,
                    "session exited before the expected output arrived");
    } else if (auto* error = std::get_if<ErrorEvent>(&*event)) {
      return io_err(IoErrorKind::Other, error->message);
    }
  }
}

bool contains_marker(std::string_view buffer, std::span<const uint8_t> marker) {
  if (marker.empty()) return true;
  std::string_view m(reinterpret_cast<const char*>(marker.data()), marker.size());
  return buffer.find(m) != std::string_view::npos;
}

}  // namespace kiv::daemon
