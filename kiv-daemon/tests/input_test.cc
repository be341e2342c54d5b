// The input path: queue depth, back-pressure against a stalled child, the floor, and the "input"
// and "endpoint-input" requests answered over a real local socket.
#include "kiv-daemon/broker/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/diag.h"
#include "base/json.h"
#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/effect.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/inject.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "kiv-store/info.h"
#include "kiv-store/perch.h"
#include "kiv-term/pty.h"
#include "kiv-term/reader.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string text_of(const InputChunk& c) {
  return std::string(c.begin(), c.end());
}

// An input queue whose receiving end the test holds instead of a writer thread.
struct HeldQueue {
  // The writer is built directly rather than through InputWriter::start, and the receiver stays
  // here. Nothing takes chunks out except drain(), so a queue of depth 1 stays full until the test
  // empties it.
  explicit HeldQueue(size_t depth, std::string endpoint = "") {
    auto [tx, rx] = bounded_channel<InputChunk>(depth);
    writer = std::make_shared<InputWriter>(std::move(tx), std::move(endpoint), depth);
    queue = std::move(rx);
  }
  // Takes what is queued now and stops at the first empty receive, without waiting for more. Each
  // chunk stays its own string, so callers can tell {"k", "hiyo"} from {"k", "hi", "yo"}.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto c = queue.try_receive())
      out.push_back(text_of(*c));
    return out;
  }
  // Shared because add_session puts the same writer into the session entry while the test goes on
  // asking it about back-pressure.
  std::shared_ptr<InputWriter> writer;
  BoundedReceiver<InputChunk> queue;
};

// A broker with its journal in a temporary directory, and one brain connection to it whose
// broker side the handlers answer on.
class Rig {
 public:
  // Broker::serve is not run here: tests call the handlers on their own thread, and answers travel
  // through conn to the connected end that next() reads. The journal has to be in place before a
  // request with an op_id, since that is where applied operations are recorded.
  Rig() {
    auto link = testing::local_link("input");
    brain_ = std::move(link.connected);
    auto [recv, send] = std::move(*link.accepted).split();
    conn = std::make_shared<ConnWriter>(std::move(send), std::chrono::milliseconds(5000));
    broker = std::make_shared<Broker>(std::move(*link.listener));
    auto journal = EffectJournal::open(dir_ / "daemon-effects.log");
    EXPECT_TRUE(journal);
    broker->journal = *journal;
  }

  // Ids come from the broker's own counter, and the first one in a fresh Rig is 1. The request
  // literals below spell out session_id 1 and depend on that. Without a bridge the session has no
  // floor that could hold input back.
  uint64_t add_session(std::shared_ptr<InputWriter> input, std::string endpoint = "",
                       std::shared_ptr<TranslationBridge> bridge = nullptr) {
    uint64_t id = broker->next_session_id.fetch_add(1);
    SessionEntry entry;
    entry.input = std::move(input);
    entry.endpoint = std::move(endpoint);
    entry.translation = std::move(bridge);
    // The session table is guarded by its own mutex, so the entry is filled in first and the lock
    // covers just the insertion.
    MutexLock lock(broker->sessions->mu);
    broker->sessions->entries.emplace(id, std::move(entry));
    return id;
  }

  // The next frame the brain receives.
  Envelope next() {
    auto env = read_frame(*brain_);
    EXPECT_TRUE(env) << env.error().message;
    // A failed read is recorded above and yields an empty envelope, so the caller's checks on kind
    // and payload fail too instead of dereferencing an error.
    return env ? *env : Envelope{};
  }
  // Nothing was answered: the next frame is one sent after the request.
  void expect_no_answer() {
    // The marker goes out on the same connection as the answers, so an answer sent earlier would
    // be read in its place and fail the kind check. Answers a test does expect must be read before
    // this call. One marker covers all requests made since the last read.
    send_error(conn, "marker");
    Envelope env = next();
    EXPECT_EQ(env.kind, "error");
    EXPECT_EQ(env.payload.value("message", ""), "marker");
  }
  void expect_answer(std::string_view kind, std::string_view payload) {
    Envelope env = next();
    EXPECT_EQ(env.kind, kind);
    // Compares parsed values, not frame text, so spacing in the expected literal does not matter.
    EXPECT_TRUE(json::json_equal(env.payload, *json::parse(payload)))
        << json::dump(env.payload) << " vs " << payload;
  }

  std::shared_ptr<Broker> broker;
  ConnRef conn;

 private:
  testing::TempDir dir_;
  std::optional<platform::LocalStream> brain_;
};

// The parse result is dereferenced unchecked, so the payload must be well-formed JSON. The failure
// cases below keep to that and go wrong in their fields or their base64 text.
Envelope input_req(std::string_view payload) {
  return Envelope::make("input", *json::parse(payload));
}
Envelope endpoint_req(std::string_view payload) {
  return Envelope::make("endpoint-input", *json::parse(payload));
}

TEST(InputQueueDepth, ParsesDecimalElseDefault) {
  // One leading plus and leading zeros are accepted, while blanks, a second sign, trailing text
  // and zero give the default. The long number is 2^64, one more than a 64-bit size_t can hold, so
  // overflow also gives the default instead of wrapping to 0.
  const std::vector<std::pair<std::optional<std::string>, size_t>> cases = {
      {"8", 8},
      {"+8", 8},
      {"1", 1},
      {"0008", 8},
      {" 8", 4096},
      {"8 ", 4096},
      {"-1", 4096},
      {"0", 4096},
      {"x", 4096},
      {"", 4096},
      {"+", 4096},
      {"++8", 4096},
      {"8x", 4096},
      {"18446744073709551616", 4096},
      {std::nullopt, 4096},
  };
  for (const auto& [value, depth] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(parse_input_queue_depth(value), depth);
  }
  // The same parsing, now reached through the environment variable.
  testing::ScopedEnv env("KIV_INPUT_QUEUE_DEPTH", "+8");
  EXPECT_EQ(input_queue_depth(), 8u);
}

TEST(InputRequest, OpIdAppliesOnceAndAckDecidesTheAnswer) {
  Rig rig;
  HeldQueue q(16);
  uint64_t sid = rig.add_session(q.writer);
  // The payloads below are literals that name session 1, so going on with another id would test
  // the wrong session.
  ASSERT_EQ(sid, 1u);

  ASSERT_TRUE(handle_input(*rig.broker,
                           input_req(R"({"session_id":1,"data_b64":"aGk=","op_id":5})"), rig.conn));
  rig.expect_answer("applied", R"({"session_id":1,"op_id":5,"applied_now":true})");
  // "aGk=" is base64 for "hi"; the queue holds the decoded bytes as one chunk.
  EXPECT_EQ(q.drain(), std::vector<std::string>{"hi"});

  // The same operation again: answered, not typed again.
  ASSERT_TRUE(handle_input(*rig.broker,
                           input_req(R"({"session_id":1,"data_b64":"aGk=","op_id":5})"), rig.conn));
  rig.expect_answer("applied", R"({"session_id":1,"op_id":5,"applied_now":false})");
  // The answer alone would not prove this: applied_now could be false and the bytes still be typed
  // a second time.
  EXPECT_TRUE(q.drain().empty());

  // ack false: applied, nothing answered.
  ASSERT_TRUE(handle_input(*rig.broker,
                           input_req(R"({"session_id":1,"data_b64":"YQ==","op_id":6,"ack":false})"),
                           rig.conn));
  rig.expect_no_answer();
  // Without an op_id nothing is answered, whatever ack says, and nothing is remembered.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(handle_input(
        *rig.broker, input_req(R"({"session_id":1,"data_b64":"Yg==","ack":true})"), rig.conn));
  }
  // One marker after both requests shows that neither was answered.
  rig.expect_no_answer();
  // "a" came from operation 6. The two equal requests without an op_id both arrive, since there is
  // no name by which the second could be recognised as a repeat.
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"a", "b", "b"}));
  // Leaving out the answer does not leave out the record: operation 6 counts as done, so a repeat
  // of it would not be typed.
  EXPECT_TRUE(rig.broker->journal->is_done(1, 6));
}

TEST(InputRequest, FullQueueWithOpIdFailsAndItsRetryDelivers) {
  Rig rig;
  // With depth 1, "1" takes the only slot and stays there because no thread drains it. "2" and,
  // later, "3" then find the queue full.
  HeldQueue q(1);
  uint64_t sid = rig.add_session(q.writer);

  // Unnamed input on a full queue is dropped and shows back-pressure; the request succeeds.
  ASSERT_TRUE(
      handle_input(*rig.broker, input_req(R"({"session_id":1,"data_b64":"MQ=="})"), rig.conn));
  ASSERT_TRUE(
      handle_input(*rig.broker, input_req(R"({"session_id":1,"data_b64":"Mg=="})"), rig.conn));
  EXPECT_TRUE(q.writer->backpressure());

  // Named input on a full queue is not applied: an error, the key stays open.
  auto r = handle_input(*rig.broker, input_req(R"({"session_id":1,"data_b64":"Mw==","op_id":7})"),
                        rig.conn);
  // The failure must reach the sender and leave operation 7 open. Were it marked done here, the
  // retry below would be answered with applied_now false and "3" would never be typed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "input enqueue failed: input queue full");
  EXPECT_FALSE(rig.broker->journal->is_done(sid, 7));
  rig.expect_no_answer();

  // Just "1" was queued; "2" is lost and "3" was refused. Draining frees the slot that the retry
  // needs.
  EXPECT_EQ(q.drain(), std::vector<std::string>{"1"});
  ASSERT_TRUE(handle_input(*rig.broker,
                           input_req(R"({"session_id":1,"data_b64":"Mw==","op_id":7})"), rig.conn));
  rig.expect_answer("applied", R"({"session_id":1,"op_id":7,"applied_now":true})");
  EXPECT_EQ(q.drain(), std::vector<std::string>{"3"});
  // The retry was accepted, and an accepted chunk ends the back-pressure that the dropped "2" had
  // raised.
  EXPECT_FALSE(q.writer->backpressure());
}

// A closed queue means the session has ended: named and unnamed input alike are answered as for a
// session that is gone, and the name stays unused.
TEST(InputRequest, AClosedQueueIsAnEndedSessionAndIsAnsweredAsGone) {
  // A queue can close from either end. Both ways must look alike to the sender, although one is
  // seen through the missing receiver and the other through the writer's own close().
  for (const bool receiver_gone : {false, true}) {
    SCOPED_TRACE(receiver_gone ? "the writer thread is gone" : "the session's end closed it");
    Rig rig;
    HeldQueue q(4);
    rig.add_session(q.writer);
    if (receiver_gone) {
      // Assigning an empty receiver destroys the old one, which leaves the channel without a
      // receiving end.
      q.queue = BoundedReceiver<InputChunk>();
    } else {
      q.writer->close();
    }
    for (const char* payload : {R"({"session_id":1,"data_b64":"YQ==","op_id":1})",
                                R"({"session_id":1,"data_b64":"YQ=="})"}) {
      auto r = handle_input(*rig.broker, input_req(payload), rig.conn);
      ASSERT_FALSE(r) << payload;
      EXPECT_EQ(r.error(), "no such session 1");
    }
    // A closed queue must not be counted as a full one: back-pressure tells of a child that is
    // slow, not of one that has ended.
    EXPECT_FALSE(q.writer->backpressure());
    EXPECT_FALSE(rig.broker->journal->is_done(1, 1));
  }
}

TEST(InputRequest, FailuresAreTexts) {
  Rig rig;
  HeldQueue q(4);
  rig.add_session(q.writer);
  // Missing fields, wrong types and negative ids fail while the payload is read. "YQ" lacks its
  // padding and "!!!!" lies outside the base64 alphabet, so both fail in decoding. Session 42 was
  // never added, and naming the operation does not change the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data_b64":"YQ=="})", "bad input payload: missing field `session_id`"},
      {R"({"session_id":"1","data_b64":"YQ=="})",
       "bad input payload: invalid type: string \"1\", expected u64"},
      {R"({"session_id":-1,"data_b64":"YQ=="})", "bad input payload: invalid value: integer `-1`"},
      {R"({"session_id":1,"data_b64":"YQ"})", "bad input base64: "},
      {R"({"session_id":1,"data_b64":"!!!!"})", "bad input base64: "},
      {R"({"session_id":42,"data_b64":"YQ=="})", "no such session 42"},
      {R"({"session_id":42,"data_b64":"YQ==","op_id":1})", "no such session 42"},
  };
  for (const auto& [payload, text] : cases) {
    SCOPED_TRACE(payload);
    auto r = handle_input(*rig.broker, input_req(payload), rig.conn);
    ASSERT_FALSE(r);
    // A prefix match, because the base64 cases list just the fixed start of the message and leave
    // out what follows it.
    EXPECT_THAT(r.error(), StartsWith(text));
  }
  // The refused request for session 42 carried op_id 1. It must not use up that operation.
  EXPECT_FALSE(rig.broker->journal->is_done(42, 1));
  EXPECT_TRUE(q.drain().empty());
}

TEST(InputRequest, OpenFloorHoldsOperatorInputUntilFlushed) {
  Rig rig;
  HeldQueue q(16);
  auto bridge = std::make_shared<TranslationBridge>();
  rig.add_session(q.writer, "", bridge);
  {
    // The floor has its own mutex. The block releases it before handle_input and
    // flush_inject_floor run, since both work on this same floor.
    MutexLock lock(bridge->floor->mu);
    bridge->floor->value.open_floor();
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle_input(*rig.broker,
                           input_req(R"({"session_id":1,"data_b64":"aGk=","op_id":3})"), rig.conn));
  ASSERT_TRUE(
      handle_input(*rig.broker, input_req(R"({"session_id":1,"data_b64":"eW8="})"), rig.conn));
  // Applied means handed on: held in the floor, not yet in the queue.
  rig.expect_answer("applied", R"({"session_id":1,"op_id":3,"applied_now":true})");
  // The answer above was already sent, so applied_now true does not promise that the bytes have
  // reached the queue.
  EXPECT_TRUE(q.drain().empty());

  (void)q.writer->enqueue(InputChunk{'k'});  // an injected key
  flush_inject_floor(*bridge->floor, *q.writer);
  // The key goes straight to the writer and so comes first, although "hi" and "yo" were sent
  // before it. The flush then joins the two held inputs into a single chunk, "hiyo", in the order
  // they arrived.
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"k", "hiyo"}));
  {
    MutexLock lock(bridge->floor->mu);
    // Flushing also closes the floor. If it stayed open, the next input would be held again with
    // nobody due to release it.
    EXPECT_FALSE(bridge->floor->value.open);
  }
  // The floor is closed again: input goes straight to the queue.
  ASSERT_TRUE(
      handle_input(*rig.broker, input_req(R"({"session_id":1,"data_b64":"eg=="})"), rig.conn));
  EXPECT_EQ(q.drain(), std::vector<std::string>{"z"});
  // Flushing a closed, empty floor queues nothing but still writes its line, which accounts for
  // the "enqueued 0" text checked below.
  flush_inject_floor(*bridge->floor, *q.writer);
  std::string err = ::testing::internal::GetCapturedStderr();
  // These lines are expected without this test setting KIV_WEDGE_TRACE, unlike the inject lines in
  // TraceLinesFollowTheSwitch.
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: dispatch_input: 2 bytes → buffered_in_floor=true "
                             "(false = passes straight to write_input)\n"));
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: dispatch_input: 1 bytes → buffered_in_floor=false "
                             "(false = passes straight to write_input)\n"));
  // The 4 bytes are "hi" and "yo" together, reported once for the joined chunk.
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: flush_inject_floor: enqueued 4 buffered controller "
                             "bytes to InputWriter (0 = nothing was buffered/flushed)\n"));
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE: flush_inject_floor: enqueued 0 buffered controller "
                             "bytes to InputWriter (0 = nothing was buffered/flushed)\n"));
}

TEST(EndpointInput, TypesDirectlyIntoTheNamedSession) {
  Rig rig;
  HeldQueue unnamed(4);
  HeldQueue named(4);
  rig.add_session(unnamed.writer, "");
  rig.add_session(named.writer, "ep-1");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle_endpoint_input(
      *rig.broker, endpoint_req(R"({"endpoint":"ep-1","data_b64":"YWJj"})"), rig.conn));
  rig.expect_answer("endpoint-injected", R"({"endpoint":"ep-1","delivered":true})");
  // The empty name is a name like any other.
  ASSERT_TRUE(handle_endpoint_input(
      *rig.broker, endpoint_req(R"({"endpoint":"","data_b64":"eA=="})"), rig.conn));
  rig.expect_answer("endpoint-injected", R"({"endpoint":"","delivered":true})");
  ASSERT_TRUE(handle_endpoint_input(
      *rig.broker, endpoint_req(R"({"endpoint":"EP-1","data_b64":"eA=="})"), rig.conn));
  // Names are compared with case, so "EP-1" does not find "ep-1". An unknown name is an ordinary
  // answer with delivered false, not a failed request.
  rig.expect_answer("endpoint-injected", R"({"endpoint":"EP-1","delivered":false})");
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(named.drain(), std::vector<std::string>{"abc"});
  // Exactly one "x": the one sent to the empty name. The "x" meant for "EP-1" must not fall
  // through to the unnamed session.
  EXPECT_EQ(unnamed.drain(), std::vector<std::string>{"x"});
  EXPECT_THAT(err,
              HasSubstr("ENDPOINT_INJECT:ep-1 (3 bytes, idle-direct — activity not yet gated)\n"));
  EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT: (1 bytes, idle-direct — activity not yet gated)\n"));
  // The ENDPOINT_INJECT line belongs to a delivery, so a name that resolved to no session does not
  // appear.
  EXPECT_THAT(err, Not(HasSubstr("EP-1")));
}

// A name from the request cannot break or forge a diagnostic line: its control characters are
// escaped, and the line's own words stay.
TEST(EndpointInput, ControlCharactersOfTheNameAreEscapedInItsLine) {
  Rig rig;
  HeldQueue named(4);
  // The length is given because the name ends in a NUL, at which a plain C string would stop. It
  // counts "ep", the newline, "FORGED: line", the carriage return, the escape byte, "[2J" and the
  // NUL: 2+1+12+1+1+3+1 = 21.
  const std::string name("ep\nFORGED: line\r\x1b[2J\0", 21);
  rig.add_session(named.writer, name);
  Json payload = Json::object();
  // Set as a value, not spliced into a literal, so the JSON code does the escaping of the control
  // characters.
  payload["endpoint"] = name;
  payload["data_b64"] = "YWJj";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      handle_endpoint_input(*rig.broker, Envelope::make("endpoint-input", payload), rig.conn));
  std::string err = ::testing::internal::GetCapturedStderr();
  // Escaping is for the diagnostic line alone; the answer carries the name exactly as it was sent.
  rig.expect_answer("endpoint-injected",
                    json::dump(Json::object({{"endpoint", name}, {"delivered", true}})));
  EXPECT_EQ(named.drain(), std::vector<std::string>{"abc"});
  EXPECT_THAT(err, HasSubstr("ENDPOINT_INJECT:ep\\nFORGED: line\\r\\u001b[2J\\u0000 (3 bytes, "
                             "idle-direct — activity not yet gated)\n"));
  EXPECT_THAT(err, Not(HasSubstr("\nFORGED")));
  EXPECT_THAT(err, Not(HasSubstr("\x1b")));
}

TEST(EndpointInput, FailuresAreTexts) {
  Rig rig;
  // No session is added, so these requests fail on their payload before a lookup could matter. The
  // single character "Y" carries 6 bits, too few for one byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data_b64":"YQ=="})", "bad endpoint-input payload: missing field `endpoint`"},
      {R"({"endpoint":"a"})", "bad endpoint-input payload: missing field `data_b64`"},
      {R"(["a"])", "bad endpoint-input payload: invalid length 1"},
      {R"({"endpoint":"a","data_b64":"Y"})", "bad endpoint-input base64: "},
  };
  for (const auto& [payload, text] : cases) {
    SCOPED_TRACE(payload);
    auto r = handle_endpoint_input(*rig.broker, endpoint_req(payload), rig.conn);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(text));
  }
  // The handler returns its failures to the caller and sends nothing itself; one marker checks
  // this for all four cases.
  rig.expect_no_answer();
}

TEST(EndpointInput, TraceLinesFollowTheSwitch) {
  testing::ScopedEnv trace("KIV_WEDGE_TRACE", "");
  // An earlier test in the same process may already have fixed the switch, in which case setting
  // the variable comes too late. Skipping keeps the result independent of the order in which tests
  // run.
  if (!wedge_trace_enabled()) GTEST_SKIP() << "the trace switch was fixed off in this process";
  Rig rig;
  HeldQueue q(4);
  rig.add_session(q.writer, "ep");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle_endpoint_input(
      *rig.broker, endpoint_req(R"({"endpoint":"ep","data_b64":"YQ=="})"), rig.conn));
  ASSERT_TRUE(handle_endpoint_input(
      *rig.broker, endpoint_req(R"({"endpoint":"gone","data_b64":"YQ=="})"), rig.conn));
  std::string err = ::testing::internal::GetCapturedStderr();
  // Read after the requests and compared with the number printed on entry, so this relies on no
  // append being counted in between.
  const uint64_t appends = drain_appends().load();
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE inject ENTER endpoint=ep drain_appends=" +
                             std::to_string(appends) + "\n"));
  // The lock wait differs from run to run, so the pattern asks for digits there and fixes
  // everything else.
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "WEDGE_TRACE inject LOCK endpoint=ep sessions_lock_wait_us=[0-9]+ "
                       "sessions_n=1 endpoint_present=true\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "WEDGE_TRACE inject LOCK endpoint=gone sessions_lock_wait_us=[0-9]+ "
                       "sessions_n=1 endpoint_present=false\n"));
  EXPECT_THAT(err, HasSubstr("WEDGE_TRACE inject ACK delivered=false endpoint=gone (None-branch: "
                             "endpoint NOT resolved → registration/visibility race or reaped)\n"));
}

// Output of a pty gathered by its reader thread, awaited with a deadline.
struct OutputSeen {
  // Guards text, which the reader thread appends to while the test thread searches it.
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool wait_for(std::string_view needle) {
    std::unique_lock lock(mu);
    // The search covers all text gathered so far, so a needle that arrived before the call is
    // found at once. The 20 seconds are an upper limit, after which the result is false.
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return text.find(needle) != std::string::npos; });
  }
};

std::optional<bool> backpressure_in_record(const std::filesystem::path& dir) {
  // An unreadable record gives nullopt, while a record without the field counts as false. A
  // comparison with false therefore also proves that the record could be read.
  auto info = store::read_info(dir);
  if (!info) return std::nullopt;
  return info->input_backpressure.value_or(false);
}

// Depth 1 and a child that does not read: a chunk is dropped, the status record shows
// input_backpressure; once the child reads again, the next accepted chunk removes it.
TEST(InputBackpressure, StalledChildShowsAndClearsInStatusRecord) {
  testing::TempHome home;
  // Must be set before InputWriter::start, which takes its depth from here; the check on depth()
  // below confirms it did.
  testing::ScopedEnv depth("KIV_INPUT_QUEUE_DEPTH", "1");
  auto dir = store::instance_dir("bp-session");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  ASSERT_TRUE(store::write_info(*dir, store::InfoJson{}));
  ASSERT_EQ(backpressure_in_record(*dir), false);

  // The child stops reading its terminal until the test opens the fifo; then it reads all.
  auto gate = home.dir() / "gate";
  // Opening a fifo for reading blocks until somebody opens it for writing, which holds the child
  // at its first cat for as long as the test wants.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The "sh" after the script becomes $0 and the fifo's path $1. Raw mode keeps the terminal from
  // collecting input into lines, and -echo keeps the large write from coming back as output. READY
  // is printed after stty, so it also tells that the mode is set.
  auto pty = term::PtySession::spawn(
      "sh",
      {"-c", "stty raw -echo; echo READY; cat \"$1\" >/dev/null; exec cat >/dev/null", "sh",
       gate.string()},
      term::TermSize::new_(24, 80), std::nullopt, {});
  ASSERT_TRUE(pty) << pty.error().to_string();
  auto seen = std::make_shared<OutputSeen>();
  // The callback runs on the reader's thread and holds its own reference to the gathered output,
  // so that object lives as long as the callback can use it.
  auto reader = term::OutputReader::start(**pty, [seen](std::span<const uint8_t> b) {
    std::lock_guard lock(seen->mu);
    seen->text.append(b.begin(), b.end());
    seen->cv.notify_all();
  });
  ASSERT_TRUE(reader);
  // Writing earlier could meet the terminal before stty has switched its mode.
  ASSERT_TRUE(seen->wait_for("READY"));

  auto writer = InputWriter::start(*pty, "bp-session");
  ASSERT_EQ(writer->depth(), 1u);
  // Far more than the terminal buffers hold: the writer thread blocks inside this write.
  EXPECT_TRUE(writer->enqueue(InputChunk(1 << 20, 'a')));
  // The count depends on timing. If the writer thread has already taken the large chunk, one "b"
  // fits in the slot and the next is refused; if it has not, the first "b" is refused.
  int accepted = 0;
  while (writer->enqueue(InputChunk{'b'}))
    ++accepted;  // the one free slot, at most
  EXPECT_LE(accepted, 1);
  EXPECT_TRUE(writer->backpressure());
  // Read without waiting, so the record must already be updated when the refused enqueue returns.
  EXPECT_EQ(backpressure_in_record(*dir), true);

  // Let the child read: the queue drains and the next chunk is taken.
  int fifo = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  // The open succeeds once the first cat has the fifo open for reading. Closing it again gives
  // that cat its end of file, and the shell goes on to the second cat, which reads the terminal.
  ASSERT_GE(fifo, 0);
  ::close(fifo);
  // The child needs time to read the large chunk before the slot frees up, so the enqueue is
  // repeated until one is accepted.
  ASSERT_TRUE(kiv::testing::eventually([&] { return writer->enqueue(InputChunk{'c'}); }));
  EXPECT_FALSE(writer->backpressure());
  EXPECT_EQ(backpressure_in_record(*dir), false);

  (*pty)->kill();
  (void)(*pty)->wait();
}

// Through a served broker: named input reaches the child once, endpoint input by its name, in the
// order the requests came.
TEST(InputOverSocket, ReachesTheChildInOrderAndNamedInputOnce) {
  testing::TempHome home;
  const std::string name = testing::unique_socket_name("input-served");
  auto bound = Broker::bind_with(name, home.dir() / "daemon-effects.log", nullptr, 4096);
  ASSERT_TRUE(bound) << bound.error().message;
  // The thread is detached and may outlast the test body, so it captures its own copy of the bound
  // broker.
  spawn_detached("test-serve", [b = *bound] { (void)Broker::serve(b); });
  auto brain = connect(name);
  ASSERT_TRUE(brain);
  // The connection announces its role before it sends any request.
  ASSERT_TRUE(send_hello(*brain, Role::Brain));

  // Collected over the whole test, because session output arrives in frames of any size, mixed
  // with the answers.
  std::string output;
  // Frames up to the first of `kind`, gathering session output on the way.
  auto until = [&](std::string_view kind) {
    for (;;) {
      auto env = read_frame(*brain);
      if (!env) {
        ADD_FAILURE() << env.error().message;
        return Envelope{};
      }
      // Output is gathered before the kind is compared, so until("output") both stores its frame
      // and returns. Other frames passed on the way are dropped, so answers must be awaited in the
      // order they are sent.
      if (env->kind == "output") {
        auto bytes = decode_b64(env->payload.value("data_b64", ""));
        if (bytes) output.append(bytes->begin(), bytes->end());
      }
      if (env->kind == kind) return *env;
    }
  };
  auto send = [&](std::string_view kind, const Json& payload) {
    ASSERT_TRUE(write_frame(*brain, Envelope::make(kind, payload)));
  };

  // With -echo, each line comes back once, from cat; terminal echo would show it a second time and
  // spoil the check for a single "one".
  send("spawn", *json::parse(R"({"program":"/bin/sh","args":["-c","stty -echo; echo READY; )"
                             R"(exec cat"],"rows":24,"cols":80,"endpoint":"ep-served"})"));
  Envelope spawned = until("spawned");
  const uint64_t sid = spawned.payload.value("session_id", uint64_t{0});
  ASSERT_EQ(sid, 1u);
  // READY may be split over several frames, so the search runs on the joined text. Input sent
  // before it could still be echoed.
  while (output.find("READY") == std::string::npos)
    until("output");

  const Json named = {{"session_id", sid}, {"data_b64", encode_b64("one\n")}, {"op_id", 5}};
  send("input", named);
  // The default given to value() is the opposite of what is expected, here and below, so an answer
  // without the field fails instead of passing by accident.
  EXPECT_EQ(until("applied").payload.value("applied_now", false), true);
  send("input", named);
  EXPECT_EQ(until("applied").payload.value("applied_now", true), false);
  send("endpoint-input", Json{{"endpoint", "ep-served"}, {"data_b64", encode_b64("two\n")}});
  Envelope injected = until("endpoint-injected");
  EXPECT_EQ(injected.payload.value("delivered", false), true);
  while (output.find("two") == std::string::npos)
    until("output");
  // The terminal turns each "\n" into "\r\n". The lines must follow one another directly, so a
  // second "one" or a "two" that overtook it would break the match.
  EXPECT_THAT(output, HasSubstr("READY\r\none\r\ntwo\r\n"));

  send("kill", Json{{"session_id", sid}});
  until("exit");
}

// Back-pressure of a session without an endpoint, or with a name that would lead out of the
// instances' directory, touches no status record.
TEST(InputBackpressure, NoRecordForEmptyOrEscapingNames) {
  testing::TempHome home;
  // A record where "../escape" would lead from owlery, which must stay untouched.
  const auto outside = home.home() / "escape";
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(store::write_info(outside, store::InfoJson{}));
  // The whole text is kept, so that any rewrite that changes the record is noticed, not just one
  // of the back-pressure field.
  const std::string before = testing::read_text(outside / "info.json");
  for (const char* endpoint : {"", "../escape", ".."}) {
    SCOPED_TRACE(endpoint);
    HeldQueue q(1, endpoint);
    // "a" fills the single slot and "b" is refused, which raises back-pressure, the moment at
    // which a session with a usable name has its record changed.
    EXPECT_TRUE(q.writer->enqueue(InputChunk{'a'}));
    EXPECT_FALSE(q.writer->enqueue(InputChunk{'b'}));
    EXPECT_TRUE(q.writer->backpressure());
  }
  EXPECT_EQ(testing::read_text(outside / "info.json"), before);
  // Not even the directory of the instances may come into being for such names.
  EXPECT_FALSE(std::filesystem::exists(store::owlery_dir()));
}

}  // namespace
}  // namespace kiv::daemon
