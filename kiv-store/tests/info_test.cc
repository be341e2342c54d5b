/*
 * Checks how the info.json record in a directory is read, written and updated, working on real
 * files in temporary directories. The setters and update_info take the directory, not the file,
 * and change a record that is already there, so most tests first write the record and then look at
 * what is left on disk. Two tables hold the rules for which texts count as a record and how a good
 * one is rewritten. The last tests run the same updates from two threads and from two processes,
 * where a lost update shows as a total that is too small.
 */
#include "kiv-store/info.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using namespace kiv::testing;

// The closing brace is left off so that a test can append members and then close the object; alone
// it is not valid JSON.
const std::string kBase = R"({"id":"i","started":"s","pid":42,"session_id":"x","state":"up")";

// A setter rewrites the whole text, so changing one member also brings the others into the
// standard form. A viewer count of 0, a false input_backpressure and a nullopt driven_by take the
// member out, while an empty driven_by text stays in as "".
TEST(Info, SettersRewriteTheRecordCompactInDeclarationOrder) {
  struct Case {
    std::string before;
    std::function<IoResult<void>(const std::filesystem::path&)> set;
    std::string after;
  };
  auto with = [](const std::string& tail) { return kBase + tail + "}"; };
  // substr(1) drops the opening brace of kBase so that its members can follow others inside one
  // object. The array case fills 20 places: five required values, twelve nulls, the error triple
  // in place 18 and two more nulls.
  for (const Case& c : std::vector<Case>{
           {with(R"(,"viewer_count":2)"), [](auto& d) { return set_viewer_count(d, 0); }, with("")},
           {with(""), [](auto& d) { return set_viewer_count(d, 3); }, with(R"(,"viewer_count":3)")},
           {with(""), [](auto& d) { return set_input_backpressure(d, true); },
            with(R"(,"input_backpressure":true)")},
           {with(R"(,"input_backpressure":true)"),
            [](auto& d) { return set_input_backpressure(d, false); }, with("")},
           {with(R"(,"input_backpressure":false)"),
            [](auto& d) { return set_input_backpressure(d, false); }, with("")},
           {with(""), [](auto& d) { return set_driven_by(d, ""); }, with(R"(,"driven_by":"")")},
           {with(R"(,"driven_by":"me")"), [](auto& d) { return set_driven_by(d, std::nullopt); },
            with("")},
           // Members come back in declaration order; unknown ones and nulls are dropped; the text
           // becomes compact.
           {"{\n  \"input_backpressure\": true, \"extra\": [1], \"cwd\": null,\n" +
                kBase.substr(1) + R"(,"driven_by":"b","psyche_host_error":)" +
                R"({"attempts":3,"ts":"t","reason":"r","x":1},"parent_pid":7})",
            [](auto& d) { return set_viewer_count(d, 1); },
            with(R"(,"parent_pid":7,"driven_by":"b","viewer_count":1,)"
                 R"("psyche_host_error":{"reason":"r","ts":"t","attempts":3},)"
                 R"("input_backpressure":true)")},
           // A pid text stays a text, a number a number.
           {R"({"id":"i","started":"s","pid":"42","session_id":"x","state":"up"})",
            [](auto& d) { return set_viewer_count(d, 0); },
            R"({"id":"i","started":"s","pid":"42","session_id":"x","state":"up"})"},
           // The array form holds every member, null for an absent one.
           {R"(["i","s",4294967295,"x","up",null,null,null,null,null,null,null,null,null,null,)"
            R"(null,null,["r","t",1],null,null])",
            [](auto& d) { return set_driven_by(d, "me"); },
            R"({"id":"i","started":"s","pid":4294967295,"session_id":"x","state":"up",)"
            R"("driven_by":"me","psyche_host_error":{"reason":"r","ts":"t","attempts":1}})"},
       }) {
    // A new directory for each case keeps one case's record and lock file from reaching the next.
    TempDir dir;
    write_text(dir / "info.json", c.before);
    auto r = c.set(dir.path());
    // The text after << is built only when the check fails, so error() is not called on a good
    // result. A failure here ends the whole table, not just this case.
    ASSERT_TRUE(r) << c.before << ": " << r.error().message;
    EXPECT_EQ(read_text(dir / "info.json"), c.after) << c.before;
  }
}

TEST(Info, UnreadableRecordsFailEveryUpdate) {
  auto with = [](const std::string& tail) { return kBase + tail + "}"; };
  // The pid must be an integer of 32 unsigned bits: -1 and 4294967296 lie just outside, and 4.0 is
  // refused although its value is whole. A repeated member is refused at the top level and inside
  // psyche_host_error, as are text after the object and a byte order mark before it.
  for (const std::string& text : std::vector<std::string>{
           R"({"id":"i","started":"s","pid":-1,"session_id":"x","state":"up"})",
           R"({"id":"i","started":"s","pid":4294967296,"session_id":"x","state":"up"})",
           R"({"id":"i","started":"s","pid":4.0,"session_id":"x","state":"up"})",
           R"({"id":"i","started":"s","pid":null,"session_id":"x","state":"up"})",
           R"({"id":"i","started":"s","session_id":"x","state":"up"})",  // no pid
           R"({"id":"i","started":"s","pid":1,"session_id":"x","state":null})",
           with(R"(,"state":"twice")"),
           with("") + " x",
           with(R"(,"viewer_count":-1)"),
           with(R"(,"viewer_count":4294967296)"),
           with(R"(,"last_active_ms":1.5)"),
           with(R"(,"controllable":"yes")"),
           with(R"(,"psyche_host_error":{"reason":"r","ts":"t"})"),
           with(R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"})"),
           R"(["i","s",1,"x","up"])",  // the array form holds all 20
           R"(["i","s",1,"x","up",null,null,null,null,null,null,null,null,null,null,null,null,)"
           R"(null,null,null,null])",  // one too many
           "",
           "null",
           "\xEF\xBB\xBF" + with(""),
           with(R"(,"cwd":"\xFF")"),
       }) {
    TempDir dir;
    write_text(dir / "info.json", text);
    EXPECT_FALSE(read_info(dir.path())) << text;
    auto r = set_viewer_count(dir.path(), 1);
    ASSERT_FALSE(r) << text;
    // A bad record gives the same kind and message as a missing one, so a caller cannot tell the
    // two apart by these.
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "info.json absent or unreadable");
    // The bad text has to survive byte for byte: a failed update must not replace it with a fresh
    // record.
    EXPECT_EQ(read_text(dir / "info.json"), text);
  }
}

TEST(Info, NeverCreatesTheRecord) {
  TempDir dir;
  auto r = set_driven_by(dir.path(), "me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "info.json absent or unreadable");
  EXPECT_FALSE(std::filesystem::exists(dir / "info.json"));
  // The lock file is left behind, empty, even though the update failed and no record exists.
  EXPECT_TRUE(std::filesystem::exists(dir / ".info.lock"));
  EXPECT_EQ(read_text(dir / ".info.lock"), "");

  // With the directory itself absent the error carries the system's code, and the directory is not
  // made for the lock file's sake.
  auto gone = set_driven_by(dir / "missing", "me");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  // write_info creates no directories either.
  InfoJson info;
  info.id = "i";
  EXPECT_FALSE(write_info(dir / "missing", info));
}

TEST(Info, ReadAndWriteRoundTrip) {
  TempDir dir;
  InfoJson info;
  info.id = "i";
  info.started = "2024";
  // Built from text, so the pid must come out in quotes; a numeric pid is written without them.
  info.pid = PidValue("77");
  info.session_id = "x";
  info.state = "up";
  // The largest 64-bit value shows that the number does not pass through a double, which would
  // round it.
  info.last_active_ms = UINT64_MAX;
  info.psyche_host_error = PsycheHostError{"r", "t", 2};
  // Unlike a cleared input_backpressure, a false controllable is written out.
  info.controllable = false;
  ASSERT_TRUE(write_info(dir.path(), info));
  EXPECT_EQ(read_text(dir / "info.json"),
            R"({"id":"i","started":"2024","pid":"77","session_id":"x","state":"up",)"
            R"("last_active_ms":18446744073709551615,)"
            R"("psyche_host_error":{"reason":"r","ts":"t","attempts":2},"controllable":false})");
  EXPECT_EQ(read_info(dir.path()), info);
  // A text that is not UTF-8 cannot be written.
  info.cwd = "\xFF";
  auto bad = write_info(dir.path(), info);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
}

// Counts updates through last_active_ms: a lost update shows as a smaller total.
IoResult<void> bump(const std::filesystem::path& dir) {
  // The sum starts from the record handed to the callback, not from an earlier read, which another
  // writer could have made stale. value_or(0) lets the first bump work on a record without the
  // member.
  return update_info(dir, [](InfoJson& i) { i.last_active_ms = i.last_active_ms.value_or(0) + 1; });
}

constexpr int kBumps = 150;

TEST(Info, ThreadsNeverLoseEachOthersUpdates) {
  TempDir dir;
  write_text(dir / "info.json", kBase + "}");
  auto worker = [&](int which) {
    // A failed ASSERT returns from this lambda only. The thread then ends early, and the checks
    // after the joins still run.
    for (int i = 0; i < kBumps; ++i)
      ASSERT_TRUE(bump(dir.path()));
    // The two workers set different members, so a rewrite from a stale copy would drop the other's
    // member.
    ASSERT_TRUE(which == 0 ? set_viewer_count(dir.path(), 5) : set_driven_by(dir.path(), "t"));
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  auto info = read_info(dir.path());
  ASSERT_TRUE(info);
  // Two workers with 150 bumps each must give exactly 300.
  EXPECT_EQ(info->last_active_ms, 2u * kBumps);
  EXPECT_EQ(info->viewer_count, 5u);
  EXPECT_EQ(info->driven_by, "t");
}

TEST(Info, ProcessesNeverLoseEachOthersUpdates) {
  TempDir dir;
  write_text(dir / "info.json", kBase + "}");
  std::vector<pid_t> children;
  for (int which = 0; which < 2; ++which) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A gtest failure in the child would be recorded only in the child's memory, so the result
      // is gathered in ok and passed on as the exit code. After the first failure the && skips the
      // remaining updates.
      bool ok = true;
      for (int i = 0; i < kBumps; ++i)
        ok = ok && bump(dir.path()).has_value();
      // The child must leave through _exit, which runs no destructors: returning would destroy its
      // copy of dir and carry on with the parent's tests.
      ok = ok && (which == 0 ? set_viewer_count(dir.path(), 5) : set_driven_by(dir.path(), "p"))
                     .has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the record is read, or the total could still be growing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto info = read_info(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->last_active_ms, 2u * kBumps);
  EXPECT_EQ(info->viewer_count, 5u);
  EXPECT_EQ(info->driven_by, "p");
}

}  // namespace
}  // namespace kiv::store
