// The broker's network requests with a network host, over a real local socket and QUIC on
// loopback: replies, error texts, and operations named by an op_id applied once through the
// journal, also across a broker restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/network/nethost.h"
#include "mesh_peer.h"
#include "net_test_util.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;

// Each call generates a new endpoint secret, so two hosts made in one test have different node
// ids. A failed create throws, because a gtest ASSERT cannot be used in a function that returns a
// value.
std::shared_ptr<NetHost> make_host(NetHostConfig cfg = {}) {
  auto host = NetHost::create(quic::EndpointSecret::generate(), std::move(cfg));
  if (!host) throw std::runtime_error(host.error().to_string());
  return *host;
}

// Each test gets a temporary directory of its own, and the journal lies in it. A test may call
// start more than once: the brokers then share that journal but nothing else, which is how a
// restart is played out.
class BrokerNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kiv-broker-net.XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path journal() const { return home_ / "daemon-effects.log"; }

  // A broker on a fresh name with `host`, serving on a thread of its own; a brain connected to
  // it.
  platform::LocalStream start(std::shared_ptr<NetHost> host, BrokerOptions options = {}) {
    // A broker started earlier in the same test is not stopped here and goes on serving its own
    // name, so each start takes a new one.
    const std::string name = unique_socket_name("broker-net");
    auto b = Broker::bind_with(name, journal(), std::move(host), 4096, std::move(options));
    EXPECT_TRUE(b) << b.error().message;
    // The detached thread outlives this function, so the lambda captures its own copy of the bound
    // broker and not a reference to the local.
    spawn_detached("test-serve", [b = *b] { (void)Broker::serve(b); });
    // The name is kept in name_ so that a test can connect more brains to the broker started last,
    // with brain(name_).
    return brain(name_ = name);
  }
  platform::LocalStream brain(const std::string& name) {
    auto s = connect(name);
    EXPECT_TRUE(s);
    EXPECT_TRUE(send_hello(*s, Role::Brain));
    return std::move(*s);
  }

  // A failed write ends only this helper: ASSERT_TRUE returns from send, and the test goes on to
  // its next step. Requests that answer nothing on success must go through here and not through
  // ask, which would take the next frame for their answer.
  static void send(platform::LocalStream& s, std::string_view kind, const json::Json& payload) {
    ASSERT_TRUE(write_frame(s, Envelope::make(kind, payload)));
  }
  // Takes the next frame on the connection, whatever request it belongs to, so a test must read
  // the frames in the order the broker sends them. A failed read is recorded, and an empty
  // envelope is returned for the caller's own checks to reject.
  static Envelope answer(platform::LocalStream& s) {
    auto env = read_frame(s);
    EXPECT_TRUE(env);
    return env ? *env : Envelope{};
  }
  static Envelope ask(platform::LocalStream& s, std::string_view kind, const json::Json& payload) {
    send(s, kind, payload);
    return answer(s);
  }
  // An envelope of another kind is recorded as a failure together with its payload, and the
  // message is still returned, empty when there is none, so callers can compare the result
  // directly.
  static std::string error_of(const Envelope& e) {
    EXPECT_EQ(e.kind, "error") << json::dump(e.payload);
    return e.payload.value("message", std::string());
  }
  // A journal that does not exist reads as empty text.
  std::string journal_text() const {
    std::ifstream in(journal());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path home_;
  std::string name_;
};

// Without an op_id the member is left out altogether, not sent as null. Such a dial is neither
// journaled nor deduplicated.
json::Json dial_req(const MeshPeer& peer, std::optional<uint64_t> op_id) {
  json::Json j = {{"addr", quic::to_json(peer.addr())}};
  if (op_id) j["op_id"] = *op_id;
  return j;
}

TEST_F(BrokerNetTest, StatusAndADialNamedByAnOpIdThatIsAppliedOnce) {
  MeshPeer peer;
  auto host = make_host();
  auto s = start(host);

  Envelope status = ask(s, "net-status", nullptr);
  ASSERT_EQ(status.kind, "net-status-reply");
  EXPECT_EQ(status.payload.at("enabled"), true);
  EXPECT_EQ(status.payload.at("node_id_hex"), host->node_id_hex());
  EXPECT_TRUE(json::json_equal(status.payload.at("addr"), host->local_addr_json()));
  EXPECT_EQ(status.payload.at("conn_count"), 0);

  Envelope first = ask(s, "net-dial", dial_req(peer, 5));
  ASSERT_EQ(first.kind, "net-dialed") << json::dump(first.payload);
  const uint64_t conn_id = first.payload.at("conn_id").get<uint64_t>();
  EXPECT_EQ(first.payload.at("remote_id_hex"), peer.id_hex());
  EXPECT_EQ(first.payload.at("op_id"), 5);
  EXPECT_EQ(first.payload.at("applied_now"), true);
  EXPECT_TRUE(json::json_equal(first.payload.at("remote_addr"), quic::to_json(peer.addr())));

  // The same op_id 5 is answered from what the first dial left behind: the same conn_id, with
  // applied_now false.
  Envelope again = ask(s, "net-dial", dial_req(peer, 5));
  ASSERT_EQ(again.kind, "net-dialed");
  EXPECT_EQ(again.payload.at("conn_id").get<uint64_t>(), conn_id);
  EXPECT_EQ(again.payload.at("applied_now"), false);
  EXPECT_EQ(host->conn_count(), 1u);  // not dialed a second time
  // The repetition added no record: one PENDING line written for the effect and one DONE line
  // after it are all there is for op 5.
  EXPECT_EQ(journal_text(), "PENDING 0 5 net-dial\nDONE 0 5\n");

  // A dial without an op_id connects anew each time, even to a peer already connected, so the
  // count goes from 1 to 2.
  Envelope plain = ask(s, "net-dial", dial_req(peer, std::nullopt));
  ASSERT_EQ(plain.kind, "net-dialed");
  EXPECT_FALSE(plain.payload.contains("op_id"));
  EXPECT_EQ(plain.payload.at("applied_now"), true);
  EXPECT_NE(plain.payload.at("conn_id").get<uint64_t>(), conn_id);
  EXPECT_EQ(ask(s, "net-status", nullptr).payload.at("conn_count"), 2);

  // Once the connection is gone, the op's connection is missing from the table.
  ASSERT_TRUE(peer.wait([&] { return peer.members() == 2; }));
  // The peer has to count both connections before it closes them. If one were still being set up
  // on its side, the close could pass it over and the host's count would not reach 0.
  peer.close_all();
  ASSERT_TRUE(eventually([&] { return host->conn_count() == 0; }));
  // The host still knows which connection op 5 made, but that connection has left the table. The
  // text therefore differs from the one given after a restart, where the op's connection is not
  // known at all.
  EXPECT_EQ(error_of(ask(s, "net-dial", dial_req(peer, 5))),
            "dialed connection missing from the conn table");
}

TEST_F(BrokerNetTest, AfterARestartRepeatedOpsAskForAFreshOpId) {
  MeshPeer peer;
  // This first broker writes DONE records for ops 5, 7 and 8, one for each kind of journaled
  // request, and the second broker then finds them.
  auto s = start(make_host());
  ASSERT_EQ(ask(s, "net-dial", dial_req(peer, 5)).kind, "net-dialed");
  Envelope loop = ask(s, "net-dial-loopback", nullptr);
  const uint64_t loop_id = loop.payload.at("conn_id").get<uint64_t>();
  Envelope opened = ask(s, "net-stream-open", {{"conn_id", loop_id}, {"op_id", 7}});
  ASSERT_EQ(opened.kind, "net-stream-opened") << json::dump(opened.payload);
  const uint64_t stream = opened.payload.at("stream_id").get<uint64_t>();
  Envelope sent =
      ask(s, "net-stream-send", {{"stream_id", stream}, {"data_b64", "aGk="}, {"op_id", 8}});
  ASSERT_EQ(sent.kind, "net-sent");
  EXPECT_EQ(sent.payload.at("applied_now"), true);

  // The broker restarts on the same journal with a new host: the done records survive, the
  // host's maps do not.
  auto s2 = start(make_host());
  // The DONE record forbids dialing again, yet the reply would need a conn_id that only the old
  // host's maps held. An error is the only answer left, and the same goes for the stream open
  // below.
  EXPECT_EQ(error_of(ask(s2, "net-dial", dial_req(peer, 5))),
            "net-dial op already applied but its connection is no longer held (broker "
            "restarted); retry with a fresh op_id");
  EXPECT_EQ(error_of(ask(s2, "net-stream-open", {{"conn_id", loop_id}, {"op_id", 7}})),
            "stream-open op already applied but its stream is no longer held (broker "
            "restarted); retry with a fresh op_id");
  // A send's reply carries no handle that the host must still hold, so the repetition succeeds
  // with applied_now false, although the new host has no such stream.
  Envelope resent =
      ask(s2, "net-stream-send", {{"stream_id", stream}, {"data_b64", "aGk="}, {"op_id", 8}});
  ASSERT_EQ(resent.kind, "net-sent");
  EXPECT_EQ(resent.payload.at("applied_now"), false);
  // A fresh op_id works.
  Envelope fresh = ask(s2, "net-dial", dial_req(peer, 6));
  ASSERT_EQ(fresh.kind, "net-dialed") << json::dump(fresh.payload);
  EXPECT_EQ(fresh.payload.at("applied_now"), true);
}

TEST_F(BrokerNetTest, TheThreeJournaledRequestsShareOneOpIdSpace) {
  MeshPeer peer;
  auto host = make_host();
  auto s = start(host);
  Envelope dialed = ask(s, "net-dial", dial_req(peer, 9));
  ASSERT_EQ(dialed.kind, "net-dialed");
  const uint64_t conn_id = dialed.payload.at("conn_id").get<uint64_t>();
  // Op 9 is already done, as a dial, so the open is not run. No stream was ever recorded under 9,
  // which gives the same text as after a restart although none took place.
  EXPECT_EQ(error_of(ask(s, "net-stream-open", {{"conn_id", conn_id}, {"op_id", 9}})),
            "stream-open op already applied but its stream is no longer held (broker "
            "restarted); retry with a fresh op_id");
  Envelope opened = ask(s, "net-stream-open", {{"conn_id", conn_id}});
  ASSERT_EQ(opened.kind, "net-stream-opened");
  EXPECT_FALSE(opened.payload.contains("op_id"));
  const uint64_t stream = opened.payload.at("stream_id").get<uint64_t>();
  // Op 9 counts as applied here too. The caller gets a normal reply, and applied_now false is the
  // only sign that these bytes did not go out.
  Envelope sent =
      ask(s, "net-stream-send", {{"stream_id", stream}, {"data_b64", "aGk="}, {"op_id", 9}});
  ASSERT_EQ(sent.kind, "net-sent");
  EXPECT_EQ(sent.payload.at("applied_now"), false);  // and nothing was sent
  ASSERT_EQ(ask(s, "net-stream-send",
                {{"stream_id", stream}, {"data_b64", "b2s="}, {"op_id", 10}, {"finish", true}})
                .kind,
            "net-sent");
  ASSERT_TRUE(peer.wait_streams(1));
  // The stream holds just the bytes sent under op 10. Had the send under op 9 gone out, its bytes
  // would stand before them.
  EXPECT_EQ(peer.streams(), std::vector<std::string>{"ok"});
}

// A brain's stream data in the compact form the broker reads directly is answered exactly as the
// same request in another member order, which takes the generic path.
TEST_F(BrokerNetTest, CompactStreamSendsAreAnsweredAsGenericOnes) {
  MeshPeer peer;
  auto s = start(make_host());
  Envelope dialed = ask(s, "net-dial", dial_req(peer, std::nullopt));
  ASSERT_EQ(dialed.kind, "net-dialed") << json::dump(dialed.payload);
  const uint64_t conn_id = dialed.payload.at("conn_id").get<uint64_t>();

  // One send, described apart from its encoding, so that both forms can be given the same list.
  // With to_unknown_stream set, the send goes to id 99, which the host does not hold.
  struct Send {
    std::string data;
    std::optional<uint64_t> op_id;  // the compact form's; the generic one uses op_id + 100
    bool finish;
    bool to_unknown_stream;
  };
  const std::vector<Send> sends = {
      {"he", std::nullopt, false, false},  // no answer
      {"ll", 20, false, false},            // "net-sent", applied now
      {"XX", 20, false, false},            // "net-sent", not applied again: nothing is sent
      {"?", std::nullopt, false, true},    // "no such stream 99"
      {"?", 21, false, true},              // "net-stream-send failed: no such stream 99"
      {"o", std::nullopt, true, false},
  };
  // The builder returns a whole frame with a four-byte length in front. The body after those four
  // bytes is checked against the direct reader first: if that reader turned it down, the frame
  // would take the generic path and the test would compare that path with itself.
  auto compact = [&](uint64_t stream, const Send& c) {
    auto frame = stream_send_frame(c.to_unknown_stream ? 99 : stream,
                                   std::span(reinterpret_cast<const uint8_t*>(c.data.data()),
                                             c.data.size()),
                                   c.op_id, c.finish);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(read_stream_send_body(std::string_view(*frame).substr(4)));
    ASSERT_TRUE(write_encoded_frame(s, *frame));
  };
  // The stream_id is added last, so the members come in another order than in the compact form.
  // Adding 100 to the op_id keeps the ops apart: both forms use one broker and one journal, and a
  // second op 20 would count as applied already.
  auto generic = [&](uint64_t stream, const Send& c) {
    json::Json req = {{"finish", c.finish}, {"data_b64", encode_b64(std::span(
                                                             reinterpret_cast<const uint8_t*>(
                                                                 c.data.data()),
                                                             c.data.size()))}};
    if (c.op_id) req["op_id"] = *c.op_id + 100;
    req["stream_id"] = c.to_unknown_stream ? 99 : stream;
    send(s, "net-stream-send", req);
  };
  std::vector<std::vector<json::Json>> answers;
  // The two lambdas have different types, so both are wrapped in std::function to stand in one
  // list. Each form opens its own stream, and so the peer ends up with two streams to compare.
  for (auto form : {std::function<void(uint64_t, const Send&)>(compact),
                    std::function<void(uint64_t, const Send&)>(generic)}) {
    Envelope opened = ask(s, "net-stream-open", {{"conn_id", conn_id}});
    ASSERT_EQ(opened.kind, "net-stream-opened");
    const uint64_t stream = opened.payload.at("stream_id").get<uint64_t>();
    std::vector<json::Json>& got = answers.emplace_back();
    for (const Send& c : sends) {
      form(stream, c);
      // A send without op_id to a live stream answers nothing: the status request shows it.
      Envelope e = ask(s, "net-status", nullptr);
      // Any other kind is the answer to the send itself. The status reply is then still on its way
      // and is read below, or every later answer would be off by one.
      if (e.kind != "net-status-reply") {
        json::Json p = e.payload;
        // Takes out what differs between the forms by design: op_id 120 becomes 20 again and 20
        // stays 20, and the stream ids, which differ from one form to the other, are dropped.
        if (p.contains("op_id")) p["op_id"] = p["op_id"].get<uint64_t>() % 100;
        if (p.contains("stream_id")) p.erase("stream_id");
        got.push_back({{"kind", e.kind}, {"payload", p}});
        ASSERT_EQ(answer(s).kind, "net-status-reply");
      } else {
        // A null entry stands for a send that was answered with nothing, so a missing answer is
        // compared as well.
        got.push_back(nullptr);
      }
    }
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(json::dump(answers[0]), json::dump(answers[1]));
  // Comparing the forms with each other would not notice both being wrong in the same way, so the
  // answers are also held against fixed text.
  EXPECT_EQ(json::dump(answers[0]),
            R"([null,{"kind":"net-sent","payload":{"op_id":20,"applied_now":true}},)"
            R"({"kind":"net-sent","payload":{"op_id":20,"applied_now":false}},)"
            R"({"kind":"error","payload":{"message":"no such stream 99"}},)"
            R"({"kind":"error","payload":{"message":"net-stream-send failed: no such stream 99"}},null])");
  ASSERT_TRUE(peer.wait_streams(2));
  // "he", "ll" and "o" make "hello". The "XX" sent again under op 20 would show up here if it had
  // been applied.
  EXPECT_EQ(peer.streams(), (std::vector<std::string>{"hello", "hello"}));

  // Without a network host the compact form is refused as the generic one is.
  auto bare = start(nullptr);
  // The refusal comes before the stream is looked up: stream 1 does not exist either, but the
  // answer is about the missing network host.
  auto frame = stream_send_frame(1, {}, 3, false);
  ASSERT_TRUE(frame && write_encoded_frame(bare, *frame));
  EXPECT_EQ(error_of(answer(bare)), "net disabled");
}

TEST_F(BrokerNetTest, HostErrorsAreAnsweredWithTheirTexts) {
  auto host = make_host();
  auto s = start(host);
  // The message is only the beginning of the expected text, because several errors go on with a
  // parser's own detail.
  struct Case {
    std::string kind;
    json::Json payload;
    std::string message;
  };
  // With an op_id, a host error gets the request's name and "failed: " in front; without one, it
  // is answered bare. The undecodable data is sent to the missing stream 99 and still gets the
  // base64 error, so decoding comes before the stream lookup.
  const std::vector<Case> cases = {
      {"net-dial", {{"addr", nullptr}}, "bad net-dial addr: "},
      {"net-stream-open", {{"conn_id", 99}}, "no such conn 99"},
      {"net-stream-open",
       {{"conn_id", 99}, {"op_id", 1}},
       "net-stream-open failed: no such conn 99"},
      {"net-stream-open",
       {{"conn_id", 99}, {"op_id", 1}},
       "net-stream-open failed: no such conn 99"},
      {"net-stream-send", {{"stream_id", 99}, {"data_b64", ""}}, "no such stream 99"},
      {"net-stream-send",
       {{"stream_id", 99}, {"data_b64", ""}, {"op_id", 2}},
       "net-stream-send failed: no such stream 99"},
      {"net-stream-send", {{"stream_id", 99}, {"data_b64", "A"}}, "bad net-stream-send base64: "},
      {"net-stream-subscribe", {{"stream_id", 99}, {"from_seq", 0}}, "no such stream 99"},
      {"net-stream-subscribe", {{"stream_id", 99}}, "bad net-stream-subscribe payload: "},
      {"net-presence-subscribe", json::Json::object(), "bad net-presence-subscribe payload: "},
      {"pair-join",
       {{"subnet", "s"}, {"code", "c"}, {"responder_addr", 5}},
       "bad pair-join responder_addr: "},
  };
  for (const Case& c : cases) {
    std::string got = error_of(ask(s, c.kind, c.payload));
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the expected message.
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.kind << " " << json::dump(c.payload) << ": " << got;
  }
  // A failed effect leaves its key pending: the repeated open ran again (two PENDING records).
  EXPECT_EQ(journal_text(), "PENDING 0 1 net-send\nPENDING 0 1 net-send\nPENDING 0 2 net-send\n");

  // A dial that cannot connect, with an op_id.
  quic::EndpointAddr nowhere{quic::EndpointSecret::generate().public_id(), {}};
  // A newly generated id with no addresses at all, so there is nowhere to connect to.
  std::string failed =
      error_of(ask(s, "net-dial", {{"addr", quic::to_json(nowhere)}, {"op_id", 3}}));
  EXPECT_EQ(failed.rfind("net-dial failed: connect failed: ", 0), 0u) << failed;
}

TEST_F(BrokerNetTest, LoopbackStreamsSubscriptionsAndTheirEndWithTheConnection) {
  auto host = make_host();
  auto s = start(host);
  Envelope a = ask(s, "net-dial-loopback", nullptr);
  // The payload of a loopback dial is ignored, here a 5 in place of null. A second dial returns
  // the connection that already exists, so the two replies are equal.
  Envelope b = ask(s, "net-dial-loopback", 5);
  ASSERT_EQ(a.kind, "net-dialed");
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.payload.at("remote_id_hex"), host->node_id_hex());
  EXPECT_TRUE(a.payload.at("remote_addr").is_null());
  EXPECT_FALSE(a.payload.contains("op_id"));
  const uint64_t conn = a.payload.at("conn_id").get<uint64_t>();

  Envelope opened = ask(s, "net-stream-open", {{"conn_id", conn}});
  ASSERT_EQ(opened.kind, "net-stream-opened");
  const uint64_t near = opened.payload.at("stream_id").get<uint64_t>();
  // Both ends of a loopback stream live in the same host, and the far end has the id just below
  // the near end's. The subscriptions below rely on this.
  const uint64_t far = near - 1;

  // A send without op_id answers nothing: the next frame is the next request's answer.
  send(s, "net-stream-send", {{"stream_id", near}, {"data_b64", "aGVsbG8="}, {"finish", true}});
  Envelope listed = ask(s, "net-streams", nullptr);
  ASSERT_EQ(listed.kind, "net-streams-reply");
  // One opened stream is listed twice, once for each end.
  ASSERT_EQ(listed.payload.at("streams").size(), 2u);
  // Waits for the far end to be finished, so that the log already holds the data as sequence
  // number 0 and the end as 1 when the second brain asks for a replay.
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : host->list_streams())
      if (info.stream_id == far) return info.finished;
    return false;
  }));

  // A second brain subscribes to the far end and to presence, then goes away.
  auto other = brain(name_);
  send(other, "net-stream-subscribe", {{"stream_id", far}, {"from_seq", 0}});
  EXPECT_EQ(BrainPipe::describe(answer(other)), "data:" + std::to_string(far) + ":0:hello");
  EXPECT_EQ(BrainPipe::describe(answer(other)), "eof:" + std::to_string(far) + ":1");
  // Subscribing again replays again, from the new sequence number.
  send(other, "net-stream-subscribe", {{"stream_id", far}, {"from_seq", 1}});
  EXPECT_EQ(BrainPipe::describe(answer(other)), "eof:" + std::to_string(far) + ":1");
  send(other, "net-presence-subscribe", {{"from_seq", 0}});
  // A presence subscription that succeeds answers nothing. Getting the status reply as the next
  // frame shows that the subscription was taken without an error.
  EXPECT_EQ(ask(other, "net-status", nullptr).kind, "net-status-reply");
  // The lock on the stream table is held only while the log's pointer is copied and is released
  // before the log's own lock is taken, so the two are not held together.
  auto subscriber_of_far = [&] {
    auto streams = host->shared();
    std::shared_ptr<Guarded<StreamLog>> log;
    {
      MutexLock lock(streams->streams.mu);
      log = streams->streams.value.at(far)->log;
    }
    MutexLock lock(log->mu);
    return log->value.subscriber();
  };
  auto presence_subscriber = [&] {
    MutexLock lock(host->shared()->presence.mu);
    return host->shared()->presence.value.subscriber();
  };
  EXPECT_NE(subscriber_of_far(), nullptr);
  EXPECT_NE(presence_subscriber(), nullptr);
  other.shutdown_both();
  // The broker notices the closed connection on a thread of its own, so the release of both
  // subscriptions is waited for and not checked at once.
  EXPECT_TRUE(eventually([&] { return subscriber_of_far() == nullptr; }));
  EXPECT_TRUE(eventually([&] { return presence_subscriber() == nullptr; }));
}

// The log of one stream of the host.
std::shared_ptr<Guarded<StreamLog>> log_of(NetHost& host, uint64_t stream_id) {
  // The table's lock covers only the lookup; whoever uses the log must take its own lock. An id
  // that the host does not hold makes at() throw.
  MutexLock lock(host.shared()->streams.mu);
  return host.shared()->streams.value.at(stream_id)->log;
}

std::vector<uint8_t> pattern(size_t n) {
  // Repeatable bytes, starting 0, 131, 11. The product alone would repeat every 251 bytes; adding
  // i / 7919 shifts the sequence by one more every 7919 bytes, so a piece lost or sent twice is
  // unlikely to go unnoticed in a comparison.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 131 + i / 7919) % 251);
  return v;
}

// A brain that subscribed to presence and to a busy stream and then stopped reading: its events
// queue up and are dropped beyond their bound, and nobody else waits for it.
TEST_F(BrokerNetTest, ABrainThatStopsReadingHoldsUpNoOneElse) {
  MeshPeer peer;
  auto host = make_host();
  BrokerOptions options;
  options.send_timeout = std::chrono::seconds(60);  // longer than this test: the brain stays stuck
  auto s = start(host, options);
  auto stuck = brain(name_);
  // The large sends get a connection of their own, which leaves s free for the requests that are
  // timed below.
  auto filler = brain(name_);

  const uint64_t loop = ask(s, "net-dial-loopback", nullptr).payload.at("conn_id").get<uint64_t>();
  const uint64_t near =
      ask(s, "net-stream-open", {{"conn_id", loop}}).payload.at("stream_id").get<uint64_t>();
  const uint64_t far = near - 1;
  // A second stream on the same loopback connection as the busy one, to show that the backlog does
  // not hold up its neighbour either.
  const uint64_t other =
      ask(s, "net-stream-open", {{"conn_id", loop}}).payload.at("stream_id").get<uint64_t>();
  send(stuck, "net-presence-subscribe", {{"from_seq", 0}});
  send(stuck, "net-stream-subscribe", {{"stream_id", far}, {"from_seq", 0}});
  // Subscriptions are not acknowledged, so the log itself is asked. Filling the stream before the
  // subscriber is in place would not put the load on the stuck brain.
  ASSERT_TRUE(eventually([&] {
    auto log = log_of(*host, far);
    MutexLock lock(log->mu);
    return log->value.subscriber() != nullptr;
  }));

  // More than the stuck brain's socket and its queue of events hold. Once the last send is
  // answered, the stream's reader has taken nearly all of it.
  const auto chunk = encode_b64(pattern(4 << 20));
  // Three chunks of 4 MiB make 12 MiB. The first two sends have no op_id and answer only on error,
  // so the reply to the third is the next frame, and an earlier failure would show up in its
  // place.
  send(filler, "net-stream-send", {{"stream_id", near}, {"data_b64", chunk}});
  send(filler, "net-stream-send", {{"stream_id", near}, {"data_b64", chunk}});
  Envelope filled =
      ask(filler, "net-stream-send", {{"stream_id", near}, {"data_b64", chunk}, {"op_id", 9}});
  EXPECT_EQ(filled.kind, "net-sent") << json::dump(filled.payload);

  using Clock = std::chrono::steady_clock;
  // A request that had to wait for the stuck brain would be held up for as long as the 60-second
  // send timeout, far beyond this limit.
  auto within_a_second = [](const char* what, auto&& op) {
    const auto t0 = Clock::now();
    op();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_LT(took.count(), 1000) << what;
  };
  within_a_second("dial", [&] {
    Envelope dialed = ask(s, "net-dial", dial_req(peer, std::nullopt));
    EXPECT_EQ(dialed.kind, "net-dialed") << json::dump(dialed.payload);
  });
  within_a_second("send", [&] {
    Envelope sent =
        ask(s, "net-stream-send", {{"stream_id", other}, {"data_b64", "aGk="}, {"op_id", 1}});
    EXPECT_EQ(sent.kind, "net-sent") << json::dump(sent.payload);
  });
  within_a_second("net-streams", [&] {
    Envelope listed = ask(s, "net-streams", nullptr);
    EXPECT_EQ(listed.kind, "net-streams-reply");
  });
  // Two loopback streams with two ends each make 4; the dialed peer adds a connection but no
  // stream.
  within_a_second("list_streams", [&] { EXPECT_EQ(host->list_streams().size(), 4u); });
}

// A journaled send that the bound cut short after part of its bytes went out: its repetition
// fails instead of sending those bytes again, and the receiving end sees the stream end.
TEST_F(BrokerNetTest, ASendCutShortAfterPartOfItsBytesIsNeverRepeated) {
  auto host = make_host();
  auto s = start(host);
  const uint64_t loop = ask(s, "net-dial-loopback", nullptr).payload.at("conn_id").get<uint64_t>();
  const uint64_t near =
      ask(s, "net-stream-open", {{"conn_id", loop}}).payload.at("stream_id").get<uint64_t>();
  const uint64_t far = near - 1;
  const std::vector<uint8_t> message = pattern(1 << 20);
  // The same request is sent twice under op 4. Its first run fails, and a failed op stays pending,
  // so the journal does not stop the second run; the state of the stream has to.
  const json::Json req = {{"stream_id", near}, {"data_b64", encode_b64(message)}, {"op_id", 4}};

  // While the far end's log is held, its reader cannot take more than the pipe holds: the send
  // hands over part of the message and then meets the bound.
  host->set_op_bound(std::chrono::milliseconds(300));
  auto far_log = log_of(*host, far);
  {
    // The lock must be held until the error has arrived, or the reader could take the rest of the
    // message within the bound. It is released before the repetition, so that the reader can move
    // again.
    MutexLock hold(far_log->mu);
    EXPECT_EQ(error_of(ask(s, "net-stream-send", req)),
              "net-stream-send failed: " + op_bound_error(300));
  }
  // With the reader free and a much longer bound, running out of time can no longer explain a
  // failure: the repetition is refused because the stream is marked broken.
  host->set_op_bound(std::chrono::seconds(5));
  EXPECT_EQ(error_of(ask(s, "net-stream-send", req)),
            "net-stream-send failed: stream " + std::to_string(near) +
                " send side broken after a partial write");
  // A fresh op_id does not help either, since it is the stream that is broken and not the
  // operation.
  EXPECT_EQ(error_of(ask(s, "net-stream-send",
                         {{"stream_id", near}, {"data_b64", "aGk="}, {"op_id", 5}})),
            "net-stream-send failed: stream " + std::to_string(near) +
                " send side broken after a partial write");

  // The far end got a part of the message, each byte once, and then its end.
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(far_log->mu);
    return far_log->value.finished();
  }));
  BrainPipe reader = BrainPipe::make();
  // Subscribing from 0 after the stream has finished replays the whole log into the pipe, from
  // which drain reads the events as text.
  ASSERT_TRUE(host->subscribe_stream(far, reader.writer, 0));
  std::vector<uint8_t> got;
  for (const std::string& event : reader.drain()) {
    const std::string data_prefix = "data:" + std::to_string(far) + ":";
    if (event.rfind(data_prefix, 0) != 0) continue;
    // An event reads "data:<id>:<seq>:<bytes>". For "data:2:0:hello" the prefix is 7 long, the
    // next colon is at 8 and the bytes start at 9. The first colon after the prefix is the right
    // one, even when the bytes contain colons themselves.
    const size_t colon = event.find(':', data_prefix.size());
    got.insert(got.end(), event.begin() + static_cast<std::ptrdiff_t>(colon) + 1, event.end());
  }
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), message.size());
  // What arrived must be an exact beginning of the message; a part sent again by the repetition
  // would break the match.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), message.begin()));
}

TEST_F(BrokerNetTest, PairJoinAnswersTheCeremonysOutcomeAsAReply) {
  // The ceremony runs on the host's side and not on the test's thread, so the record of its calls
  // has a lock.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  auto seen = std::make_shared<Seen>();
  // The ceremony returns whatever this slot holds. The loop below fills it before each request and
  // waits for the reply before changing it, so the two sides do not touch it at the same time.
  auto outcome = std::make_shared<PairJoinResult>(tl::unexpected(PairError::busy(30)));
  NetHostConfig cfg;
  // The record and the slot are captured as shared pointers, because the host is used by a
  // detached thread that may outlive the test's locals.
  cfg.join_ceremony = [seen, outcome](
                          quic::Endpoint, std::string subnet, std::string code,
                          std::optional<quic::EndpointAddr> responder) -> Task<PairJoinResult> {
    {
      std::lock_guard lock(seen->mu);
      // A call without a responder address is recorded with "-" in its place.
      seen->calls.push_back(subnet + "/" + code + "/" + (responder ? responder->id.to_hex() : "-"));
    }
    co_return *outcome;
  };
  MeshPeer peer;
  auto s = start(make_host(std::move(cfg)));
  struct Case {
    PairJoinResult result;
    std::string reply;
  };
  // A busy error with a time gives retry_after_secs and a text naming the wait; without one, the
  // member is left out and the text changes, but the class stays rate-limited.
  const std::vector<Case> cases = {
      {tl::unexpected(PairError::busy(30)),
       R"j({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited \u2014 retry in 30s"})j"},
      {tl::unexpected(PairError::busy(std::nullopt)),
       R"j({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})j"},
      {tl::unexpected(PairError::no_seed_holder("connect failed: x")),
       R"j({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: connect failed: x"})j"},
      {tl::unexpected(PairError::wrong_code()),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {tl::unexpected(PairError::unknown_subnet("lab")),
       R"j({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})j"},
      {tl::unexpected(PairError::clock_skew()),
       R"j({"ok":false,"class":"clock-skew","detail":"TOTP step rejected \u2014 check this machine's clock"})j"},
      {tl::unexpected(PairError::other("ceremony exceeded 60s")),
       R"j({"ok":false,"class":"other","detail":"ceremony exceeded 60s"})j"},
      {std::string("joined subnet 'home'"), R"j({"ok":true,"detail":"joined subnet 'home'"})j"},
  };
  for (const Case& c : cases) {
    *outcome = c.result;
    Envelope reply = ask(s, "pair-join", {{"subnet", "home"}, {"code", "1234"}});
    EXPECT_EQ(reply.kind, "pair-joined");
    EXPECT_EQ(json::dump(reply.payload), json::dump(json::parse(c.reply).value()));
  }
  ASSERT_EQ(ask(s, "pair-join",
                {{"subnet", "home"}, {"code", "9"}, {"responder_addr", quic::to_json(peer.addr())}})
                .kind,
            "pair-joined");
  // An explicit null counts as no address and reaches the ceremony as "-", unlike a value that is
  // no address, which is refused as an error.
  ASSERT_EQ(
      ask(s, "pair-join", {{"subnet", "home"}, {"code", "8"}, {"responder_addr", nullptr}}).kind,
      "pair-joined");
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->calls.size(), cases.size() + 2);
  EXPECT_EQ(seen->calls[cases.size()], "home/9/" + peer.id_hex());
  EXPECT_EQ(seen->calls.back(), "home/8/-");
}

TEST_F(BrokerNetTest, PairJoinRunsThisMachinesJoiningCeremonyByDefault) {
  ::setenv("KIV_HOME", home_.c_str(), 1);
  ::setenv("KIV_NTP_SERVER", "off", 1);
  MeshPeer peer;  // answers the mesh protocol only, so no pairing connect succeeds
  // No join_ceremony is configured, so the request runs the built-in one.
  auto s = start(make_host());
  Envelope reply =
      ask(s, "pair-join",
          {{"subnet", "home"}, {"code", "1234"}, {"responder_addr", quic::to_json(peer.addr())}});
  ASSERT_EQ(reply.kind, "pair-joined") << json::dump(reply.payload);
  // A ceremony that fails is still a "pair-joined" reply with ok false and a class; the "error"
  // kind is kept for requests that are themselves malformed.
  EXPECT_EQ(reply.payload.at("ok"), false);
  EXPECT_EQ(reply.payload.at("class"), "no-seed-holder");
  EXPECT_FALSE(reply.payload.contains("retry_after_secs"));
  const std::string detail = reply.payload.at("detail").get<std::string>();
  EXPECT_EQ(detail.rfind("no seed-holder found: connect failed: ", 0), 0u) << detail;
  // Nothing was stored for a failed ceremony.
  EXPECT_FALSE(std::filesystem::exists(home_ / "identity" / "subnet.json"));
}

}  // namespace
}  // namespace kiv::daemon

namespace kiv::daemon {
namespace {

// In a fresh child, with the trace switch on: a subscribe to a stream the host does not hold.
void subscribe_missing_stream_with_trace() {
  ::setenv("KIV_WEDGE_TRACE", "", 1);
  char tmpl[] = "/tmp/kiv-broker-net-trace.XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  const std::string name = unique_socket_name("broker-net-trace");
  auto b = Broker::bind_with(name, home / "daemon-effects.log", make_host(), 4096);
  // Each step that fails has an exit code of its own, from 2 to 5, so a failed run tells how far
  // the child came. 0 means that the subscribe was answered with an error, as it must be for
  // stream 99.
  if (!b) std::exit(2);
  spawn_detached("test-serve", [b = *b] { (void)Broker::serve(b); });
  auto s = connect(name);
  if (!s || !send_hello(*s, Role::Brain)) std::exit(3);
  const json::Json req = json::parse(R"({"stream_id":99,"from_seq":0})").value();
  if (!write_frame(*s, Envelope::make("net-stream-subscribe", req))) std::exit(4);
  auto answer = read_frame(*s);
  std::filesystem::remove_all(home);
  // The function must end the process and not return, because EXPECT_EXIT judges the child by its
  // exit code.
  std::exit(answer && answer->kind == "error" ? 0 : 5);
}

TEST(BrokerNetTrace, StreamSubscribeRequestsAreTracedWhenTheSwitchIsOn) {
  // In this style the child is a new run of the test binary and not a plain fork, so it does not
  // start from a process in which earlier tests have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is a regular expression matched against the child's stderr. Only the duration varies
  // from run to run, so it alone is written as a pattern.
  EXPECT_EXIT(subscribe_missing_stream_with_trace(), ::testing::ExitedWithCode(0),
              "WEDGE_TRACE conn_read kind=net-stream-subscribe drain_appends_at_read=0\n"
              "WEDGE_TRACE net_stream_subscribe stream=99 enter_appends=0 exit_appends=0 "
              "subscribe_stream_us=[0-9]+ ok=false\n");
}

}  // namespace
}  // namespace kiv::daemon
