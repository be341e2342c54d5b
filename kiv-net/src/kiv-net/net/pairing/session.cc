/*
 * Runs the joining side of a pairing as a fixed sequence of frames in which each read must yield
 * the one expected kind, and the first failure ends the attempt. join_session opens the stream,
 * takes the responder's key from the connection rather than from a frame, and hands both to
 * join_exchange. The stores are touched only at the end, after the responder's tag has verified,
 * Done has reported success and the Seed frame has decoded. apply_roster is separate so that a
 * caller holding a copy of the Seed frame can merge it into other stores.
 */
#include "kiv-net/net/pairing/session.h"

#include "kiv-net/net/pairing/ntp.h"
#include "kiv-net/net/pairing/spake.h"

namespace kiv::net {

void apply_roster(store::RosterStore& roster, std::string_view subnet,
                  std::vector<store::RosterEntry> members,
                  const std::vector<store::Tombstone>& tombstones) {
  for (store::RosterEntry& m : members) {
    // Roster entries carry no subnet on the wire (decode_roster leaves it unset), so it is filled
    // in here, before the entry is moved away.
    m.subnet = std::string(subnet);
    store::upsert_member(roster, std::move(m));
  }
  for (const store::Tombstone& t : tombstones)
    store::add_tombstone(roster, subnet, t.pubkey_hex, t.stamp);
}

namespace {

// The next frame when it is a T; a received Abort as its error; any other kind as unexpected.
template <class T>
Task<PairResult<T>> expect_frame(ByteReceiver& recv, std::string_view expected,
                                 std::string_view subnet) {
  PairResult<PairFrame> f = co_await read_pair_frame(recv);
  if (!f) co_return tl::unexpected(f.error());
  if (auto* want = std::get_if<T>(&*f)) co_return std::move(*want);
  // An Abort does not repeat the subnet name, so the session's own is passed for the error text.
  if (auto* ab = std::get_if<AbortFrame>(&*f))
    co_return tl::unexpected(abort_error(ab->reason, ab->value, subnet));
  co_return tl::unexpected(unexpected_frame(expected, *f));
}

}  // namespace

Task<PairResult<void>> join_exchange(ByteSender& send, ByteReceiver& recv,
                                     const proto::PublicKey& responder_key,
                                     const JoinSessionArgs& args) {
  const std::string& subnet = args.subnet;
  auto [step_now, into_step] = totp_step(args.ceremony_time);
  (void)into_step;
  // Stops at 0 instead of wrapping: step 100 with back_off 1 gives 99, while step 0 or 1 with
  // back_off 1 gives 0.
  const uint64_t step = step_now > args.back_off ? step_now - args.back_off : 0;

  std::vector<uint8_t> hello = encode_hello(subnet, step, args.intro);
  PairResult<void> sent = co_await write_pair_frame(send, hello);
  if (!sent) co_return sent;

  PairResult<AnnounceFrame> announce =
      co_await expect_frame<AnnounceFrame>(recv, "Announce", subnet);
  if (!announce) co_return tl::unexpected(announce.error());

  // Can be built only now, as it needs the announced value. The step must be the one sent in
  // Hello, or the two sides derive different keys.
  Transcript transcript{subnet, announce->announce, step, args.own_key, responder_key};
  auto [pending, own_msg] = spake_start(std::move(transcript), args.code);
  std::vector<uint8_t> spake1 = encode_spake1(own_msg);
  sent = co_await write_pair_frame(send, spake1);
  if (!sent) co_return sent;

  PairResult<Spake2Frame> reply = co_await expect_frame<Spake2Frame>(recv, "Spake2", subnet);
  if (!reply) co_return tl::unexpected(reply.error());

  // Consumes pending, so a reply can be tried only once per attempt.
  auto own_tag = spake_finish(std::move(pending), reply->msg, reply->tag);
  if (!own_tag) {
    // The responder used another code (or sent a bad message): tell it, and make no tag.
    std::optional<std::string> detail = own_tag.error();
    // If the Abort cannot be written, that transport error is returned in place of the
    // confirmation failure.
    PairResult<void> aborted = co_await send_abort(send, AbortReason::ConfirmationFailed, 0);
    if (!aborted) co_return aborted;
    co_return tl::unexpected(PairingError::confirmation_failed(std::move(detail)));
  }
  std::vector<uint8_t> confirm = encode_confirm(*own_tag);
  sent = co_await write_pair_frame(send, confirm);
  if (!sent) co_return sent;
  (void)send.finish();  // nothing follows Confirm from this side

  PairResult<DoneFrame> done = co_await expect_frame<DoneFrame>(recv, "Done", subnet);
  if (!done) co_return tl::unexpected(done.error());
  if (!done->ok) co_return tl::unexpected(PairingError::confirmation_failed(std::nullopt));

  PairResult<SeedFrame> seed = co_await expect_frame<SeedFrame>(recv, "Seed", subnet);
  if (!seed) co_return tl::unexpected(seed.error());

  // A subnet already held keeps its own seed and epoch; the roster is merged all the same.
  auto created = store::create_subnet(*args.subnets, subnet, seed->seed, seed->epoch);
  // Any other store error returns before the roster is changed.
  if (!created && created.error().kind() != store::SubnetError::Kind::AlreadyExists)
    co_return tl::unexpected(PairingError::protocol("seed store: " + created.error().to_string()));
  // The members are copied into the by-value parameter, which leaves the frame whole for the move
  // into args.received below.
  apply_roster(*args.roster, subnet, seed->members, seed->tombstones);
  if (args.received != nullptr) *args.received = std::move(*seed);
  co_return PairResult<void>();
}

Task<PairResult<void>> join_session(platform::quic::Connection conn, JoinSessionArgs args) {
  IoResult<platform::quic::BiStream> bi = co_await conn.open_bi();
  if (!bi) co_return tl::unexpected(PairingError::transport("open_bi: " + bi.error().message));
  auto responder_key = proto::public_key_from_bytes(conn.remote_id().bytes());
  if (!responder_key)
    co_return tl::unexpected(
        PairingError::protocol("invalid remote id: " + responder_key.error().to_string()));
  std::unique_ptr<ByteSender> send = byte_sender(std::move(bi->send));
  std::unique_ptr<ByteReceiver> recv = byte_receiver(std::move(bi->recv));
  // Awaited here rather than passed on: join_exchange holds references to the streams, the key and
  // args, all of which live in this coroutine's frame.
  co_return co_await join_exchange(*send, *recv, *responder_key, args);
}

}  // namespace kiv::net
