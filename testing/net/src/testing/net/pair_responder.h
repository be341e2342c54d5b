// Test support: a scripted responder of the pairing (the seed holder, which this system does not
// contain), speaking the frames over any byte stream, with the encoders of the frames only a
// responder sends. Scripts make it answer properly or misbehave at a chosen point; it reports what
// it saw.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv-net/net/byte_stream.h"
#include "kiv-net/net/pairing/spake.h"
#include "kiv-net/net/pairing/transcript.h"
#include "kiv-net/net/pairing/wire.h"
#include "kiv-proto/identity.h"
#include "platform/async/notify.h"
#include "platform/quic/endpoint.h"
#include "testing/net/pair_test_util.h"
#include "testing/net/python_spake2.h"

namespace kiv::net::test {

// Frame type 2, then the number in 8 big-endian bytes: 0xa11ce gives 02 00 00 00 00 00 0a 11 ce.
inline std::vector<uint8_t> responder_announce(uint64_t announce) {
  std::vector<uint8_t> b{2};
  put_u64_be(b, announce);
  return b;
}

// The message goes through put_field, while the tag is appended raw, because its size is fixed and
// needs no length.
inline std::vector<uint8_t> responder_spake2(const std::vector<uint8_t>& msg, const Tag& tag) {
  std::vector<uint8_t> b{4};
  put_field(b, msg);
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

// The flag byte is sent as given, so a caller can also send values other than 0 and 1.
inline std::vector<uint8_t> responder_done(uint8_t ok) {
  return {6, ok};
}

struct RosterMember {
  std::string pubkey, label, machine_id, address_json, last_seen;
  uint64_t lease_epoch = 0;
};

// Members come first, then tombs, each list behind its own 32-bit count. Two empty lists still
// give 8 zero bytes, which differs from sending no roster at all. The order of the fields is the
// wire order.
inline std::vector<uint8_t> roster_block(
    const std::vector<RosterMember>& members,
    const std::vector<std::pair<std::string, std::string>>& tombs) {
  // Borrows the string's bytes without copying; each view is used up within its own put_field
  // call.
  auto text = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::vector<uint8_t> b;
  put_u32_be(b, static_cast<uint32_t>(members.size()));
  for (const RosterMember& m : members) {
    put_field(b, text(m.pubkey));
    put_field(b, text(m.label));
    put_field(b, text(m.machine_id));
    put_field(b, text(m.address_json));
    put_field(b, text(m.last_seen));
    put_u64_be(b, m.lease_epoch);
  }
  put_u32_be(b, static_cast<uint32_t>(tombs.size()));
  for (const auto& [key, stamp] : tombs) {
    put_field(b, text(key));
    put_field(b, text(stamp));
  }
  return b;
}

// Type 7, 20 seed bytes and 8 epoch bytes make 29 bytes. A roster follows without a length or
// marker of its own, so its presence shows only in the frame being longer.
inline std::vector<uint8_t> responder_seed(const std::array<uint8_t, 20>& seed, uint64_t epoch,
                                           const std::optional<std::vector<uint8_t>>& roster) {
  std::vector<uint8_t> b{7};
  b.insert(b.end(), seed.begin(), seed.end());
  put_u64_be(b, epoch);
  if (roster) b.insert(b.end(), roster->begin(), roster->end());
  return b;
}

struct ResponderScript {
  enum class Mode {
    Normal,
    AbortAfterHello,   // answers Hello with Abort (abort_reason, abort_value)
    SeedAfterHello,    // answers Hello with a Seed frame
    AbortAfterSpake1,  // answers Spake1 with Abort
    DoneFalse,         // verifies the Confirm but answers Done with ok false
    SilentAfterHello,  // reads Hello, then waits until the stream goes away
  };
  Mode mode = Mode::Normal;
  std::string code = "4417-quartz";  // the code this responder holds
  uint64_t announce = 0xa11ce;
  std::array<uint8_t, 20> seed{};
  uint64_t epoch = 3;
  // Sent exactly as given, so a test can supply roster_block's result or deliberately malformed
  // bytes.
  std::optional<std::vector<uint8_t>> roster;
  uint8_t abort_reason = 0;
  uint64_t abort_value = 0;
  // Steps this responder accepts, or none to accept any.
  std::optional<uint64_t> only_step;
  // Side B of SPAKE2 runs in the independent standard library (python_spake2.h) rather than in
  // our own component: a responder built on another implementation of the construction.
  bool standard_spake2 = false;

  // Fills the seed with the rising bytes 0xc0 to 0xd3, so a lost, shifted or swapped byte shows up
  // in a comparison.
  ResponderScript() {
    for (size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<uint8_t>(0xc0 + i);
  }
};

// Filled in as the script advances, so an early exit leaves the later fields at their defaults.
// `finished` tells a planned end, including a scripted abort, from a stream or frame failure; it
// does not mean that the pairing succeeded.
struct ResponderSeen {
  std::optional<HelloFrame> hello;
  bool got_spake1 = false;
  bool confirm_verified = false;
  std::optional<AbortFrame> joiner_abort;
  bool end_after_confirm = false;
  bool finished = false;  // the script ran to its end
};

// Runs the script on one stream. `own_key` is the responder's endpoint key, `joiner_key` the
// joining side's.
inline Task<ResponderSeen> run_scripted_responder(ByteSender& send, ByteReceiver& recv,
                                                  proto::PublicKey own_key,
                                                  proto::PublicKey joiner_key,
                                                  ResponderScript script) {
  using Mode = ResponderScript::Mode;
  ResponderSeen seen;
  auto f = co_await read_pair_frame(recv);
  if (!f || !std::holds_alternative<HelloFrame>(*f)) co_return seen;
  seen.hello = std::get<HelloFrame>(*f);
  // Checked before any mode, so a wrong step is refused even when the script asks for another
  // misbehaviour.
  if (script.only_step && seen.hello->step != *script.only_step) {
    std::vector<uint8_t> ab = encode_abort(AbortReason{3}, 0);
    (void)co_await write_pair_frame(send, ab);
    (void)send.finish();
    seen.finished = true;
    co_return seen;
  }
  if (script.mode == Mode::AbortAfterHello) {
    std::vector<uint8_t> ab = encode_abort(AbortReason{script.abort_reason}, script.abort_value);
    (void)co_await write_pair_frame(send, ab);
    (void)send.finish();
    seen.finished = true;
    co_return seen;
  }
  // Sends the seed out of turn, before any key exchange, and leaves out the script's roster.
  if (script.mode == Mode::SeedAfterHello) {
    std::vector<uint8_t> s = responder_seed(script.seed, script.epoch, std::nullopt);
    (void)co_await write_pair_frame(send, s);
    seen.finished = true;
    co_return seen;
  }
  if (script.mode == Mode::SilentAfterHello) {
    // One more byte is requested only to have something to wait on; the result does not matter.
    std::vector<uint8_t> rest(1);
    (void)co_await recv.read_exact(rest);  // returns when the joining side goes away
    seen.finished = true;
    co_return seen;
  }
  std::vector<uint8_t> ann = responder_announce(script.announce);
  auto w1 = co_await write_pair_frame(send, ann);
  if (!w1) co_return seen;

  f = co_await read_pair_frame(recv);
  if (!f || !std::holds_alternative<Spake1Frame>(*f)) co_return seen;
  seen.got_spake1 = true;
  std::vector<uint8_t> a_msg = std::get<Spake1Frame>(*f).msg;
  if (script.mode == Mode::AbortAfterSpake1) {
    std::vector<uint8_t> ab = encode_abort(AbortReason{script.abort_reason}, script.abort_value);
    (void)co_await write_pair_frame(send, ab);
    seen.finished = true;
    co_return seen;
  }
  // The joiner must build the same transcript for the tags to agree. Subnet and step are taken
  // from its Hello, the announce number from the script, and the joiner's key stands before the
  // responder's.
  Transcript t{seen.hello->subnet, script.announce, seen.hello->step, joiner_key, own_key};
  auto id_a = transcript_identity(t, PairRole::Initiator);
  auto id_b = transcript_identity(t, PairRole::Responder);
  std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(script.code.data()),
                              script.code.size());
  std::vector<uint8_t> b_msg, key;
  if (script.standard_spake2) {
    PythonSpake2 py;
    if (!py.start()) co_return seen;
    // begin must come before end, since the Python side reads the peer's message only after it has
    // printed its own.
    b_msg = py.begin('B', pw, id_a, id_b);
    std::string reply = py.end(a_msg);
    // A "refused" reply leaves `finished` false. Otherwise the hex after the 4 characters of "key
    // " is the shared key.
    if (!reply.starts_with("key ")) co_return seen;
    key = unhex(reply.substr(4));
  } else {
    auto [state, msg] = Spake2::start(SpakeSide::B, pw, id_a, id_b);
    // Uses up the state, so each start allows one finish. If the joiner's message yields no key,
    // the script stops before it sends its own.
    auto k = Spake2::finish(std::move(state), a_msg);
    if (!k) co_return seen;
    b_msg = std::move(msg);
    key.assign(k->bytes().begin(), k->bytes().end());
  }
  // Covers both messages, the joiner's first whichever side computes it; verify_confirm below
  // takes them in the same order.
  Tag tag = confirm_tag(t, key, PairRole::Responder, a_msg, b_msg);
  std::vector<uint8_t> s2 = responder_spake2(b_msg, tag);
  auto w2 = co_await write_pair_frame(send, s2);
  if (!w2) co_return seen;

  f = co_await read_pair_frame(recv);
  if (!f) co_return seen;
  // The joiner may give up after checking the responder's tag, for example when the codes differ.
  // That is a regular outcome, so it counts as finished.
  if (auto* ab = std::get_if<AbortFrame>(&*f)) {
    seen.joiner_abort = *ab;
    seen.finished = true;
    co_return seen;
  }
  if (!std::holds_alternative<ConfirmFrame>(*f)) co_return seen;
  // Only recorded here; a failed check does not end the script but leads to a Done with 0 and no
  // seed.
  seen.confirm_verified =
      verify_confirm(t, key, PairRole::Initiator, a_msg, b_msg, std::get<ConfirmFrame>(*f).tag);
  // Done is held back until this read returns. A joiner that neither ends its sending side nor
  // sends another byte keeps the script waiting here; an extra byte leaves end_after_confirm
  // false.
  std::vector<uint8_t> one(1);
  auto after = co_await recv.read_exact(one);
  seen.end_after_confirm = !after.has_value();

  bool ok = seen.confirm_verified && script.mode != Mode::DoneFalse;
  std::vector<uint8_t> done = responder_done(ok ? 1 : 0);
  auto w3 = co_await write_pair_frame(send, done);
  if (!w3) co_return seen;
  // The seed follows only a positive Done, so neither a failed Confirm nor DoneFalse releases it.
  if (ok) {
    std::vector<uint8_t> s = responder_seed(script.seed, script.epoch, script.roster);
    auto w4 = co_await write_pair_frame(send, s);
    if (!w4) co_return seen;
  }
  (void)send.finish();
  seen.finished = true;
  co_return seen;
}

// How a rendezvous candidate answers a probe.
enum class MeetReply { Address, Length4097, Length0, TwoBytesThenEnd, Never, Exactly4096 };

// How many probes the candidates received, awaitable from the test thread.
class ProbeCount {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  int load() {
    std::lock_guard lk(mu_);
    return n_;
  }
  // The predicate is tested before waiting, so probes that were counted earlier are not missed.
  // False means that the limit passed with fewer than n.
  bool wait_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Handles one probe on one connection. A stream that does not begin with the byte 0x01 gets no
// answer and is not counted.
inline Task<void> answer_probe(platform::quic::Connection conn, MeetReply reply,
                               std::string addr_json, std::shared_ptr<ProbeCount> probes) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return;
  std::array<uint8_t, 1> req{};
  auto got = co_await bi->recv.read_exact(req);
  if (!got || req[0] != 0x01) co_return;
  // Counted before the reply is chosen, so a test can wait for a probe that will never be
  // answered.
  probes->add();
  std::vector<uint8_t> out;
  switch (reply) {
    case MeetReply::Address:
      out = cat({be32(static_cast<uint32_t>(addr_json.size())), bytes(addr_json)});
      break;
    case MeetReply::Length4097:
      // One byte over the 4096 of the Exactly4096 case, with the full body really sent, so only
      // the size is unusual.
      out = cat({be32(4097), std::vector<uint8_t>(4097, ' ')});
      break;
    case MeetReply::Exactly4096: {
      // Trailing spaces are valid JSON whitespace, so the address keeps its meaning: 96 bytes of
      // text get 4000 spaces. The address must not be longer than 4096 bytes, or the subtraction
      // wraps.
      std::string padded = addr_json + std::string(4096 - addr_json.size(), ' ');
      out = cat({be32(4096), bytes(padded)});
      break;
    }
    case MeetReply::Length0:
      out = be32(0);
      break;
    case MeetReply::TwoBytesThenEnd:
      // Half of the 4-byte length, after which the stream is finished.
      out = {0, 0};
      break;
    // Stays silent but keeps the connection until it closes, so the prober meets silence rather
    // than an ended stream.
    case MeetReply::Never:
      (void)co_await conn.closed();
      co_return;
  }
  (void)co_await bi->send.write_all(out);
  (void)bi->send.finish();
  (void)co_await conn.closed();
}

// Gives each connection its own coroutine, so a candidate that never answers does not hold up the
// next probe. The loop ends when accept yields no connection.
inline Task<void> serve_meet(platform::quic::Endpoint ep, MeetReply reply, std::string addr_json,
                             std::shared_ptr<ProbeCount> probes) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    platform::spawn(co_await asio::this_coro::executor,
                    answer_probe(*conn, reply, addr_json, probes));
  }
}

}  // namespace kiv::net::test
