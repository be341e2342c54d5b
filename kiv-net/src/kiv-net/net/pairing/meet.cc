/*
 * Finds a responder by trying endpoint ids that both sides can compute. meet_responder hashes the
 * subnet name with three steps, turns each hash into a signing key and takes its public half as
 * the id to probe. One probe_task per id runs in a task set, and the first address that comes back
 * is dialled for the pairing itself. Failures travel as MeetError values, and the last one is what
 * the caller sees if no probe succeeds.
 */
#include "kiv-net/net/pairing/meet.h"

#include <optional>
#include <vector>

#include "base/strcat.h"
#include "kiv-net/net/pairing/wire.h"
#include "kiv-proto/crypto.h"
#include "platform/async/task_set.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::net {

namespace {
constexpr std::string_view kKeyLabel = "kiv-core/pair/rendezvous-key/0";
constexpr std::string_view kIdLabel = "kiv-core/pair/rendezvous-secret/0";
// Label lengths are part of what gets hashed, so an accidental edit that changes one stops the
// build instead of silently yielding other keys.
static_assert(kKeyLabel.size() == 30 && kIdLabel.size() == 33);
}  // namespace

const std::string_view kRendezvousKeyLabel = kKeyLabel;
const std::string_view kRendezvousIdLabel = kIdLabel;

std::string MeetError::to_string() const {
  if (const auto* e = std::get_if<EndpointError>(&v_)) return "rendezvous meet: " + e->to_string();
  return "rendezvous meet protocol error: " + std::get<std::string>(v_);
}

// The length in front of the name fixes where the name ends and the step begins. For "lab" the
// tail is 4 + 3 + 8 = 15 bytes, hashed after the 30 label bytes.
RendezvousKey rendezvous_key(std::string_view subnet, uint64_t step) {
  std::vector<uint8_t> tail;
  put_u32_be(tail, static_cast<uint32_t>(subnet.size()));
  tail.insert(tail.end(), subnet.begin(), subnet.end());
  put_u64_be(tail, step);
  proto::Sha256 h;
  h.update(as_bytes(kKeyLabel)).update(tail);
  return h.finish();
}

// Neighbouring steps cover two clocks on either side of a step boundary: with 30-second steps, 89
// s is step 2 and 91 s is step 3, which the window 1, 2, 3 contains. Step 0 has no predecessor, so
// its window is 0, 0, 1 and the first two keys are equal.
std::array<RendezvousKey, 3> rendezvous_window(std::string_view subnet, uint64_t step) {
  return {rendezvous_key(subnet, step == 0 ? 0 : step - 1), rendezvous_key(subnet, step),
          rendezvous_key(subnet, step + 1)};
}

proto::SigningKey rendezvous_secret(const RendezvousKey& key) {
  proto::Sha256 h;
  h.update(as_bytes(kIdLabel)).update(key);
  proto::Digest secret = h.finish();
  proto::SigningKey signing = proto::signing_key_from_bytes(secret);
  // Wiped only after the signing key has been built from it, so that the digest does not linger on
  // the stack.
  proto::wipe(secret);
  return signing;
}

// Only a failed connect gives an endpoint error; whatever goes wrong on the stream afterwards is
// reported as a protocol error naming the step. There is no time limit here, so a silent peer is
// bounded by the caller, probe_task.
Task<MeetResult<quic::EndpointAddr>> probe_rendezvous(quic::Endpoint endpoint,
                                                      quic::EndpointAddr candidate) {
  std::string alpn(MEET_ALPN);
  ConnectResult conn = co_await connect_alpn(std::move(endpoint), std::move(candidate), alpn);
  if (!conn) co_return tl::unexpected(MeetError::endpoint(conn.error()));
  IoResult<quic::BiStream> bi = co_await conn->open_bi();
  if (!bi) co_return tl::unexpected(MeetError::protocol("open_bi: " + bi.error().message));
  const std::array<uint8_t, 1> request{0x01};
  IoResult<void> wrote = co_await bi->send.write_all(request);
  if (!wrote)
    co_return tl::unexpected(MeetError::protocol("write probe: " + wrote.error().message));
  IoResult<void> finished = bi->send.finish();
  if (!finished)
    co_return tl::unexpected(MeetError::protocol("finish probe: " + finished.error().message));
  std::array<uint8_t, 4> len_bytes{};
  IoResult<void> got_len = co_await bi->recv.read_exact(len_bytes);
  if (!got_len)
    co_return tl::unexpected(MeetError::protocol("read len: " + got_len.error().message));
  // Big-endian: the bytes 00 00 01 2C mean 300.
  uint32_t len = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                 (uint32_t{len_bytes[2]} << 8) | uint32_t{len_bytes[3]};
  // Checked before the buffer is allocated, since the peer chooses this number and 32 bits could
  // ask for almost 4 GiB.
  if (len > MAX_MEET_REPLY_LEN)
    co_return tl::unexpected(MeetError::protocol(str_cat("meet reply too large: ", len)));
  std::vector<uint8_t> body(len);
  IoResult<void> got_body = co_await bi->recv.read_exact(body);
  if (!got_body)
    co_return tl::unexpected(MeetError::protocol("read addr: " + got_body.error().message));
  auto addr = quic::endpoint_addr_from_json_text(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!addr) co_return tl::unexpected(MeetError::protocol("decode addr: " + addr.error()));
  conn->close(0, "met");
  co_return std::move(*addr);
}

namespace {

// Two layers of result meet here: the optional is empty when the limit passed, and inside it is
// the probe's own success or error. The clock is held by reference and must outlive the task.
Task<MeetResult<quic::EndpointAddr>> probe_task(quic::Endpoint endpoint, quic::EndpointId id,
                                                PairClock& clock, Duration limit) {
  quic::EndpointAddr candidate{id, {}};
  std::optional<MeetResult<quic::EndpointAddr>> r = co_await with_limit(
      clock, limit, probe_rendezvous(std::move(endpoint), std::move(candidate)));
  if (!r) co_return tl::unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(*r);
}

}  // namespace

Task<MeetResult<quic::Connection>> meet_responder(quic::Endpoint endpoint, std::string subnet,
                                                  uint64_t step, PairClock& clock,
                                                  Duration probe_limit) {
  platform::TaskSet<MeetResult<quic::EndpointAddr>> probes(co_await asio::this_coro::executor);
  for (const RendezvousKey& key : rendezvous_window(subnet, step)) {
    proto::KeyBytes id_bytes =
        proto::public_key_bytes(proto::public_key_of(rendezvous_secret(key)));
    auto id = quic::EndpointId::from_bytes(id_bytes);
    if (!id) co_return tl::unexpected(MeetError::protocol("derived id invalid: " + id.error()));
    probes.spawn(probe_task(clone_endpoint(endpoint), *id, clock, probe_limit));
  }
  // Replaced by each failure as it arrives, so it ends up holding the error of the probe that
  // finished last.
  MeetError last = MeetError::protocol("rendezvous window empty");
  for (;;) {
    auto next = co_await probes.join_next();
    if (!next) co_return tl::unexpected(std::move(last));
    // The outer error means the task itself failed to deliver a result; the inner one, checked
    // below, is a probe that ran and reported failure. Neither ends the search while other probes
    // are running.
    if (!next->has_value()) {
      last = MeetError::protocol("probe task: " + next->error().to_string());
      continue;
    }
    MeetResult<quic::EndpointAddr>& probe = **next;
    if (!probe) {
      last = std::move(probe.error());
      continue;
    }
    // The first answer settles the choice. If steps 9, 10 and 11 are probed and 10 answers first,
    // the other two are cancelled, and a failed connect below is returned without going back to
    // them.
    probes.cancel_all();
    std::string alpn(PAIR_ALPN);
    ConnectResult conn = co_await connect_alpn(endpoint, std::move(*probe), alpn);
    if (!conn) co_return tl::unexpected(MeetError::endpoint(conn.error()));
    co_return std::move(*conn);
  }
}

}  // namespace kiv::net
