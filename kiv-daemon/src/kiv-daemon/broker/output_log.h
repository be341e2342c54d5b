// A session's output log: the numbered history of its output and its subscribers, one
// interactive controller and any number of viewers.
//
// The log itself does no I/O. It numbers each chunk, keeps the newest `capacity` chunks and
// offers every chunk to each subscriber's bounded queue without ever waiting; the subscribers'
// writer threads (attach.h) drain the queues to their connections. What the log needs from
// outside - the time, starting a writer, the session's status record - comes through
// OutputLogEnv, so the stall, eviction and replay rules run in tests without threads or sleeps.
//
// Every chunk's "output" frame is encoded once; the history and every queue share its bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/guarded.h"
#include "base/wake_fanout.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-net/net/attach.h"
#include "kiv-term/pty.h"

namespace kiv::daemon {

struct SubscribeOutcome;  // kiv-daemon/ipc/msg/session.h

using Instant = std::chrono::steady_clock::time_point;

// The bytes of one whole frame (length prefix and body), encoded once and shared by every queue
// it is offered to.
using SharedFrame = std::shared_ptr<const std::string>;

// The envelope's whole frame, shared. A frame over the cap cannot come from the broker's own
// events and is fatal, naming the record.
SharedFrame shared_frame_of(const Envelope& env, std::string_view record);

// A chunk's bytes as the history keeps them, shared with the writers that replay them.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One kept chunk of the history: its number and its bytes. The history keeps the bytes rather
// than their "output" frame, which base64 makes a third larger: a replay encodes its chunks again,
// on the writer's thread.
struct HistoryChunk {
  uint64_t seq = 0;
  SharedBytes bytes;
};

// The whole "output" frame of a kept chunk of session `session_id`.
std::string history_frame(uint64_t session_id, const HistoryChunk& chunk);

// A frame on its way to subscribers: one encoded already (an event), or a chunk of output that
// is encoded on first use, once, by whichever writer needs it first, and shared by every queue
// it was offered to. So the output reader hands chunks on without encoding them, and a chunk no
// subscriber takes is never encoded.
class QueuedFrame {
 public:
  QueuedFrame(SharedFrame encoded) : encoded_(std::move(encoded)) {}  // NOLINT: implicit
  static QueuedFrame output(uint64_t session_id, HistoryChunk chunk);

  // The frame's bytes, encoding them on the first call.
  const std::string& operator*() const;

 private:
  struct Lazy;
  QueuedFrame() = default;

  SharedFrame encoded_;
  std::shared_ptr<Lazy> lazy_;
};

// An item of a controller's queue: an event frame and, for "output" events, its number.
struct ControllerItem {
  QueuedFrame frame;
  std::optional<uint64_t> seq;
};

using ControllerTx = BoundedSender<ControllerItem>;
using ControllerRx = BoundedReceiver<ControllerItem>;
using ViewerTx = BoundedSender<QueuedFrame>;
using ViewerRx = BoundedReceiver<QueuedFrame>;

inline constexpr size_t kControllerQueueDepth = 4096;
inline constexpr size_t kViewerQueueDepth = 256;
inline constexpr size_t kViewerCap = 32;
// A "control" or "take" without a name, while a named controller holds the session, joins as a
// viewer beyond kViewerCap: up to this many such viewers per session.
inline constexpr size_t kNamelessViewerCap = 32;
// Viewer writer threads of the whole broker; past this no session takes another viewer.
inline constexpr size_t kViewerWriterCap = 4096;
// A controller whose queue stays full this long after its last accepted chunk loses control.
inline constexpr std::chrono::seconds kControllerStall{5};

// What a new viewer's writer thread gets: its first frame ("size"), the history it replays, and
// the receiving end of its queue.
struct ViewerWriterArgs {
  ConnRef conn;
  uint64_t session_id = 0;
  SharedFrame size;
  std::vector<HistoryChunk> replay;
  ViewerRx rx;
  std::shared_ptr<std::atomic<bool>> evicted;
  // The session's viewer wake-ups, passed on by each writer when it wakes (none: nothing to pass).
  std::shared_ptr<WakeFanout<QueuedFrame>> wakeups;
  // The writer's place among the broker's viewer writers, given back when the writer ends.
  std::shared_ptr<const void> slot;
};

// What a new controller's writer thread gets: the replayed history, its queue, and the epoch its
// controller was set with, to check against the log's current one.
struct ControllerWriterArgs {
  uint64_t session_id = 0;
  ConnRef conn;
  std::vector<HistoryChunk> backlog;
  ControllerRx rx;
  uint64_t epoch = 0;
  term::SharedCounter controller_epoch;
  term::SharedCounter resume_seq;
};

// The world outside an output log. The broker's (broker_output_env) reads the steady clock,
// runs each writer on a detached thread and updates the instance's status record; tests pass
// their own.
class OutputLogEnv {
 public:
  virtual ~OutputLogEnv() = default;
  // Monotonic time, for the controller stall rule.
  virtual Instant now() = 0;
  // Runs run_viewer_writer / run_controller_writer (attach.h) with these arguments.
  virtual void start_viewer_writer(ViewerWriterArgs args) = 0;
  // A place for one more viewer writer, held by that writer until it ends; null when as many
  // writers run as the broker allows. Unlimited unless an environment says otherwise.
  virtual std::shared_ptr<const void> viewer_writer_slot();
  virtual void start_controller_writer(ControllerWriterArgs args) = 0;
  // The status record of the instance named `endpoint` (never empty here). Failures are ignored.
  virtual void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) = 0;
  virtual void set_viewer_count(std::string_view endpoint, size_t count) = 0;
};

// The broker's environment: the steady clock (or `clock` when given), detached writer threads,
// the status record.
std::shared_ptr<OutputLogEnv> broker_output_env(std::function<Instant()> clock = nullptr);

// The interactive controller.
struct ControllerSub {
  ControllerTx tx;
  ConnRef conn;
  std::optional<std::string> by;  // the name given when subscribing; none for a spawner
  Instant last_ok;                // set at subscription, then at each accepted hand-over
};

// One viewer.
struct ViewerSub {
  ViewerTx tx;
  ConnRef conn;
  std::shared_ptr<std::atomic<bool>> evicted;  // set by the log when it evicts the viewer
  bool nameless = false;                       // joined beyond the cap (kNamelessViewerCap)
};

// A chunk's controller frame that the output reader sends itself once it has let go of the log,
// rather than waking the controller's writer for it: handed out by OutputLog::append only when
// that writer is idle with nothing queued, and with the connection's writer already taken, so
// nothing can go out on the connection between the decision and the send.
struct DirectSend {
  ConnWriter::Direct conn;
  std::optional<QueuedFrame> frame;
  uint64_t seq = 0;
  ControllerTx tx;  // keeps the writer's queue open until the rest of a partial send is handed on
  std::atomic<uint64_t>* resume_seq = nullptr;
};

// Sends a DirectSend's frame without waiting. Whole: the resume point advances as for a live
// chunk. Partly: the connection keeps the rest, which goes out before any other frame, and the
// controller's writer is handed an empty item with the chunk's number, so it sees the rest out
// and then advances the resume point, in order with whatever is queued after it. True when the
// whole frame went.
bool send_direct(DirectSend& direct);

// Chunks up to this size may be sent by the output reader itself (keystroke echoes and prompts);
// larger ones go through the writer, so bulk output keeps reading and writing on two threads.
inline constexpr size_t kDirectSendMax = 1024;

// The result of OutputLog::append.
struct AppendResult {
  bool controller_must_go = false;  // its queue is closed, or it stalled
  uint64_t epoch = 0;               // controller_epoch when the controller was offered the chunk
  bool operator==(const AppendResult&) const = default;
};

// Every operation is called with the log's mutex (Guarded<OutputLog>::mu) held for the whole call,
// which the Guarded's annotation lets the compiler check; deliver_pty_output is the one function
// that locks it itself.
class OutputLog {
 public:
  // No controller, empty history, no viewers, next number 0, both shared counters 0.
  // A null env is the broker's.
  OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
            uint16_t cols, std::shared_ptr<OutputLogEnv> env = nullptr);
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // Numbers one chunk, keeps it in the history and offers it to every subscriber (viewers first,
  // then the controller) without waiting. The caller drops the controller when told to, with
  // drop_stalled_controller(result.epoch). Given `direct`, a small chunk whose controller writer
  // is idle is handed back there instead of queued, for send_direct once the log is let go.
  AppendResult append(std::span<const uint8_t> bytes, DirectSend* direct = nullptr);

  // Stores the new size and sends "size" to every viewer (the controller asked for it).
  void resize(uint16_t rows, uint16_t cols);

  // Removes the controller, if any, and republishes driven_by.
  void drop_controller();
  // drop_controller, unless a newer controller was set since `epoch` was read.
  void drop_stalled_controller(uint64_t epoch);
  // Removes every subscription held by `conn` (identity of the shared writer).
  void detach_connection(const ConnRef& conn);
  // Ends the log with its session: every subscriber's queue closes behind what is queued for it
  // and `last` (the session's "exit" frame; none: nothing more), so each writer sends those and
  // ends, giving its connection and its place back. The log keeps no subscriber from then on:
  // the handlers refuse to attach to a closed log. The status record is left as it is.
  void close(const SharedFrame& last);
  bool closed() const { return closed_; }

  bool is_controller(const ConnRef& conn) const;
  std::optional<std::string> controller_by() const;
  uint64_t current_resume_seq() const;
  // The controller's connection first, then each viewer's; one entry per subscription.
  std::vector<ConnRef> subscriber_conns() const;

  void publish_driven_by();
  void publish_viewer_count();

  // The attach rules (attach.cc): what a subscriber becomes, with its effect on the log.
  SubscribeOutcome attach(const ConnRef& conn, uint64_t from_seq, net::AttachIntent intent,
                          const std::optional<std::string>& by);
  // Adds a viewer whose writer first sends "size" and the history from `from_seq`; false, adding
  // nothing, when the environment has no place for another writer. `nameless`: it joins beyond
  // the cap.
  bool add_viewer(const ConnRef& conn, uint64_t from_seq, bool nameless = false);
  // Replaces the controller (silently) by `conn`, whose writer first replays the history from
  // `from_seq`.
  void set_controller(const ConnRef& conn, std::optional<std::string> by, uint64_t from_seq);

  // Read-only views, for the handlers and tests.
  uint64_t session_id() const { return session_id_; }
  uint64_t next_seq() const { return next_seq_; }
  size_t viewer_count() const { return viewers_.size(); }
  bool has_controller() const { return controller_.has_value(); }
  // Whether the controller's writer waits with nothing queued (append may then hand a chunk out
  // for a direct send).
  bool controller_idle() const { return controller_ && controller_->tx.receiver_idle(); }
  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  const std::string& endpoint() const { return endpoint_; }
  uint64_t controller_epoch() const;
  // The numbers of the kept chunks, oldest first.
  std::vector<uint64_t> history_seqs() const;

 private:
  // The history, oldest first: a circular buffer that grows up to `capacity`.
  class Ring {
   public:
    explicit Ring(size_t capacity) : capacity_(capacity) {}
    void push(HistoryChunk chunk);
    size_t size() const { return size_; }
    const HistoryChunk& at(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

   private:
    size_t capacity_;
    std::vector<HistoryChunk> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  // Index of the first kept chunk numbered `from_seq` or more (size() when none).
  size_t replay_start(uint64_t from_seq) const;
  // Offers `frame` to every viewer; evicts those whose queue is full or closed and returns how
  // many went.
  size_t offer_viewers(const QueuedFrame& frame);

  std::optional<ControllerSub> controller_;
  Ring ring_;
  std::string endpoint_;
  term::SharedCounter controller_epoch_;
  std::map<uint64_t, ViewerSub> viewers_;
  // Viewer writers wake one another, so a chunk costs the output reader one wake-up however many
  // viewers wait for it.
  std::shared_ptr<WakeFanout<QueuedFrame>> viewer_wakeups_ =
      std::make_shared<WakeFanout<QueuedFrame>>();
  std::vector<BoundedWaker<QueuedFrame>> wake_list_;  // reused by offer_viewers
  term::SharedCounter resume_seq_;
  uint64_t session_id_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  uint64_t next_viewer_id_ = 0;
  uint16_t rows_;
  uint16_t cols_;
  bool closed_ = false;
  std::shared_ptr<OutputLogEnv> env_;
};

using SharedOutputLog = std::shared_ptr<Guarded<OutputLog>>;

// The session's output sink, called by its output reader thread with each chunk: locks the log,
// appends, and drops a controller that must go (unless a newer one was set in between).
void deliver_pty_output(Guarded<OutputLog>& log, std::span<const uint8_t> bytes)
    KIV_EXCLUDES(log.mu);

}  // namespace kiv::daemon
