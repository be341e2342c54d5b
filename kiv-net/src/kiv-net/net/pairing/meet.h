// Rendezvous: finding the responder of a pairing from the subnet name and the time step alone.
// Both sides derive, per step, a short-lived endpoint key; the joining side probes the candidates
// of three neighbouring steps at once on the meet protocol, and the first that answers tells the
// responder's real address, which is then connected on the pairing protocol.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "kiv-net/net/endpoint.h"
#include "kiv-net/net/pairing/clock.h"
#include "kiv-proto/identity.h"

namespace kiv::net {

inline constexpr std::string_view PAIR_ALPN = "kiv-core/pair/0";
inline constexpr std::string_view MEET_ALPN = "kiv-core/pair-meet/0";
inline constexpr std::chrono::seconds PROBE_TIMEOUT_SECS{7};
inline constexpr size_t MAX_MEET_REPLY_LEN = 4096;

class MeetError {
 public:
  static MeetError endpoint(EndpointError e) { return MeetError(std::move(e)); }
  static MeetError protocol(std::string text) { return MeetError(std::move(text)); }

  bool is_endpoint() const { return std::holds_alternative<EndpointError>(v_); }
  // "rendezvous meet: {}" around the endpoint error, or "rendezvous meet protocol error: {}".
  std::string to_string() const;

 private:
  explicit MeetError(EndpointError e) : v_(std::move(e)) {}
  explicit MeetError(std::string t) : v_(std::move(t)) {}
  std::variant<EndpointError, std::string> v_;
};

template <class T>
using MeetResult = tl::expected<T, MeetError>;

using RendezvousKey = std::array<uint8_t, 32>;

// The fixed labels (30 and 33 ASCII bytes), which a responder must share.
extern const std::string_view kRendezvousKeyLabel;
extern const std::string_view kRendezvousIdLabel;

// SHA-256(key label ‖ u32 length of the subnet name ‖ the name ‖ u64 step).
RendezvousKey rendezvous_key(std::string_view subnet, uint64_t step);
// The keys of steps t − 1 (0 when t is 0), t and t + 1, in that order.
std::array<RendezvousKey, 3> rendezvous_window(std::string_view subnet, uint64_t step);
// The rendezvous endpoint's signing key: its secret is SHA-256(id label ‖ key).
proto::SigningKey rendezvous_secret(const RendezvousKey& key);

// Probes the window's candidates (each under `probe_limit` on `clock`) and connects on PAIR_ALPN
// to the address the first answering candidate gives. When every probe fails, the error of the
// one that ended last.
Task<MeetResult<quic::Connection>> meet_responder(quic::Endpoint endpoint, std::string subnet,
                                                  uint64_t step,
                                                  PairClock& clock = system_pair_clock(),
                                                  Duration probe_limit = PROBE_TIMEOUT_SECS);

// One probe on MEET_ALPN: sends 0x01, finishes, reads a u32 length (at most 4096) and that much
// JSON of an endpoint address, closes the connection with code 0 and reason "met".
Task<MeetResult<quic::EndpointAddr>> probe_rendezvous(quic::Endpoint endpoint,
                                                      quic::EndpointAddr candidate);

}  // namespace kiv::net
