#include "kiv-daemon/broker/effect.h"

#include <string>
#include <vector>

#include "base/strcat.h"
#include "base/text.h"

namespace kiv::daemon {

bool is_durable(EffectKind kind) {
  return kind != EffectKind::Pty;
}

std::string_view effect_kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty:
      return "pty";
    case EffectKind::Spool:
      return "spool";
    case EffectKind::Registry:
      return "registry";
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-send";
  }
  return "pty";
}

size_t EffectKeyHash::operator()(const EffectKey& k) const noexcept {
  // splitmix64-style mixing of both halves; the keys are small counters, so plain xor would
  // collide a lot.
  uint64_t x = k.scope * 0x9E3779B97F4A7C15ull ^ (k.op_id + 0x632BE59BD9B4E019ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

namespace {

// The key of a "PENDING"/"DONE" line: the two tokens after the word.
std::optional<EffectKey> record_key(const std::vector<std::string_view>& tokens) {
  if (tokens.size() < 3) return std::nullopt;
  auto scope = parse_u64(tokens[1]);
  auto op_id = parse_u64(tokens[2]);
  if (!scope || !op_id) return std::nullopt;
  return EffectKey{*scope, *op_id};
}

void apply_line(std::string_view line, JournalKeys& keys) {
  std::vector<std::string_view> tokens = split_white_space(line);
  if (tokens.empty()) return;
  if (tokens[0] == "PENDING") {
    if (auto key = record_key(tokens); key && !keys.done.contains(*key)) keys.pending.insert(*key);
  } else if (tokens[0] == "DONE") {
    if (auto key = record_key(tokens)) {
      keys.pending.erase(*key);
      keys.done.insert(*key);
    }
  }
}

}  // namespace

IoResult<JournalKeys> parse_journal(std::string_view text) {
  JournalKeys keys;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      // A record whose write was cut short (its line feed never reached the file): the operation
      // counts as not applied, as after any crash, and a cut "DONE 0 12" is never read as
      // "DONE 0 1".
      keys.torn_tail = true;
      break;
    }
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      return io_err(IoErrorKind::InvalidData,
                    str_cat("effect journal line ", line_no, " is not valid UTF-8"));
    }
    apply_line(line, keys);
  }
  return keys;
}

IoResult<JournalKeys> EffectJournal::load(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error().kind == IoErrorKind::NotFound) return JournalKeys{};
    return tl::unexpected(text.error());
  }
  return parse_journal(*text);
}

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_dirs(parent, platform::Access::Shared); !made) {
      return tl::unexpected(made.error());
    }
  }
  auto keys = load(path);
  if (!keys) return tl::unexpected(keys.error());
  auto file = platform::File::open_append(path, platform::Access::Shared);
  if (!file) return tl::unexpected(file.error());
  return std::make_shared<EffectJournal>(std::move(*file), std::move(*keys));
}

EffectJournal::EffectJournal(platform::File file, JournalKeys keys)
    : done_(std::move(keys.done)),
      pending_(std::move(keys.pending)),
      file_(std::move(file)),
      needs_line_break_(keys.torn_tail) {}

IoResult<void> EffectJournal::append_record(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 3);
  // Ending a torn line with a bare line feed would complete it ("DONE 0 1" cut from "DONE 0 12"
  // would read as a record); the '#' glued onto its last token keeps it a line that never parses.
  if (needs_line_break_) bytes.append("#\n");
  bytes.append(line);
  bytes.push_back('\n');
  // Until this write is known to be whole, the file may end inside a line.
  needs_line_break_ = true;
  if (auto w = file_.write_all(bytes); !w) return w;
  needs_line_break_ = false;
  return file_.sync_data();
}

IoResult<ApplyOutcome> EffectJournal::apply(uint64_t scope, uint64_t op_id, EffectKind kind,
                                            const Effect& effect) {
  const EffectKey key{scope, op_id};
  const bool durable = is_durable(kind);
  {
    MutexLock lock(mutex_);
    if (done_.contains(key)) return ApplyOutcome::AlreadyApplied;
    if (durable) {
      auto w = append_record(str_cat("PENDING ", scope, ' ', op_id, ' ', effect_kind_name(kind)));
      if (!w) return tl::unexpected(w.error());
    }
    pending_.insert(key);
  }
  // The lock is released while the effect runs, so effects of different keys run in parallel.
  auto ran = effect();
  MutexLock lock(mutex_);
  if (!ran) return tl::unexpected(ran.error());
  if (durable) {
    auto w = append_record(str_cat("DONE ", scope, ' ', op_id));
    if (!w) return tl::unexpected(w.error());
  }
  pending_.erase(key);
  done_.insert(key);
  return ApplyOutcome::AppliedNow;
}

bool EffectJournal::is_done(uint64_t scope, uint64_t op_id) {
  MutexLock lock(mutex_);
  return done_.contains(EffectKey{scope, op_id});
}

bool EffectJournal::is_pending(uint64_t scope, uint64_t op_id) {
  MutexLock lock(mutex_);
  return pending_.contains(EffectKey{scope, op_id});
}

}  // namespace kiv::daemon
