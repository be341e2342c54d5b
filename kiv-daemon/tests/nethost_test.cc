// The network host on loopback against mesh peers built on the same QUIC layer: dialing with and
// without the seed proof, connection lifetime and presence, streams both ways with numbered
// replay, the loopback pseudo-connection, and the time bound.
#include "kiv-daemon/network/nethost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kiv-store/subnet.h"
#include "mesh_peer.h"
#include "net_test_util.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::daemon {
namespace {

using V = std::vector<std::string>;

std::shared_ptr<NetHost> make_host(NetHostConfig cfg = {}) {
  auto host = NetHost::create(quic::EndpointSecret::generate(), std::move(cfg));
  if (!host) throw std::runtime_error(host.error().to_string());
  return *host;
}

SubnetSeed subnet(std::string name, uint8_t fill, uint64_t epoch) {
  SubnetSeed s;
  s.name = std::move(name);
  s.seed = SeedBytes(std::vector<uint8_t>(20, fill));
  s.epoch = epoch;
  return s;
}

std::vector<SubnetSeed> one_subnet(std::string name, uint8_t fill, uint64_t epoch) {
  std::vector<SubnetSeed> v;
  v.push_back(subnet(std::move(name), fill, epoch));
  return v;
}

// A hook that offers `home` with seed 1 at epoch 3 and counts its calls.
struct CountingHook {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const MembershipHook> hook() const {
    return std::make_shared<const MembershipHook>([calls = calls] {
      ++*calls;
      return one_subnet("home", 1, 3);
    });
  }
};

// The frames of a brain connection up to and with the first "net-stream-eof".
std::vector<Envelope> read_until_eof(BrainPipe& brain) {
  std::vector<Envelope> out;
  for (;;) {
    auto env = read_frame(brain.peer);
    if (!env) return out;
    out.push_back(*env);
    if (env->kind == "net-stream-eof") return out;
  }
}

// The next frames of a brain connection, read as they come (blocking).
std::string next_event(BrainPipe& brain) {
  auto env = read_frame(brain.peer);
  EXPECT_TRUE(env);
  return env ? BrainPipe::describe(*env) : std::string();
}

TEST(NetHost, ADialedConnectionIsRegisteredAndLeavesWhenThePeerCloses) {
  MeshPeer peer;
  auto host = make_host();
  BrainPipe presence = BrainPipe::make();
  host->subscribe_presence(presence.writer, 0);

  auto dialed = host->dial(peer.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  const auto [conn_id, remote] = *dialed;
  EXPECT_EQ(conn_id, 1u);
  EXPECT_EQ(remote, peer.id_hex());
  EXPECT_EQ(host->conn_count(), 1u);
  EXPECT_EQ(host->conn_remote_id_hex(conn_id), peer.id_hex());
  EXPECT_TRUE(json::json_equal(host->conn_remote_addr_json(conn_id), quic::to_json(peer.addr())));
  EXPECT_EQ(next_event(presence), "presence:0:connected:1");
  ASSERT_TRUE(peer.wait([&] { return peer.members() == 1; }));

  peer.close_all();
  // The entry leaves the table before "disconnected" is written.
  EXPECT_EQ(next_event(presence), "presence:1:disconnected:1");
  EXPECT_EQ(host->conn_count(), 0u);
  auto open = host->open_stream(conn_id);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(open.error().message, "no such conn 1");
  EXPECT_FALSE(host->conn_remote_id_hex(conn_id));
  EXPECT_TRUE(host->conn_remote_addr_json(conn_id).is_null());

  // A late subscriber gets both events in order.
  BrainPipe late = BrainPipe::make();
  host->subscribe_presence(late.writer, 0);
  EXPECT_EQ(late.drain(), (V{"presence:0:connected:1", "presence:1:disconnected:1"}));
}

TEST(NetHost, APeerThatDoesNotHoldTheKeyOfTheAddressIsRefused) {
  MeshPeer peer;
  auto host = make_host();
  quic::EndpointAddr wrong = peer.addr();
  wrong.id = quic::EndpointSecret::generate().public_id();
  auto dialed = host->dial(wrong);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, IoErrorKind::Other);
  EXPECT_EQ(dialed.error().message.rfind("connect failed: ", 0), 0u) << dialed.error().message;
  EXPECT_EQ(host->conn_count(), 0u);
}

TEST(NetHost, TheSeedProofKeepsOnlyMembers) {
  CountingHook counting;
  NetHostConfig cfg;
  cfg.membership = counting.hook();
  auto host = make_host(std::move(cfg));
  BrainPipe presence = BrainPipe::make();
  host->subscribe_presence(presence.writer, 0);

  MeshPeer stranger(MeshPeer::Options{one_subnet("home", 2, 3), std::nullopt});
  auto refused = host->dial(stranger.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::Other);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(host->conn_count(), 0u);
  // The refused connection is let go: the stranger sees it end.
  EXPECT_TRUE(stranger.wait([&] { return stranger.ended() == 1; }));

  MeshPeer member(MeshPeer::Options{one_subnet("home", 1, 3), std::nullopt});
  auto dialed = host->dial(member.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->first, 1u);  // the refused dial took no id
  {
    MutexLock lock(host->shared()->conns.mu);
    EXPECT_EQ(host->shared()->conns.value.at(1).verified_subnets, SubnetSet{"home"});
  }
  EXPECT_EQ(presence.drain(), V{"presence:0:connected:1"});  // nothing for the refused dial
  EXPECT_EQ(counting.calls->load(), 2);

  // A failed connect never asks the hook.
  quic::EndpointAddr wrong = member.addr();
  wrong.id = quic::EndpointSecret::generate().public_id();
  EXPECT_FALSE(host->dial(wrong));
  EXPECT_EQ(counting.calls->load(), 2);
}

TEST(NetHost, AnEmptyMembershipListRefusesEveryPeer) {
  NetHostConfig cfg;
  cfg.membership = std::make_shared<const MembershipHook>([] { return std::vector<SubnetSeed>(); });
  auto host = make_host(std::move(cfg));
  MeshPeer member(MeshPeer::Options{one_subnet("home", 1, 3), std::nullopt});
  auto dialed = host->dial(member.addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, "seed-proof failed: peer is not a subnet member");
}

TEST(NetHost, StreamsBothWaysAreNumberedAndReplayedFromASequence) {
  MeshPeer peer;
  auto host = make_host();
  auto dialed = host->dial(peer.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  const uint64_t conn_id = dialed->first;

  // Out: a stream this host opens.
  auto out = host->open_stream(conn_id);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, 1u);
  const auto hello = bytes_of("hello ");
  ASSERT_TRUE(host->send(*out, hello, false));
  ASSERT_TRUE(host->send(*out, {}, false));  // nothing to send: changes nothing
  const auto world = bytes_of("world");
  ASSERT_TRUE(host->send(*out, world, true));
  ASSERT_TRUE(peer.wait_streams(1));
  EXPECT_EQ(peer.streams(), V{"hello world"});

  // In: a stream the peer opens, 200000 bytes in several writes.
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>('a' + (i * 7 + i / 1000) % 26);
  ASSERT_TRUE(peer.wait([&] { return peer.members() == 1; }));
  ASSERT_TRUE(peer.send_stream(big, 30000));
  // Wait until the host has read it all: the stream is listed as finished.
  std::optional<NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] {
    for (const NetStreamInfo& s : host->list_streams())
      if (s.stream_id != *out && s.finished) in = s;
    return in.has_value();
  }));
  EXPECT_EQ(in->conn_id, conn_id);
  EXPECT_EQ(in->remote_id_hex, peer.id_hex());
  EXPECT_FALSE(in->initiated_locally);
  auto streams = host->list_streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].initiated_locally);

  // The replay from 0: every chunk once, numbered from 0 without a gap, each at most 64 KiB,
  // then the end with the next sequence number. The replay is written while subscribing, so the
  // brain reads on a thread of its own.
  BrainPipe brain = BrainPipe::make();
  std::vector<Envelope> frames;
  std::thread reader([&] { frames = read_until_eof(brain); });
  ASSERT_TRUE(host->subscribe_stream(in->stream_id, brain.writer, 0));
  reader.join();
  std::string all;
  uint64_t expect_seq = 0;
  ASSERT_FALSE(frames.empty());
  for (const Envelope& env : frames) {
    if (env.kind == "net-stream-eof") {
      EXPECT_EQ(env.payload.at("next_seq").get<uint64_t>(), expect_seq);
      break;
    }
    ASSERT_EQ(env.kind, "net-stream-data");
    EXPECT_EQ(env.payload.at("seq").get<uint64_t>(), expect_seq++);
    auto chunk = decode_b64(env.payload.at("data_b64").get<std::string>()).value();
    EXPECT_LE(chunk.size(), 65536u);
    all.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(frames.back().kind, "net-stream-eof");
  EXPECT_EQ(all, std::string(big.begin(), big.end()));
  EXPECT_EQ(in->next_seq, expect_seq);
  EXPECT_GE(expect_seq, 4u);

  // From the last sequence number: the last chunk and the end only.
  BrainPipe again = BrainPipe::make();
  ASSERT_TRUE(host->subscribe_stream(in->stream_id, again.writer, expect_seq - 1));
  auto tail = again.drain();
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(
      tail[0].rfind(
          "data:" + std::to_string(in->stream_id) + ":" + std::to_string(expect_seq - 1) + ":", 0),
      0u);
  EXPECT_EQ(tail[1], "eof:" + std::to_string(in->stream_id) + ":" + std::to_string(expect_seq));

  // Detaching only affects that subscriber; unknown streams are refused.
  host->detach_stream_subscriber(in->stream_id, brain.writer);
  host->detach_stream_subscriber(999, brain.writer);
  auto none = host->subscribe_stream(999, brain.writer, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(none.error().message, "no such stream 999");
  auto send_none = host->send(999, hello, false);
  ASSERT_FALSE(send_none);
  EXPECT_EQ(send_none.error().message, "no such stream 999");

  // When the peer goes, every stream of it ends in a finished log and stays listed.
  peer.close_all();
  EXPECT_TRUE(eventually([&] { return host->conn_count() == 0; }));
  EXPECT_TRUE(eventually([&] {
    for (const NetStreamInfo& s : host->list_streams())
      if (!s.finished) return false;
    return true;
  }));
  EXPECT_EQ(host->list_streams().size(), 2u);
}

// A peer that opens stream after stream: the logs of all streams together stay within their byte
// budget, and only the newest finished streams stay listed.
TEST(NetHost, ManyPeerStreamsKeepTheLogsWithinTheirBudget) {
  NetHostConfig cfg;
  cfg.stream_limits.log_budget_bytes = 1 << 20;
  cfg.stream_limits.max_finished_streams = 300;
  auto host = make_host(std::move(cfg));
  MeshPeer peer;
  auto dialed = host->dial(peer.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE(peer.wait([&] { return peer.members() == 1; }));

  const size_t streams = 1000;
  ASSERT_TRUE(peer.send_streams(streams, std::vector<uint8_t>(16 * 1024, 'p')));
  const uint64_t last = streams;  // stream ids count from 1
  ASSERT_TRUE(eventually([&] {
    bool seen_last = false;
    for (const NetStreamInfo& s : host->list_streams()) {
      if (!s.finished) return false;
      seen_last = seen_last || s.stream_id == last;
    }
    return seen_last;
  }));
  auto listed = host->list_streams();
  EXPECT_EQ(listed.size(), 300u);
  size_t kept = 0;
  for (const NetStreamInfo& s : listed) {
    std::shared_ptr<Guarded<StreamLog>> log;
    {
      MutexLock lock(host->shared()->streams.mu);
      log = host->shared()->streams.value.at(s.stream_id)->log;
    }
    MutexLock lock(log->mu);
    kept += log->value.kept_bytes();
  }
  EXPECT_LE(kept, size_t{1} << 20);
  EXPECT_LE(host->shared()->log_budget->bytes.load(), uint64_t{1} << 20);
}

// While a peer's streams finish one after another, no listing shows more finished streams than
// the host keeps: a stream is listed as finished only once the oldest finished one beyond the
// limit has left the table.
TEST(NetHost, AListingNeverShowsMoreFinishedStreamsThanAreKept) {
  constexpr size_t kKept = 2;
  NetHostConfig cfg;
  cfg.stream_limits.max_finished_streams = kKept;
  auto host = make_host(std::move(cfg));
  MeshPeer peer;
  auto dialed = host->dial(peer.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE(peer.wait([&] { return peer.members() == 1; }));

  // A lister looks at the table as fast as it can while the streams come and finish.
  std::atomic<bool> stop{false};
  std::atomic<size_t> most_finished{0};
  std::atomic<uint64_t> listings{0};
  std::thread lister([&] {
    while (!stop.load()) {
      size_t finished = 0;
      for (const NetStreamInfo& s : host->list_streams())
        finished += s.finished ? 1 : 0;
      if (finished > most_finished.load()) most_finished.store(finished);
      ++listings;
    }
  });
  const size_t streams = 500;
  const bool sent = peer.send_streams(streams, bytes_of("s"));
  // Every stream was registered (ids count from 1) and everything listed is finished: no stream
  // is left running, since only finished ones leave the table.
  const bool all_finished = eventually([&] {
    if (host->shared()->next_stream_id.load() != streams + 1) return false;
    auto listed = host->list_streams();
    for (const NetStreamInfo& s : listed)
      if (!s.finished) return false;
    return listed.size() == kKept;
  });
  stop.store(true);
  lister.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(all_finished);
  EXPECT_GT(listings.load(), 0u);
  EXPECT_LE(most_finished.load(), kKept);
}

// A peer may have 64 streams open at once on a connection to a host of the default configuration:
// a 65th gets no credit until one of them ends.
TEST(NetHost, APeersSixtyFifthConcurrentStreamGetsNoCredit) {
  constexpr size_t kCap = 64;
  auto host = make_host();
  MeshPeer peer;
  auto dialed = host->dial(peer.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE(peer.wait([&] { return peer.members() == 1; }));

  // With only the credit the host gave at the start, and no waiting for more: 64, not 65.
  ASSERT_EQ(peer.open_held(kCap + 1, bytes_of("open"), std::chrono::milliseconds(0)), kCap);
  ASSERT_TRUE(eventually([&] { return host->list_streams().size() == kCap; }));
  for (const NetStreamInfo& s : host->list_streams())
    EXPECT_FALSE(s.finished);
  // One ends: the host reads it to its end and gives its credit back.
  ASSERT_TRUE(peer.finish_held(0));
  EXPECT_EQ(peer.open_held(1, bytes_of("late"), std::chrono::seconds(20)), 1u);
  EXPECT_TRUE(eventually([&] { return host->list_streams().size() == kCap + 1; }));
}

// Over the budget, finished streams give up their chunks first and live streams keep theirs; then
// the oldest chunks of live streams go. A replay then starts at the oldest chunk kept.
TEST(NetHost, TrimmingTakesFinishedStreamsChunksFirstThenTheOldest) {
  platform::Runtime rt;
  // A budget of 64 bytes, trimmed down to 60.
  auto shared = std::make_shared<NetShared>(rt.executor(), 16, 0, 1, 1, 1024, StreamLimits{64, 10});
  std::vector<platform::PipeEnd> ends;  // the far ends of the entries' pipes
  auto add = [&](uint64_t id) {
    auto [a, b] = platform::duplex(16);
    ends.push_back(std::move(b));
    auto log = std::make_shared<Guarded<StreamLog>>(id, 1024, shared->log_budget);
    auto entry = std::make_shared<StreamEntry>(1, "aa", false, StreamWriter(std::move(a.writer)),
                                               log, std::make_shared<platform::Notify>());
    MutexLock lock(shared->streams.mu);
    shared->streams.value.emplace(id, entry);
    return log;
  };
  auto live_old = add(1);
  auto finished = add(2);
  auto live_new = add(3);
  auto append = [&](const std::shared_ptr<Guarded<StreamLog>>& log) {
    append_chunk(*log, std::vector<uint8_t>(10, 'x'));
    trim_stream_logs(*shared);
  };
  auto kept = [](const std::shared_ptr<Guarded<StreamLog>>& log) {
    MutexLock lock(log->mu);
    return log->value.kept();
  };
  append(live_old);  // the oldest chunks of all
  append(live_old);
  append(finished);
  append(finished);
  {
    MutexLock lock(finished->mu);
    finished->value.finish();
  }
  for (int i = 0; i < 3; ++i)
    append(live_new);
  // 70 bytes: the finished stream's older chunk went.
  EXPECT_EQ(kept(live_old), 2u);
  EXPECT_EQ(kept(finished), 1u);
  EXPECT_EQ(kept(live_new), 3u);
  append(live_new);  // then its last one
  EXPECT_EQ(kept(finished), 0u);
  EXPECT_EQ(kept(live_old), 2u);
  append(live_new);  // then the oldest chunk of a live stream
  EXPECT_EQ(kept(live_old), 1u);
  EXPECT_EQ(kept(live_new), 5u);
  EXPECT_EQ(shared->log_budget->bytes.load(), 60u);

  BrainPipe brain = BrainPipe::make();
  {
    MutexLock lock(live_old->mu);
    live_old->value.attach(brain.writer, 0);
  }
  EXPECT_EQ(brain.drain(), V{"data:1:1:xxxxxxxxxx"});
}

// A send that the bound cuts short after part of its bytes went out resets the QUIC stream's send
// side with application error code 1; later sends on it fail.
TEST(NetHost, ASendCutShortResetsTheQuicStreamsSendSide) {
  MeshPeer::Options options;
  options.hold_reads = true;
  MeshPeer peer(std::move(options));
  auto host = make_host();
  auto dialed = host->dial(peer.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto out = host->open_stream(dialed->first);
  ASSERT_TRUE(out) << out.error().message;
  host->set_op_bound(std::chrono::milliseconds(300));
  // More than the peer's receive window and this side's send buffer together.
  const std::vector<uint8_t> message(16 << 20, 'q');
  auto cut = host->send(*out, message, true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, op_bound_error(300));
  auto again = host->send(*out, message, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::Other);
  EXPECT_EQ(again.error().message,
            "stream " + std::to_string(*out) + " send side broken after a partial write");
  peer.release_reads();
  ASSERT_TRUE(peer.wait([&] { return !peer.read_errors().empty(); }));
  EXPECT_EQ(peer.read_errors(), V{"stream reset by peer: error code 1"});
}

TEST(NetHost, TheLoopbackIsOneConnectionWhoseStreamsComeInPairs) {
  auto host = make_host();
  BrainPipe presence = BrainPipe::make();
  host->subscribe_presence(presence.writer, 0);
  auto [id, remote] = host->dial_loopback();
  EXPECT_EQ(host->dial_loopback(), std::make_pair(id, remote));
  EXPECT_EQ(remote, host->node_id_hex());
  EXPECT_EQ(host->conn_count(), 1u);
  EXPECT_TRUE(host->conn_remote_addr_json(id).is_null());
  EXPECT_EQ(host->conn_remote_id_hex(id), remote);

  auto near = host->open_stream(id);
  ASSERT_TRUE(near);
  const uint64_t far = *near - 1;
  auto streams = host->list_streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].stream_id, far);
  EXPECT_FALSE(streams[0].initiated_locally);
  EXPECT_TRUE(streams[1].initiated_locally);

  BrainPipe brain = BrainPipe::make();
  ASSERT_TRUE(host->subscribe_stream(far, brain.writer, 0));
  std::vector<Envelope> frames;
  std::thread reader([&] { frames = read_until_eof(brain); });
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i % 251);
  ASSERT_TRUE(host->send(*near, data, true));
  reader.join();
  std::vector<uint8_t> got;
  uint64_t seq = 0;
  for (const Envelope& env : frames) {
    if (env.kind == "net-stream-eof") break;
    EXPECT_EQ(env.payload.at("seq").get<uint64_t>(), seq++);
    auto chunk = decode_b64(env.payload.at("data_b64").get<std::string>()).value();
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(presence.drain(), V{});  // the loopback writes no presence events
}

TEST(NetHost, OperationsThatOutliveTheBoundFailWithItsText) {
  const std::vector<std::pair<uint64_t, std::string>> texts = {
      {5000, "5s"},   {1500, "1.5s"}, {1250, "1.25s"}, {60000, "60s"},
      {250, "250ms"}, {1, "1ms"},     {0, "0ns"},      {1001, "1.001s"}};
  for (const auto& [ms, text] : texts)
    EXPECT_EQ(op_bound_text(ms), text);
  EXPECT_EQ(op_bound_error(5000),
            "broker QUIC op exceeded the 5s bound (peer unresponsive) \u2014 failing as an "
            "ordinary per-peer error");

  // A peer that never answers: an endpoint that only dials drops every handshake.
  platform::Runtime silent_rt;
  auto silent = quic::Endpoint::bind(silent_rt, quic::EndpointSecret::generate());
  ASSERT_TRUE(silent);
  NetHostConfig cfg;
  cfg.op_bound = std::chrono::milliseconds(200);
  auto host = make_host(std::move(cfg));
  auto dialed = host->dial(silent->addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, IoErrorKind::Other);
  EXPECT_EQ(dialed.error().message, op_bound_error(200));
  host->set_op_bound(std::chrono::milliseconds(0));
  dialed = host->dial(silent->addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, op_bound_error(0));
  EXPECT_EQ(host->conn_count(), 0u);
  silent->close();

  // A bound of zero still lets through an operation that completes without waiting.
  auto near = host->open_stream(host->dial_loopback().first);  // the loopback has no bound
  ASSERT_TRUE(near);
  EXPECT_TRUE(host->send(*near, {}, false));
}

TEST(NetHost, OperationMapsRememberTheLatestIdPerOperation) {
  auto host = make_host();
  EXPECT_FALSE(host->dial_op_conn(5));
  host->record_dial_op(5, 1);
  host->record_dial_op(5, 2);
  EXPECT_EQ(host->dial_op_conn(5), 2u);
  EXPECT_FALSE(host->opened_stream_for_op(5));
  host->record_stream_open_op(5, 9);
  EXPECT_EQ(host->opened_stream_for_op(5), 9u);
  EXPECT_EQ(host->node_id_hex().size(), 64u);
  json::Json addr = host->local_addr_json();
  EXPECT_EQ(addr.at("id").get<std::string>(), host->node_id_hex());
}

TEST(NetHost, TheSubnetStoreHookOffersEverySubnetWithItsSeeds) {
  char tmpl[] = "/tmp/kiv-nethost.XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("KIV_HOME", home.c_str(), 1);
  store::SubnetStore s;
  std::array<uint8_t, store::kSeedBytes> seed{};
  seed.fill(0xab);
  ASSERT_TRUE(store::create_subnet(s, "home", seed, 4));
  seed.fill(0x01);
  ASSERT_TRUE(store::create_subnet(s, "lab", seed, 0));
  s.subnets[0].prev_seed_hex = std::string(40, 'c');
  s.subnets.push_back(
      store::SubnetRecord{"broken", "zz", 1, std::nullopt, std::nullopt, "0", false});
  ASSERT_TRUE(store::save_subnets(*store::lock_stores(), s));

  auto offered = subnet_store_membership()();
  ASSERT_EQ(offered.size(), 2u);  // the record whose seed is not hex is left out
  EXPECT_EQ(offered[0].name, "home");
  EXPECT_EQ(offered[0].epoch, 4u);
  EXPECT_TRUE(offered[0].seed == SeedBytes(std::vector<uint8_t>(20, 0xab)));
  ASSERT_TRUE(offered[0].previous);
  EXPECT_EQ(offered[0].previous->epoch, 3u);
  EXPECT_TRUE(offered[0].previous->seed == SeedBytes(std::vector<uint8_t>(20, 0xcc)));
  EXPECT_EQ(offered[1].name, "lab");
  EXPECT_FALSE(offered[1].previous);
  ::unsetenv("KIV_HOME");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kiv::daemon

namespace kiv::daemon {
namespace {

// Named trace lines need KIV_WEDGE_TRACE before its first use in a process: a fresh child.
void subscribe_with_trace() {
  ::setenv("KIV_WEDGE_TRACE", "1", 1);
  auto host = make_host();
  const uint64_t loop = host->dial_loopback().first;
  (void)host->open_stream(loop);  // streams 1 (the far end) and 2
  BrainPipe brain = BrainPipe::make();
  (void)host->subscribe_stream(1, brain.writer, 0);
  (void)host->subscribe_stream(99, brain.writer, 0);  // missing: nothing is written
  std::exit(0);
}

TEST(NetHostTrace, SubscribingToAStreamIsTracedWhenTheSwitchIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(subscribe_with_trace(), ::testing::ExitedWithCode(0),
              "^WEDGE_TRACE subscribe_stream stream=1 streams_lock_wait_us=[0-9]+ drain_appends=0 "
              "stream_appends=0\n"
              "WEDGE_TRACE subscribe_stream stream=1 streamlog_log_lock_wait_us=[0-9]+ "
              "attach_us=[0-9]+ stream_append_wait_total_us=0 stream_append_wait_max_us=0\n$");
}

}  // namespace
}  // namespace kiv::daemon
