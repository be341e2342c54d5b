// The frames of a pairing: a u32 big-endian length and a body whose first byte names the kind.
// Integers are big-endian; a field is a u32 length and that many bytes. The joining side encodes
// Hello, Spake1, Confirm and Abort and decodes every kind; the responder's kinds are only decoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "kiv-net/net/byte_stream.h"
#include "kiv-net/net/mesh/fields.h"
#include "kiv-store/roster.h"

namespace kiv::net {

inline constexpr size_t MAX_PAIR_FRAME_LEN = 65536;
inline constexpr size_t TAG_LEN = 32;
inline constexpr size_t TOTP_SEED_LEN = 20;

using Tag = std::array<uint8_t, TAG_LEN>;

// The error of every operation of the joining side's pairing. The texts it carries never hold the
// code, a key or a seed.
class PairingError {
 public:
  enum class Kind { Transport, Protocol, Busy, StepRejected, NoSuchSubnet, ConfirmationFailed };

  static PairingError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static PairingError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static PairingError busy(std::optional<uint64_t> retry_after_secs) {
    PairingError e(Kind::Busy, {});
    e.retry_after_secs_ = retry_after_secs;
    return e;
  }
  static PairingError step_rejected() { return {Kind::StepRejected, {}}; }
  static PairingError no_such_subnet(std::string subnet) {
    return {Kind::NoSuchSubnet, std::move(subnet)};
  }
  static PairingError confirmation_failed(std::optional<std::string> detail) {
    PairingError e(Kind::ConfirmationFailed, detail.value_or(std::string()));
    e.has_text_ = detail.has_value();
    return e;
  }

  Kind kind() const { return kind_; }
  // Transport and Protocol: the failure's text; NoSuchSubnet: the subnet asked for;
  // ConfirmationFailed: the detail, when there is one (see detail()).
  const std::string& text() const { return text_; }
  std::optional<std::string> detail() const {
    if (!has_text_) return std::nullopt;
    return text_;
  }
  std::optional<uint64_t> retry_after_secs() const { return retry_after_secs_; }

  // For tests and diagnostics: the kind's name and what it carries.
  std::string to_string() const;

 private:
  PairingError(Kind k, std::string text) : kind_(k), text_(std::move(text)), has_text_(true) {}
  Kind kind_;
  std::string text_;
  bool has_text_;
  std::optional<uint64_t> retry_after_secs_;
};

template <class T>
using PairResult = tl::expected<T, PairingError>;

// The first byte of a frame's body: which kind of frame it is.
enum class PairFrameTag : uint8_t {
  Abort = 0,
  Hello = 1,
  Announce = 2,
  Spake1 = 3,
  Spake2 = 4,
  Confirm = 5,
  Done = 6,
  Seed = 7,
};

// Why a side aborts a pairing: the reason byte of an Abort frame. Any other byte is a reason this
// side does not know.
enum class AbortReason : uint8_t {
  Busy = 1,             // the responder is busy with another ceremony
  BusyRetryAfter = 2,   // the responder is rate-limiting; the frame's value is the wait in seconds
  StepRejected = 3,     // the responder refused the Hello's time step
  NoSuchSubnet = 4,     // the responder holds no seed for the subnet asked for
  ConfirmRejected = 5,  // the responder could not verify the joining side's confirmation
  ConfirmationFailed = 6,  // the joining side could not verify the responder's SPAKE2 reply
};

struct AbortFrame {
  uint8_t reason = 0;  // an AbortReason, or a byte this side does not know
  uint64_t value = 0;
};
struct HelloFrame {
  std::string subnet;
  uint64_t step = 0;
  std::optional<std::pair<std::string, std::string>> intro;  // (label, machine_id)
};
struct AnnounceFrame {
  uint64_t announce = 0;
};
struct Spake1Frame {
  std::vector<uint8_t> msg;
};
struct Spake2Frame {
  std::vector<uint8_t> msg;
  Tag tag{};
};
struct ConfirmFrame {
  Tag tag{};
};
struct DoneFrame {
  bool ok = false;
};
// The subnet seed travels in this frame: the holder wipes it when done with it.
struct SeedFrame {
  std::array<uint8_t, TOTP_SEED_LEN> seed{};
  uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;

  SeedFrame() = default;
  SeedFrame(SeedFrame&& o) noexcept;
  SeedFrame& operator=(SeedFrame&& o) noexcept;
  SeedFrame(const SeedFrame&) = delete;
  SeedFrame& operator=(const SeedFrame&) = delete;
  ~SeedFrame();
};

using PairFrame = std::variant<AbortFrame, HelloFrame, AnnounceFrame, Spake1Frame, Spake2Frame,
                               ConfirmFrame, DoneFrame, SeedFrame>;

// "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed".
std::string_view kind_name(const PairFrame& frame);

// A read position over one body.
class FrameReader {
 public:
  explicit FrameReader(std::span<const uint8_t> body) : body_(body) {}

  PairResult<std::span<const uint8_t>> take(size_t n);
  PairResult<uint8_t> read_u8();
  PairResult<uint32_t> read_u32();
  PairResult<uint64_t> read_u64();
  PairResult<Tag> read_tag();
  PairResult<std::span<const uint8_t>> read_field();
  // A field that must be UTF-8: "<name> not utf-8" otherwise.
  PairResult<std::string> read_text(std::string_view name);
  size_t remaining() const { return pos_ < body_.size() ? body_.size() - pos_ : 0; }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

PairResult<PairFrame> decode_frame(std::span<const uint8_t> body);
PairResult<std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>> decode_roster(
    FrameReader& reader);

// A u32 byte length and the bytes (no range check).
inline void put_field(std::vector<uint8_t>& buf, std::span<const uint8_t> bytes) {
  put_lp(buf, bytes);
}

std::vector<uint8_t> encode_hello(std::string_view subnet, uint64_t step,
                                  const std::optional<std::pair<std::string, std::string>>& intro);
std::vector<uint8_t> encode_spake1(std::span<const uint8_t> msg);
std::vector<uint8_t> encode_confirm(const Tag& tag);
std::vector<uint8_t> encode_abort(AbortReason reason, uint64_t value);

// What a received Abort stands for; `subnet` is the name this side asked for.
PairingError abort_error(uint8_t reason, uint64_t value, std::string_view subnet);
// Protocol "expected {}, got {}".
PairingError unexpected_frame(std::string_view expected, const PairFrame& got);
// Protocol "frame truncated".
PairingError frame_truncated();

Task<PairResult<PairFrame>> read_pair_frame(ByteReceiver& recv);
Task<PairResult<void>> write_pair_frame(ByteSender& send, std::span<const uint8_t> body);
// Writes an Abort frame, then finishes the send half (a failure to finish is ignored). A failed
// write is returned and the half stays open.
Task<PairResult<void>> send_abort(ByteSender& send, AbortReason reason, uint64_t value);

}  // namespace kiv::net
