/*
 * Starts a child program on a new pseudo-terminal and gives the session's operations their locking
 * and error conversion. spawn turns a program name into a command and hands it to spawn_command,
 * which opens the pty, starts the child, takes the reader and writer from the master side, and
 * only then builds the session. After that each operation takes the lock of the handle it uses and
 * passes the call to the platform layer, whose failures become TermError values.
 */
#include "kiv-term/pty.h"

#include "kiv-term/winprog.h"

namespace kiv::term {

// Open and Spawn add the text in `message`, Io adds that of `io`, and the two "taken" kinds have
// fixed texts.
std::string TermError::to_string() const {
  switch (kind) {
    case TermErrorKind::Open:
      return "failed to open a pty: " + message;
    case TermErrorKind::Spawn:
      return "failed to spawn a child under the pty: " + message;
    case TermErrorKind::Io:
      return "surface i/o failed: " + io.to_string();
    case TermErrorKind::WriterTaken:
      return "the surface writer was already taken";
    case TermErrorKind::ReaderTaken:
      return "the surface reader was already taken";
  }
  return {};
}

SharedCounter new_shared_counter(uint64_t initial) {
  return std::make_shared<std::atomic<uint64_t>>(initial);
}

// Copies the pointer, not the number: both references count in the same cell, which lives until
// the last one is gone.
SharedCounter clone_shared_counter(const SharedCounter& counter) {
  return counter;
}

// The counter must not be null, and the result is valid only while some reference to the cell
// remains.
std::atomic<uint64_t>& shared_counter_ref(const SharedCounter& counter) {
  return *counter;
}

TermResult<std::shared_ptr<PtySession>> PtySession::spawn(
    std::string_view program, const std::vector<std::string>& args, TermSize size,
    const std::optional<std::string>& cwd,
    const std::vector<std::pair<std::string, std::string>>& env) {
  ResolvedProgram resolved = resolve_program(program);
  platform::CommandBuilder cmd(std::move(resolved.program));
  // These come first because they belong to the program that runs a script; the caller's own
  // arguments must follow the script.
  for (auto& a : resolved.prefix_args)
    cmd.arg(std::move(a));
  for (const auto& a : args)
    cmd.arg(a);
  if (cwd) cmd.cwd(*cwd);
  for (const auto& [k, v] : env)
    cmd.env(k, v);
  return spawn_command(std::move(cmd), size, platform::native_pty_system());
}

TermResult<std::shared_ptr<PtySession>> PtySession::spawn_command(platform::CommandBuilder cmd,
                                                                  TermSize size,
                                                                  platform::PtySystem& system) {
  auto pair = system.openpty({size.rows, size.cols, size.pixel_width, size.pixel_height});
  if (!pair) return tl::unexpected(TermError::open(std::move(pair.error())));
  auto child = pair->slave->spawn_command(std::move(cmd));
  if (!child) return tl::unexpected(TermError::spawn(std::move(child.error())));
  // The child holds the slave side now; ours must go, or the output would never end.
  pair->slave.reset();

  // From here on a failure must not leave the started child running unseen.
  auto abandon = [&](std::string message) -> TermResult<std::shared_ptr<PtySession>> {
    (void)(*child)->clone_killer()->kill();
    (void)(*child)->wait();
    return tl::unexpected(TermError(IoError(IoErrorKind::Other, std::move(message))));
  };
  // The reader and writer are taken while the master is still in `pair`, so a failure here can
  // return before any session exists.
  auto reader = pair->master->try_clone_reader();
  if (!reader) return abandon(std::move(reader.error()));
  auto writer = pair->master->take_writer();
  if (!writer) return abandon(std::move(writer.error()));

  std::shared_ptr<PtySession> s(new PtySession());
  // A killer of its own lets kill() work while wait() holds the child's lock. It and the pid are
  // taken before the child is moved into the session below.
  s->killer_ = (*child)->clone_killer();
  s->pid_ = (*child)->process_id();
  s->master_ = std::move(pair->master);
  s->writer_ = std::make_shared<LockedWriter>();
  s->writer_->stream = std::move(*writer);
  s->child_ = std::move(*child);
  s->reader_ = std::move(*reader);
  return s;
}

// Spelled out because C++ would destroy the members in the reverse of their declared order.
// Resetting writer_ drops only this reference; the stream stays open while the output reader still
// shares it.
PtySession::~PtySession() {
  master_.reset();
  writer_.reset();
  child_.reset();
  killer_.reset();
  reader_.reset();
}

TermResult<void> PtySession::write(std::span<const uint8_t> bytes) {
  // Held over both the write and the flush, so bytes from another holder of the writer cannot come
  // between them.
  std::lock_guard lock(writer_->mutex);
  if (auto r = write_all(*writer_->stream, bytes); !r) return tl::unexpected(TermError(r.error()));
  if (auto r = writer_->stream->flush(); !r) return tl::unexpected(TermError(r.error()));
  return {};
}

TermResult<void> PtySession::resize(TermSize size) {
  std::lock_guard lock(master_mutex_);
  auto r = master_->resize({size.rows, size.cols, size.pixel_width, size.pixel_height});
  if (!r) return tl::unexpected(TermError(IoError(IoErrorKind::Other, std::move(r.error()))));
  return {};
}

void PtySession::hang_up() {
  std::lock_guard lock(master_mutex_);
  master_->hang_up(kHangUpDrainBytes);
  // Set after the terminal was hung up and with release order, so a thread that sees true from
  // hung_up() also sees the hang-up done.
  hung_up_.store(true, std::memory_order_release);
}

void PtySession::kill() {
  std::lock_guard lock(killer_mutex_);
  (void)killer_->kill();
}

// A second caller waits for the lock first and then asks the child again, which already has its
// status.
TermResult<ExitStatus> PtySession::wait() {
  std::lock_guard lock(child_mutex_);
  auto st = child_->wait();
  if (!st) return tl::unexpected(TermError(st.error()));
  return *st;
}

TermResult<std::unique_ptr<ByteReader>> PtySession::take_reader() {
  std::lock_guard lock(reader_mutex_);
  if (!reader_) return tl::unexpected(TermError::reader_taken());
  // Moving the pointer out leaves reader_ null, and that null is what makes the next call return
  // ReaderTaken.
  return std::move(reader_);
}

}  // namespace kiv::term
