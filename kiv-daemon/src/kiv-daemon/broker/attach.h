// Subscribers of a session's output: the writer threads that drain a subscriber's queue to its
// connection, and the two rules by which the controller's writer advances the session's resume
// point. The attach rules themselves are OutputLog::attach, add_viewer and set_controller
// (attach.cc).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kiv-daemon/broker/output_log.h"

namespace kiv::daemon {

// After a replayed chunk numbered `seq` was written: resume_seq rises to seq + 1 when that is
// larger (an atomic maximum).
void raise_resume_seq(std::atomic<uint64_t>& resume_seq, uint64_t seq);
// After a live chunk numbered `seq` was written: resume_seq becomes seq + 1 only when it holds
// exactly `seq`, so it stops at the first number a controller lost.
void advance_resume_seq(std::atomic<uint64_t>& resume_seq, uint64_t seq);

// A count of running threads of one kind with a ceiling.
class ThreadBudget {
 public:
  explicit ThreadBudget(size_t cap);
  // A place for one more thread, given back when the last copy of it is let go; null when `cap`
  // places are taken.
  std::shared_ptr<const void> take();
  size_t in_use() const;

 private:
  struct State {
    std::atomic<size_t> used{0};
    size_t cap = 0;
  };
  std::shared_ptr<State> state_;
};

// The broker's viewer writers, kViewerWriterCap at most, across all sessions. A handle: its
// copies share one count.
ThreadBudget viewer_writer_budget();

// For tests: while it lives, the broker takes its viewer writers' places from a budget of `cap`
// places of its own, none of them taken at the start; at its end the budget it replaced comes
// back. Writers still running give their places back to the budget they took them from.
class ScopedViewerWriterBudget {
 public:
  explicit ScopedViewerWriterBudget(size_t cap);
  ~ScopedViewerWriterBudget();
  ScopedViewerWriterBudget(const ScopedViewerWriterBudget&) = delete;
  ScopedViewerWriterBudget& operator=(const ScopedViewerWriterBudget&) = delete;

  // Places of this budget taken and not yet given back.
  size_t in_use() const { return budget_.in_use(); }

 private:
  ThreadBudget budget_;
  ThreadBudget replaced_;
};

// A viewer's writer: its first frames, then its queue until the log closes it; then, when the
// log evicted the viewer, one "viewer_evicted". A failed write ends it at once.
void run_viewer_writer(ViewerWriterArgs args);

// A controller's writer: the backlog, each frame written only while no newer controller was set,
// then the queue until the log closes it. A failed write ends it at once.
void run_controller_writer(ControllerWriterArgs args);

}  // namespace kiv::daemon
