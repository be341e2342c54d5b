/*
 * Converts pairing frames between bytes and the PairFrame variant and moves them over a stream as
 * a four-byte big-endian length followed by a body. A body starts with its frame tag; decode_frame
 * switches on it and pulls the fields through FrameReader, whose reads all go through the bounds
 * check in take. The encode functions build the bodies that write_pair_frame sends, and their
 * field order must match the decoder's. Failures come back as PairingError values: transport for
 * the stream, protocol for malformed content, and the other kinds from a peer's Abort through
 * abort_error.
 */
#include "kiv-net/net/pairing/wire.h"

#include <limits>
#include <type_traits>

#include "base/json.h"
#include "base/strcat.h"
#include "base/text.h"
#include "kiv-proto/crypto.h"

namespace kiv::net {

std::string PairingError::to_string() const {
  switch (kind_) {
    case Kind::Transport:
      return "transport: " + text_;
    case Kind::Protocol:
      return "protocol: " + text_;
    case Kind::Busy:
      // A delay of 30 gives "busy: retry after 30s"; without one the text is just "busy".
      return retry_after_secs_ ? str_cat("busy: retry after ", *retry_after_secs_, "s") : "busy";
    case Kind::StepRejected:
      return "step rejected";
    case Kind::NoSuchSubnet:
      return "no such subnet: " + text_;
    case Kind::ConfirmationFailed:
      // has_text_ tells an absent detail from one that is present but empty.
      return has_text_ ? "confirmation failed: " + text_ : "confirmation failed";
  }
  return {};
}

// Moving an array copies its bytes, so the source's seed is wiped to leave one live copy.
SeedFrame::SeedFrame(SeedFrame&& o) noexcept
    : seed(o.seed),
      epoch(o.epoch),
      members(std::move(o.members)),
      tombstones(std::move(o.tombstones)) {
  proto::wipe(o.seed);
}

SeedFrame& SeedFrame::operator=(SeedFrame&& o) noexcept {
  // Without this check a self-move would wipe the seed it is meant to keep.
  if (this != &o) {
    seed = o.seed;
    proto::wipe(o.seed);
    epoch = o.epoch;
    members = std::move(o.members);
    tombstones = std::move(o.tombstones);
  }
  return *this;
}

SeedFrame::~SeedFrame() {
  proto::wipe(seed);
}

// The variants of PairFrame stand in the order of their frame tags.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PairFrameTag::Abort), PairFrame>,
                   AbortFrame>);
// Together with the count below, this ties the variant's size to the last tag. A new frame kind
// needs its tag, its alternative and its entry in kind_name at the same position.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PairFrameTag::Seed), PairFrame>,
                   SeedFrame>);
static_assert(std::variant_size_v<PairFrame> == static_cast<size_t>(PairFrameTag::Seed) + 1);

std::string_view kind_name(const PairFrame& frame) {
  static constexpr std::string_view names[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                               "Spake2", "Confirm", "Done",     "Seed"};
  // Indexed by the variant's position, so the names must follow the order of the alternatives.
  return names[frame.index()];
}

PairingError frame_truncated() {
  return PairingError::protocol("frame truncated");
}

PairingError unexpected_frame(std::string_view expected, const PairFrame& got) {
  return PairingError::protocol(str_cat("expected ", expected, ", got ", kind_name(got)));
}

// Hands out a view into the body, not a copy, so the result is valid only while the body is. A
// failed take leaves the position alone: with 10 bytes and position 8, take(4) would end at 12, so
// it fails and the position stays 8.
PairResult<std::span<const uint8_t>> FrameReader::take(size_t n) {
  // Checked first so that the sum below cannot wrap round to a small end that would pass.
  if (n > std::numeric_limits<size_t>::max() - pos_) return tl::unexpected(frame_truncated());
  size_t end = pos_ + n;
  if (end > body_.size()) return tl::unexpected(frame_truncated());
  auto out = body_.subspan(pos_, n);
  pos_ = end;
  return out;
}

PairResult<uint8_t> FrameReader::read_u8() {
  return take(1).map([](std::span<const uint8_t> b) { return b[0]; });
}

namespace {
// Earlier bytes end up in higher positions: 00 00 01 02 gives 258. At most eight bytes fit before
// the first ones are shifted out.
uint64_t big_endian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b)
    v = (v << 8) | x;
  return v;
}
}  // namespace

PairResult<uint32_t> FrameReader::read_u32() {
  return take(4).map(
      [](std::span<const uint8_t> b) { return static_cast<uint32_t>(big_endian(b)); });
}

PairResult<uint64_t> FrameReader::read_u64() {
  return take(8).map(big_endian);
}

PairResult<Tag> FrameReader::read_tag() {
  return take(TAG_LEN).map([](std::span<const uint8_t> b) {
    Tag t;
    std::copy(b.begin(), b.end(), t.begin());
    return t;
  });
}

// Reads a four-byte length, then that many bytes. A length of 0 gives an empty view; one above the
// frame limit has its own error, and one within the limit but past the body's end gives "frame
// truncated".
PairResult<std::span<const uint8_t>> FrameReader::read_field() {
  auto n = read_u32();
  if (!n) return tl::unexpected(n.error());
  if (*n > MAX_PAIR_FRAME_LEN)
    return tl::unexpected(PairingError::protocol("field length out of range"));
  return take(*n);
}

namespace {
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A field that must be UTF-8, failing with exactly `error` otherwise.
PairResult<std::string> read_utf8(FrameReader& r, std::string_view error) {
  auto f = r.read_field();
  if (!f) return tl::unexpected(f.error());
  std::string_view t = as_text(*f);
  if (!is_valid_utf8(t)) return tl::unexpected(PairingError::protocol(std::string(error)));
  // Copied out of the body, which read_pair_frame frees once decoding is over.
  return std::string(t);
}
}  // namespace

PairResult<std::string> FrameReader::read_text(std::string_view name) {
  return read_utf8(*this, str_cat(name, " not utf-8"));
}

// Propagates the error of a PairResult expression, else binds its value.
#define PAIR_TRY(var, expr)                             \
  auto var##_r = (expr);                                \
  if (!var##_r) return tl::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Reads a member count and the members, then a tombstone count and the tombstones. The first error
// discards everything read so far, so a caller never sees a partial roster. Both counts must be
// present, so an empty roster is eight zero bytes.
PairResult<std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>> decode_roster(
    FrameReader& r) {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  // The counts reserve nothing: a count the body cannot back ends in "frame truncated".
  PAIR_TRY(n, r.read_u32());
  for (uint32_t i = 0; i < n; ++i) {
    store::RosterEntry e;
    PAIR_TRY(pubkey, r.read_text("roster pubkey"));
    PAIR_TRY(label, r.read_text("roster label"));
    PAIR_TRY(machine_id, r.read_text("roster machine_id"));
    PAIR_TRY(addr, r.read_field());
    // An empty field means no address and leaves e.address as constructed; only a non-empty one
    // has to parse as JSON.
    if (!addr.empty()) {
      auto parsed = json::parse(as_text(addr));
      if (!parsed) return tl::unexpected(PairingError::protocol("roster address not json"));
      e.address = std::move(*parsed);
    }
    PAIR_TRY(last_seen, r.read_text("roster last_seen"));
    PAIR_TRY(lease_epoch, r.read_u64());
    e.pubkey_hex = std::move(pubkey);
    e.label = std::move(label);
    e.machine_id = std::move(machine_id);
    e.last_seen = std::move(last_seen);
    e.lease_epoch = lease_epoch;
    members.push_back(std::move(e));
  }
  PAIR_TRY(m, r.read_u32());
  for (uint32_t i = 0; i < m; ++i) {
    PAIR_TRY(pubkey, r.read_text("tombstone pubkey"));
    PAIR_TRY(stamp, r.read_text("tombstone stamp"));
    // The second member stays empty: apply_roster uses only the key and the stamp and passes the
    // subnet separately.
    tombstones.push_back(store::Tombstone{std::move(pubkey), std::string(), std::move(stamp)});
  }
  return std::make_pair(std::move(members), std::move(tombstones));
}

// Optional parts have no flag of their own: bytes left over after the required fields mean that
// the part is there, and it must then decode in full.
PairResult<PairFrame> decode_frame(std::span<const uint8_t> body) {
  FrameReader r(body);
  PAIR_TRY(t, r.read_u8());
  switch (static_cast<PairFrameTag>(t)) {
    case PairFrameTag::Abort: {
      // Kept as a raw byte so that an unknown reason still decodes and abort_error can report its
      // number.
      PAIR_TRY(reason, r.read_u8());
      PAIR_TRY(value, r.read_u64());
      return PairFrame(AbortFrame{reason, value});
    }
    case PairFrameTag::Hello: {
      HelloFrame h;
      PAIR_TRY(subnet, read_utf8(r, "subnet name not utf-8"));
      PAIR_TRY(step, r.read_u64());
      h.subnet = std::move(subnet);
      h.step = step;
      // The intro is a pair, so a label without a machine id fails as truncated.
      if (r.remaining() != 0) {
        PAIR_TRY(label, read_utf8(r, "intro label not utf-8"));
        PAIR_TRY(machine_id, read_utf8(r, "intro machine id not utf-8"));
        h.intro.emplace(std::move(label), std::move(machine_id));
      }
      return PairFrame(std::move(h));
    }
    case PairFrameTag::Announce: {
      PAIR_TRY(announce, r.read_u64());
      return PairFrame(AnnounceFrame{announce});
    }
    case PairFrameTag::Spake1: {
      PAIR_TRY(msg, r.read_field());
      return PairFrame(Spake1Frame{std::vector<uint8_t>(msg.begin(), msg.end())});
    }
    case PairFrameTag::Spake2: {
      PAIR_TRY(msg, r.read_field());
      PAIR_TRY(tag, r.read_tag());
      return PairFrame(Spake2Frame{std::vector<uint8_t>(msg.begin(), msg.end()), tag});
    }
    case PairFrameTag::Confirm: {
      PAIR_TRY(tag, r.read_tag());
      return PairFrame(ConfirmFrame{tag});
    }
    case PairFrameTag::Done: {
      PAIR_TRY(ok, r.read_u8());
      // Any non-zero byte counts as success.
      return PairFrame(DoneFrame{ok != 0});
    }
    case PairFrameTag::Seed: {
      SeedFrame s;
      // The seed has a fixed size and no length in front, so it is taken directly rather than with
      // read_field.
      PAIR_TRY(seed, r.take(TOTP_SEED_LEN));
      std::copy(seed.begin(), seed.end(), s.seed.begin());
      PAIR_TRY(epoch, r.read_u64());
      s.epoch = epoch;
      // A frame that ends after the epoch is valid and leaves both lists empty.
      if (r.remaining() != 0) {
        PAIR_TRY(roster, decode_roster(r));
        s.members = std::move(roster.first);
        s.tombstones = std::move(roster.second);
      }
      return PairFrame(std::move(s));
    }
  }
  // Reached only by a tag without a case above, since each case returns.
  return tl::unexpected(PairingError::protocol(str_cat("unknown frame tag ", t)));
}

#undef PAIR_TRY

namespace {
// A body that starts with its frame tag.
std::vector<uint8_t> body_of(PairFrameTag tag) {
  // The braces matter: with parentheses this would be a vector of that many zero bytes instead of
  // one byte holding the tag.
  return std::vector<uint8_t>{static_cast<uint8_t>(tag)};
}
}  // namespace

std::vector<uint8_t> encode_hello(std::string_view subnet, uint64_t step,
                                  const std::optional<std::pair<std::string, std::string>>& intro) {
  std::vector<uint8_t> b = body_of(PairFrameTag::Hello);
  put_field(b, as_bytes(subnet));
  put_u64_be(b, step);
  // The intro must stay last and be written as a pair, because the decoder recognises it by
  // leftover bytes alone. Subnet "home" without an intro takes 1 + 4 + 4 + 8 = 17 bytes.
  if (intro) {
    put_field(b, as_bytes(intro->first));
    put_field(b, as_bytes(intro->second));
  }
  return b;
}

std::vector<uint8_t> encode_spake1(std::span<const uint8_t> msg) {
  std::vector<uint8_t> b = body_of(PairFrameTag::Spake1);
  // The message keeps its length prefix although SPAKE2 messages have one size: a 33-byte message
  // makes a body of 1 + 4 + 33 = 38 bytes.
  put_field(b, msg);
  return b;
}

std::vector<uint8_t> encode_confirm(const Tag& tag) {
  std::vector<uint8_t> b = body_of(PairFrameTag::Confirm);
  // Written without a length, as read_tag takes exactly TAG_LEN bytes.
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

std::vector<uint8_t> encode_abort(AbortReason reason, uint64_t value) {
  std::vector<uint8_t> b = body_of(PairFrameTag::Abort);
  b.push_back(static_cast<uint8_t>(reason));
  // Written for every reason, even where it means nothing, because the decoder always reads it;
  // the body is thus always 10 bytes.
  put_u64_be(b, value);
  return b;
}

// Maps a peer's Abort to a local error. The value is used only as the delay of BusyRetryAfter, and
// both confirmation reasons give the same error without a detail.
PairingError abort_error(uint8_t reason, uint64_t value, std::string_view subnet) {
  switch (static_cast<AbortReason>(reason)) {
    case AbortReason::Busy:
      return PairingError::busy(std::nullopt);
    case AbortReason::BusyRetryAfter:
      return PairingError::busy(value);
    case AbortReason::StepRejected:
      return PairingError::step_rejected();
    case AbortReason::NoSuchSubnet:
      return PairingError::no_such_subnet(std::string(subnet));
    case AbortReason::ConfirmRejected:
    case AbortReason::ConfirmationFailed:
      return PairingError::confirmation_failed(std::nullopt);
  }
  return PairingError::protocol(str_cat("unknown abort reason ", reason));
}

Task<PairResult<PairFrame>> read_pair_frame(ByteReceiver& recv) {
  std::array<uint8_t, 4> len_bytes{};
  IoResult<void> got_len = co_await recv.read_exact(len_bytes);
  if (!got_len)
    co_return tl::unexpected(PairingError::transport("read len: " + got_len.error().message));
  // The bytes are widened before shifting: a plain uint8_t would become a signed int, and a first
  // byte of 0x80 or more would reach its sign bit. For example, 00 00 00 26 gives 38.
  uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                 (uint32_t{len_bytes[2]} << 8) | uint32_t{len_bytes[3]};
  // Zero is refused too, since even the shortest body holds a tag byte.
  if (len == 0 || len > MAX_PAIR_FRAME_LEN)
    co_return tl::unexpected(
        PairingError::protocol(str_cat("frame length ", len, " out of range")));
  // Allocated only after the check: a frame never costs more than the limit.
  std::vector<uint8_t> body(len);
  IoResult<void> got_body = co_await recv.read_exact(body);
  if (!got_body)
    co_return tl::unexpected(PairingError::transport("read body: " + got_body.error().message));
  co_return decode_frame(body);
}

// The prefix and the body are separate writes, so a failure in the second can leave the peer
// waiting for a body; the stream cannot carry another frame after that.
Task<PairResult<void>> write_pair_frame(ByteSender& send, std::span<const uint8_t> body) {
  std::vector<uint8_t> len;
  put_u32_be(len, static_cast<uint32_t>(body.size()));
  IoResult<void> wrote_len = co_await send.write_all(len);
  if (!wrote_len)
    co_return tl::unexpected(PairingError::transport("write len: " + wrote_len.error().message));
  IoResult<void> wrote_body = co_await send.write_all(body);
  if (!wrote_body)
    co_return tl::unexpected(PairingError::transport("write body: " + wrote_body.error().message));
  co_return PairResult<void>();
}

// Ends this side's sending after a successful write, so an Abort must be the last frame sent.
Task<PairResult<void>> send_abort(ByteSender& send, AbortReason reason, uint64_t value) {
  // Held in a local because write_pair_frame takes only a view, which must outlive the await.
  std::vector<uint8_t> body = encode_abort(reason, value);
  PairResult<void> wrote = co_await write_pair_frame(send, body);
  if (!wrote) co_return wrote;
  (void)send.finish();
  co_return PairResult<void>();
}

}  // namespace kiv::net
