/*
 * Runs a Brain over a local socket against a scripted broker end, then checks how releases are
 * classified and how a brain-only update fails. In a typical test the brain connects, the broker
 * accepts and reads the hello, and the broker writes its frames before the brain is asked for
 * them. Both ends share one thread, so a frame must be sent before the call that reads it, or that
 * call would block. The order in which events and errors come out is therefore the order in which
 * the frames were sent.
 */
#include "kiv-daemon/brain/brain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/json.h"
#include "base/strcat.h"
#include "kiv-daemon/brain/release.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "testing/local_socket.h"

namespace kiv::daemon {
namespace {

// A view, not a copy: the text must outlive every use of the span. The callers pass string
// literals or use the span within the same call.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The broker's side of one brain connection, scripted by the test.
class FakeBroker {
 public:
  // The listener is bound before the test connects a brain, so Brain::connect can return on the
  // same thread that calls accept afterwards; connection and hello wait in the socket until then.
  FakeBroker()
      : name_(testing::unique_socket_name("brain")), listener_(std::move(*bind_listener(name_))) {}
  const std::string& name() const { return name_; }

  // Accepts the brain's connection and checks its hello.
  void accept() {
    auto conn = listener_.accept();
    ASSERT_TRUE(conn);
    // The stream exists only from here on, so read and send need a preceding accept.
    stream_ = std::make_unique<platform::LocalStream>(std::move(*conn));
    auto hello = read_hello(*stream_, Role::Brain);
    ASSERT_TRUE(hello) << hello.error().message;
  }
  Envelope read() {
    auto env = read_frame(*stream_);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is recorded
    // here and an empty envelope goes back to the caller.
    EXPECT_TRUE(env);
    return env ? *env : Envelope{};
  }
  void send(const Envelope& env) { ASSERT_TRUE(write_frame(*stream_, env)); }
  void output(uint64_t session, uint64_t seq, std::string_view text) {
    send(output_envelope(session, seq, bytes_of(text)));
  }
  // Dropping the stream closes the connection; once the brain has read what was sent before, it
  // sees UnexpectedEof.
  void close() { stream_.reset(); }

 private:
  // Declared before listener_, because members are initialised in declaration order and the
  // listener is bound to this name.
  std::string name_;
  platform::LocalListener listener_;
  std::unique_ptr<platform::LocalStream> stream_;
};

// std::get throws when the event is of another kind, so comparing the text also checks that the
// event is output.
std::string text_of(const BrainEvent& e) {
  const auto& out = std::get<OutputBytes>(e);
  return std::string(out.bytes.begin(), out.bytes.end());
}

TEST(Brain, ConnectToNobodyFails) {
  EXPECT_FALSE(Brain::connect(testing::unique_socket_name("brain"), 1));
}

TEST(Brain, InputAndKillNeedASessionAndSendNothing) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  for (auto r : {brain->input(bytes_of("x")), brain->kill()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "no active session");
  }
  // A request that does get written serves as the probe: had input or kill sent a frame, the
  // broker would read that one first.
  ASSERT_TRUE(brain->send("sessions", Json()));
  EXPECT_EQ(broker.read().kind, "sessions");  // nothing was written before it
}

TEST(Brain, SpawnSkipsEarlyOutputAndTakesTheSession) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  broker.output(4, 0, "early");  // output may overtake the "spawned" answer
  // The answer is queued before the request is made, so that spawn, which waits for it, finds it
  // on this single thread.
  broker.send(envelope_of(Spawned{4, 77}));
  auto id = brain->spawn(SpawnReq{"findstr", {"."}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 4u);
  EXPECT_EQ(brain->current_session().value(), 4u);
  // Output skipped by spawn still counts: chunk 0 went by, so 1 is wanted next.
  EXPECT_EQ(brain->next_output_seq(), 1u);
  // The three trailing empty fields of the request leave no key in the payload, while the empty
  // endpoint is still written out.
  EXPECT_EQ(json::dump(broker.read().payload),
            R"({"program":"findstr","args":["."],"rows":24,"cols":80,"endpoint":""})");

  broker.send(envelope_of(ErrorEvent{"spawn failed: nope"}));
  auto failed = brain->spawn(SpawnReq{"nope", {}, 1, 1, "", {}, {}, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::Other);
  EXPECT_EQ(failed.error().message, "spawn failed: nope");
  // The refused spawn leaves the session of the earlier one in place.
  EXPECT_EQ(brain->current_session().value(), 4u);
}

// The wanted number moves only when a chunk is accepted. After "a" (0) it is 1, so the second 0 is
// dropped and "b" (1) passes although it belongs to another session. Then 3 arrives while 2 is
// wanted: that is an error and 2 stays wanted, so the late chunk 2 still passes.
TEST(Brain, ColdStartedFilterDropsRepeatsAndReportsGaps) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  broker.output(1, 0, "a");
  broker.output(1, 0, "dup");
  broker.output(2, 1, "b");  // one counter for every session
  broker.output(1, 3, "gap");
  broker.output(1, 2, "c");
  EXPECT_EQ(text_of(*brain->next_event()), "a");
  EXPECT_EQ(text_of(*brain->next_event()), "b");
  auto gap = brain->next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(gap.error().message, "output gap: got seq 3 want 2");
  EXPECT_EQ(text_of(*brain->next_event()), "c");  // the brain stays usable
}

// Stream data is numbered per stream and presence events on their own: each filter starts at the
// first number it sees, drops repeats, and reports a jump ahead without moving on.
TEST(Brain, StreamAndPresenceFiltersDropRepeatsAndReportGaps) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  auto data = [&](uint64_t stream, uint64_t seq, std::string_view text) {
    broker.send(envelope_of(NetStreamData{stream, seq, encode_b64(bytes_of(text))}));
  };
  auto presence = [&](uint64_t seq) {
    broker.send(envelope_of(NetPresenceEvent{seq, "connected", 3, std::string(64, 'a')}));
  };
  data(4, 12, "twelve");  // the first number of a stream is taken as it comes
  data(4, 12, "dup");
  data(5, 0, "other");  // another stream counts for itself
  data(4, 14, "gap");
  data(4, 13, "thirteen");
  presence(7);
  // 7 was taken, so 8 is wanted; 6 lies below that and is dropped as a repeat, although it never
  // arrived before.
  presence(6);
  presence(9);
  presence(8);

  // Joins stream, number and text so that one comparison checks all three.
  auto stream_text = [](const IoResult<BrainEvent>& e) {
    const auto& bytes = std::get<StreamBytes>(*e);
    return str_cat(bytes.stream_id, ":", bytes.seq, ":",
                   std::string(bytes.bytes.begin(), bytes.bytes.end()));
  };
  EXPECT_EQ(stream_text(brain->next_event()), "4:12:twelve");
  EXPECT_EQ(stream_text(brain->next_event()), "5:0:other");
  auto gap = brain->next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(gap.error().message, "stream 4 gap: got seq 14 want 13");
  EXPECT_EQ(stream_text(brain->next_event()), "4:13:thirteen");  // the stream goes on at 13

  auto first = brain->next_event();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(std::get<NetPresenceEvent>(*first).seq, 7u);
  auto presence_gap = brain->next_event();  // 6 was dropped
  ASSERT_FALSE(presence_gap);
  EXPECT_EQ(presence_gap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(presence_gap.error().message, "presence gap: got seq 9 want 8");
  auto next = brain->next_event();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(std::get<NetPresenceEvent>(*next).seq, 8u);
}

TEST(Brain, ResumeSubscribesAndFiltersPerSession) {
  FakeBroker broker;
  // The snapshot holds session 1, logic generation 0, wanted number 7 and generation start 5.
  // Resuming keeps the session and the number, raises the generation to 1 and takes the 6 given
  // here as the new start.
  auto brain = Brain::resume(broker.name(), Snapshot{1, 0, 7, 5}, 6);
  ASSERT_TRUE(brain);
  broker.accept();
  EXPECT_EQ(brain->logic_generation(), 1u);
  EXPECT_EQ(brain->gen_start(), 6u);
  EXPECT_EQ(brain->snapshot(), (Snapshot{1, 1, 7, 6}));
  // Resuming sends this subscribe by itself, and asks from the 7 that the snapshot still wanted.
  Envelope sub = broker.read();
  EXPECT_EQ(sub.kind, "subscribe");
  EXPECT_EQ(json::dump(sub.payload), R"({"session_id":1,"from_seq":7,"intent":"control"})");

  // Below the wanted 7, so it is dropped without an event.
  broker.output(1, 6, "old");
  broker.output(1, 7, "seven");
  broker.output(1, 9, "nine");    // a resumed brain reports no gap
  broker.output(2, 40, "other");  // a session it has not seen: taken at any number
  EXPECT_EQ(text_of(*brain->next_event()), "seven");
  EXPECT_EQ(text_of(*brain->next_event()), "nine");
  // One past the accepted 9, with the missing 8 passed over.
  EXPECT_EQ(brain->next_output_seq(), 10u);
  EXPECT_EQ(text_of(*brain->next_event()), "other");
  EXPECT_EQ(brain->session_next_seq().at(1), 10u);
  EXPECT_EQ(brain->session_next_seq().at(2), 41u);
  ASSERT_TRUE(brain->subscribe(3, 0, net::AttachIntent::Viewer, "v"));
  // Subscribing sets the wanted number of the session at once, before output of it arrives.
  EXPECT_EQ(brain->session_next_seq().at(3), 0u);
}

TEST(Brain, EventsOfEveryKindAndUndecodablePayloads) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  // A kind without an event type of its own reaches the caller as the whole envelope.
  broker.send(Envelope::make("endpoint-injected",
                             json::parse(R"({"endpoint":"e","delivered":true})").value()));
  // An exit without a code is valid and yields an empty code, not an error.
  broker.send(Envelope::make("exit", json::parse(R"({"session_id":1})").value()));
  // 70000 exceeds 65535, the largest u16, so decoding fails; the error takes this frame's place
  // and the next frame can still be read.
  broker.send(
      Envelope::make("size", json::parse(R"({"session_id":1,"rows":70000,"cols":1})").value()));
  // Two base64 characters without their "==" padding, which the decoder refuses.
  broker.send(
      Envelope::make("output", json::parse(R"({"session_id":1,"seq":0,"data_b64":"AA"})").value()));
  auto other = brain->next_event();
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<OtherEnvelope>(*other).envelope.kind, "endpoint-injected");
  auto exit = brain->next_event();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(std::get<ExitEvent>(*exit).code.has_value());
  auto bad = brain->next_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value: integer `70000`, expected u16");
  auto bad64 = brain->next_event();
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(brain->next_output_seq(), 1u);  // the counter moved past the chunk
  broker.close();
  auto end = brain->next_event();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

// Stream data lost on the way (a brain too slow for its queue) shows as a gap, also when the
// next thing to arrive is the stream's end.
TEST(Brain, AStreamsEndAfterLostDataIsAGap) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  auto data = [&](uint64_t stream, uint64_t seq) {
    broker.send(net_stream_data_envelope(stream, seq, bytes_of("x")));
  };
  data(4, 0);
  data(4, 1);
  // An end carries the number that the next chunk would have had. After chunks 0 and 1 that is 2,
  // so an end at 3 shows that one chunk is lacking.
  broker.send(net_stream_eof_envelope(4, 3));  // seq 2 never came
  // The end at 3 did not move the wanted number, so this one fits.
  broker.send(net_stream_eof_envelope(4, 2));  // the end where it was expected
  broker.send(net_stream_eof_envelope(8, 5));  // nothing expected of stream 8 yet
  for (uint64_t seq : {0, 1}) {
    auto got = brain->next_event();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<StreamBytes>(*got).seq, seq);
  }
  auto gap = brain->next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(gap.error().message, "stream 4 gap: got seq 3 want 2");
  for (auto want : {NetStreamEof{4, 2}, NetStreamEof{8, 5}}) {
    auto end = brain->next_event();
    ASSERT_TRUE(end);
    EXPECT_EQ(std::get<NetStreamEof>(*end), want);
  }
}

TEST(Brain, ReadUntilFindsASplitMarkerAndStopsAtExitOrError) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  std::string out;
  EXPECT_EQ(brain->read_until({}, out).value(), 0u);  // empty marker: found at once
  // The marker is cut into "UPDA" and "TED_MARKER_DONE" with a size event between them, so it is
  // found only if the search covers the text gathered in out and other events are passed over.
  broker.output(1, 0, "xxUPDA");
  broker.send(size_envelope(1, 24, 80));
  broker.output(1, 1, "TED_MARKER_DONE yy");
  EXPECT_EQ(brain->read_until(bytes_of("UPDATED_MARKER_DONE"), out).value(), 1u);
  // The marker is already in out and no frame is waiting, so a call that read first would block
  // here.
  EXPECT_EQ(brain->read_until(bytes_of("UPDATED_MARKER_DONE"), out).value(), 1u);  // no read
  broker.send(envelope_of(ExitEvent{1, 0}));
  auto exited = brain->read_until(bytes_of("never"), out);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(exited.error().message, "session exited before the expected output arrived");
  // The exit ended only the earlier wait; the connection still delivers this error, which ends the
  // next one.
  broker.send(envelope_of(ErrorEvent{"boom"}));
  auto failed = brain->read_until(bytes_of("never"), out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::Other);
  EXPECT_EQ(failed.error().message, "boom");
}

TEST(Brain, ThreadedFormHonoursDeadlinesAndReportsItsEnd) {
  FakeBroker broker;
  auto brain = Brain::connect_threaded(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  // The broker has sent nothing yet, so only the deadline can end this wait.
  auto timed_out = brain->next_event_deadline(soon);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().message, "brain IPC read deadline elapsed");

  broker.output(1, 0, "a");
  auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Without a deadline the call waits until an event comes; the earlier timeout has not harmed the
  // connection.
  EXPECT_EQ(text_of(*brain->next_event_deadline(std::nullopt)), "a");
  ASSERT_TRUE(brain->send("sessions", Json()));
  EXPECT_EQ(broker.read().kind, "sessions");
  broker.close();
  auto read_error = brain->next_event();  // the reader forwards what ended it
  ASSERT_FALSE(read_error);
  EXPECT_EQ(read_error.error().kind, IoErrorKind::UnexpectedEof);
  // The deadline lies a second in the past, yet the result is the reader's end and not TimedOut:
  // once the reader is gone, that is reported first.
  auto ended = brain->next_event_deadline(passed);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "brain IPC reader thread ended (conn closed)");
}

// With the last argument at 1, a middle one of 1 or 7 gives BrainOnly and 0 gives
// BrokerCompatible. A last argument of 2 or 0 is breaking in either direction, and the pair 0, 0
// shows that this outranks the middle one.
TEST(Release, Classification) {
  const ReleaseBaseline base = ReleaseBaseline::current();
  EXPECT_EQ(classify_release(base, 1, 1), UpdateKind::BrainOnly);
  EXPECT_EQ(classify_release(base, 7, 1), UpdateKind::BrainOnly);
  EXPECT_EQ(classify_release(base, 0, 1), UpdateKind::BrokerCompatible);
  EXPECT_EQ(classify_release(base, 1, 2), UpdateKind::BrokerBreaking);
  EXPECT_EQ(classify_release(base, 0, 0), UpdateKind::BrokerBreaking);
  const ReleasePlan plan = plan_release(base, 3, 1);
  EXPECT_EQ(plan.level, 3u);
  EXPECT_EQ(plan.kind, UpdateKind::BrainOnly);
}

TEST(Release, RefusedPlanAndFailedRelaunch) {
  FakeBroker broker;
  auto brain = Brain::connect(broker.name(), 1);
  ASSERT_TRUE(brain);
  broker.accept();
  bool called = false;
  // The last argument 2 makes the plan BrokerBreaking, so the update must be refused before the
  // relaunch callback runs.
  auto refused = brain_only_update(plan_release(ReleaseBaseline::current(), 1, 2),
                                   std::move(*brain), [&](const Snapshot&) -> IoResult<Brain> {
                                     called = true;
                                     return io_err(IoErrorKind::Other, "unused");
                                   });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(called);
  EXPECT_EQ(refused.error().debug_text(), "NotBrainOnly(BrokerBreaking)");

  // The first brain was moved into the refused update, so the second half needs a new pair.
  FakeBroker second;
  auto old_brain = Brain::connect(second.name(), 1);
  ASSERT_TRUE(old_brain);
  second.accept();
  second.send(envelope_of(Spawned{9, std::nullopt}));
  ASSERT_TRUE(old_brain->spawn(SpawnReq{"p", {}, 1, 1, "", {}, {}, {}}));
  std::optional<Snapshot> seen;
  auto failed = brain_only_update(plan_release(ReleaseBaseline::current(), 1, 1),
                                  std::move(*old_brain), [&](const Snapshot& s) -> IoResult<Brain> {
                                    seen = s;
                                    return io_err(IoErrorKind::NotFound, "no broker");
                                  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug_text(), "Relaunch(no broker)");
  // Session 9 from the spawn, logic generation 0, wanted number 0 because no output came, and the
  // start 1 given to connect. The callback gets the old generation; raising it is left to the
  // resume.
  EXPECT_EQ(seen, (Snapshot{9, 0, 0, 1}));
}

}  // namespace
}  // namespace kiv::daemon
