// The effect journal: makes a side-effecting request named by an operation id apply once.
//
// Keys are (scope, op_id). Every applied key is remembered in memory for the life of the process;
// effects of a durable kind are also recorded in an append-only file, "PENDING <scope> <op_id>
// <kind>" before the effect runs and "DONE <scope> <op_id>" after it succeeded, each record synced
// to stable storage before the journal goes on. A key with a PENDING record and no DONE record
// counts as not applied, so its effect runs again when the request is repeated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/io_error.h"
#include "base/mutex.h"
#include "platform/file.h"

namespace kiv::daemon {

enum class EffectKind : uint8_t {
  Pty = 0,
  Spool = 1,
  Registry = 2,
  NetDial = 3,
  NetSend = 4,
};

// Every kind but Pty leaves records in the file.
bool is_durable(EffectKind kind);
// The kind's name in a PENDING record: "pty", "spool", "registry", "net-dial", "net-send".
std::string_view effect_kind_name(EffectKind kind);

enum class ApplyOutcome : uint8_t {
  AppliedNow = 0,
  AlreadyApplied = 1,
};

struct EffectKey {
  uint64_t scope = 0;
  uint64_t op_id = 0;
  bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
  size_t operator()(const EffectKey& k) const noexcept;
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// What a journal file says: the keys with a DONE record, and those with only PENDING records.
// A key is never in both.
struct JournalKeys {
  EffectKeySet done;
  EffectKeySet pending;
  // The file ends in a line without its line feed (a write cut short); that line was ignored.
  bool torn_tail = false;
};

// Reads the records of a journal's whole text. Lines end at a line feed (a carriage return
// before it is removed) and are split at runs of Unicode white space; "PENDING" and "DONE" lines
// need two decimal u64 numbers after the word (more tokens are ignored), every other line is
// skipped. Records apply in file order, and a DONE record keeps its key done for good. A last line
// without a line feed is ignored: it is a record whose write was cut short. A line that is not
// UTF-8 fails with an invalid-data error.
IoResult<JournalKeys> parse_journal(std::string_view text);

// An effect: runs once, on the caller's thread, and says whether it succeeded.
using Effect = std::function<IoResult<void>()>;

class EffectJournal {
 public:
  // Creates the parent directory and any missing ancestors, loads the file's records and opens it
  // for appending, creating it when missing (never truncating it).
  static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);
  // The records of the file at `path`; a missing file holds none.
  static IoResult<JournalKeys> load(const std::filesystem::path& path);

  // Runs `effect` unless the key is done. A durable kind writes PENDING before and DONE after a
  // successful effect. The journal's lock is never held while the effect runs, so two concurrent
  // calls with the same key that is not yet done may both run it. Errors: the file's, or the
  // effect's (the key then stays pending and a later call runs the effect again).
  IoResult<ApplyOutcome> apply(uint64_t scope, uint64_t op_id, EffectKind kind,
                               const Effect& effect);

  // Whether the key is done / pending now (for tests and diagnostics).
  bool is_done(uint64_t scope, uint64_t op_id);
  bool is_pending(uint64_t scope, uint64_t op_id);

  EffectJournal(platform::File file, JournalKeys keys);

 private:
  // Writes one record and its line feed and syncs the file.
  IoResult<void> append_record(std::string_view line) KIV_REQUIRES(mutex_);

  Mutex mutex_;
  EffectKeySet done_ KIV_GUARDED_BY(mutex_);
  EffectKeySet pending_ KIV_GUARDED_BY(mutex_);
  platform::File file_ KIV_GUARDED_BY(mutex_);
  // The file may end inside a line (a torn record found at open, or a write that failed part
  // way): the next record is preceded by "#" and a line feed, which end that line without making
  // it a record.
  bool needs_line_break_ KIV_GUARDED_BY(mutex_) = false;
};

}  // namespace kiv::daemon
