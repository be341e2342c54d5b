// The brain-only update under load: the child writes numbered lines while the brain is replaced,
// and the successor must see every output number from the snapshot's on exactly once, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/thread.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/brain/release.h"
#include "kiv-daemon/broker/broker.h"
#include "testing/local_socket.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using kiv::testing::TempDir;
using kiv::testing::unique_socket_name;

struct Collected {
  std::string text;
  std::vector<uint64_t> seqs;
};

// Reads output until `marker` shows up, keeping every accepted chunk and its number.
void collect_until(Brain& brain, std::string_view marker, Collected& into) {
  while (into.text.find(marker) == std::string::npos) {
    auto event = brain.next_event();
    ASSERT_TRUE(event) << event.error().message;
    if (auto* out = std::get_if<OutputBytes>(&*event)) {
      into.text.append(out->bytes.begin(), out->bytes.end());
      into.seqs.push_back(out->seq);
    }
    // The child stays alive after its last line: an exit event may overtake queued output.
    ASSERT_FALSE(std::holds_alternative<ExitEvent>(*event)) << "child ended early";
  }
}

TEST(BrainSwap, SuccessorSeesEveryChunkOnceWhileTheChildWrites) {
  TempDir home;
  const std::string name = unique_socket_name("swap");
  auto broker = Broker::bind_with(name, home.path() / "daemon-effects.log", nullptr, 4096);
  ASSERT_TRUE(broker) << broker.error().message;
  spawn_detached("test-serve", [b = *broker] { (void)Broker::serve(b); });

  auto brain = Brain::connect(name, 1);
  ASSERT_TRUE(brain);
  // Output processing off, so the lines arrive exactly as written (no CR before each LF).
  SpawnReq spec{"/bin/sh",
                {"-c",
                 "stty -opost; i=0; while [ $i -lt 1500 ]; do echo line$i; i=$((i+1)); "
                 "sleep 0.001; done; echo DONE; exec sleep 60"},
                24,
                80,
                "",
                {},
                {},
                {}};
  auto session = brain->spawn(spec);
  ASSERT_TRUE(session) << session.error().message;
  const auto pid = (*broker)->session_pid(*session);
  // Output that overtook the "spawned" answer was read, counted and set aside by spawn itself.
  const uint64_t first = brain->next_output_seq();

  Collected before;
  collect_until(*brain, "line300\n", before);
  const uint64_t handed_over = brain->next_output_seq();
  auto successor =
      brain_only_update(plan_release(ReleaseBaseline::current(), 1, 1), std::move(*brain),
                        [&](const Snapshot& s) { return Brain::resume(name, s, 2); });
  ASSERT_TRUE(successor) << successor.error().debug_text();
  Collected after;
  collect_until(*successor, "DONE", after);

  EXPECT_EQ((*broker)->session_pid(*session), pid);
  // Numbers: the predecessor's run, then the successor's, one run without a gap or a repeat.
  std::vector<uint64_t> all = before.seqs;
  all.insert(all.end(), after.seqs.begin(), after.seqs.end());
  ASSERT_FALSE(after.seqs.empty());
  EXPECT_EQ(after.seqs.front(), handed_over);
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], first + i) << "at chunk " << i;
  // Bytes: every line the child wrote, exactly once, in order (the chunks spawn set aside hold
  // the first lines, if any).
  std::string expected;
  for (int i = 0; i < 1500; ++i)
    expected += "line" + std::to_string(i) + "\n";
  expected += "DONE\n";
  std::string got = before.text + after.text;
  if (!got.empty() && got.back() != '\n') expected.pop_back();  // DONE's line feed still to come
  ASSERT_LE(got.size(), expected.size());
  if (first == 0) {
    EXPECT_TRUE(got == expected) << "the lines differ";
  }
  EXPECT_TRUE(expected.substr(expected.size() - got.size()) == got) << "the lines differ";
  ASSERT_TRUE(successor->kill());
}

TEST(BrainSwap, ColdStartedBrainReportsARealGap) {
  TempDir home;
  const std::string name = unique_socket_name("swap");
  // A history of 4 chunks, so an old position is gone by the time the brain asks for it.
  auto broker = Broker::bind_with(name, home.path() / "daemon-effects.log", nullptr, 4);
  ASSERT_TRUE(broker);
  spawn_detached("test-serve", [b = *broker] { (void)Broker::serve(b); });
  auto spawner = Brain::connect(name, 1);
  ASSERT_TRUE(spawner);
  // The child writes until it is killed: however its lines fall into chunks, chunk 4 comes, and
  // with it chunk 0 leaves the history.
  auto session =
      spawner->spawn(SpawnReq{"/bin/sh",
                              {"-c", "i=0; while :; do echo c$i; i=$((i+1)); sleep 0.01; done"},
                              24,
                              80,
                              "",
                              {},
                              {},
                              {}});
  ASSERT_TRUE(session);
  while (spawner->next_output_seq() <= 4) {
    auto event = spawner->next_event();
    ASSERT_TRUE(event) << event.error().message;
    ASSERT_FALSE(std::holds_alternative<ExitEvent>(*event)) << "child ended early";
  }

  auto late = Brain::connect(name, 1);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->subscribe(*session, 0, net::AttachIntent::Viewer, std::nullopt));
  for (;;) {
    auto event = late->next_event();
    if (event) {
      auto* out = std::get_if<OutputBytes>(&*event);
      ASSERT_TRUE(out == nullptr || out->seq == 0) << "replay began past a gap without an error";
      continue;
    }
    {
      EXPECT_EQ(event.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(event.error().message.rfind("output gap: got seq ", 0), 0u)
          << event.error().message;
      EXPECT_NE(event.error().message.find(" want 0"), std::string::npos);
      break;
    }
  }
  ASSERT_TRUE(spawner->kill());
}

}  // namespace
}  // namespace kiv::daemon
