// A brain that floods input into a child that stopped reading: the broker drops what its bounded
// queue cannot take, says so in the status record, keeps its memory, and goes on answering that
// brain and serving every other session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/thread.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-store/info.h"
#include "kiv-store/perch.h"
#include "testing/local_socket.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The next event of kind E within a minute; others are skipped.
template <class E>
std::optional<E> next_of(Brain& brain) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto ev = brain.next_event_deadline(deadline);
    if (!ev) {
      ADD_FAILURE() << ev.error().message;
      return std::nullopt;
    }
    if (auto* e = std::get_if<E>(&*ev)) return *e;
  }
}

// Reads output until it holds `text`.
bool output_holds(Brain& brain, std::string_view text) {
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    auto out = next_of<OutputBytes>(brain);
    if (!out) return false;
    seen.append(out->bytes.begin(), out->bytes.end());
  }
  return true;
}

// Spawns `script` under sh and waits for the "R" it writes once its terminal is set up.
std::optional<uint64_t> spawn_ready(Brain& brain, const std::string& script,
                                    const std::string& endpoint = "") {
  auto sid = brain.spawn(SpawnReq{"sh", {"-c", script}, 24, 80, endpoint, {}, {}, {}});
  if (!sid) {
    ADD_FAILURE() << sid.error().message;
    return std::nullopt;
  }
  // Brain::spawn passes over output that came before its answer.
  if (brain.next_output_seq() == 0 && !output_holds(brain, "R")) return std::nullopt;
  return *sid;
}

size_t own_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key; in.ignore(1 << 16, '\n')) {
    size_t kib = 0;
    if (key == "VmRSS:" && in >> kib) return kib;
  }
  return 0;
}

TEST(InputFlood, IntoAStalledChildShowsBackPressureKeepsMemoryAndBlocksNoHandler) {
  testing::TempHome home;
  testing::ScopedEnv depth("KIV_INPUT_QUEUE_DEPTH", "8");
  const std::string name = testing::unique_socket_name("flood");
  auto broker = Broker::bind_with(name, home.home() / "daemon-effects.log", nullptr, 4096);
  ASSERT_TRUE(broker) << broker.error().message;
  spawn_detached("test-serve", [b = *broker] { (void)Broker::serve(b); });
  auto dir = store::instance_dir("flooded");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  ASSERT_TRUE(store::write_info(*dir, store::InfoJson{}));

  auto brain = Brain::connect_threaded(name, 0);
  ASSERT_TRUE(brain);
  // Raw mode: the terminal keeps what the child does not read, then takes no more, so the
  // session's input writer blocks in its write.
  auto stalled = spawn_ready(*brain, "stty raw -echo && printf R && exec sleep 1000000", "flooded");
  ASSERT_TRUE(stalled);

  const size_t rss_before = own_rss_kib();
  const std::string chunk(64 << 10, 'k');
  // 64 MiB where memory is measured; 8 MiB under a sanitizer, still far beyond what is held.
  const int inputs = testing::kMemoryIsMeasurable ? 1024 : 128;
  for (int i = 0; i < inputs; ++i)
    ASSERT_TRUE(brain->input(bytes_of(chunk)));
  // Requests are handled in order: once this answer came, every input above was handled.
  ASSERT_TRUE(brain->send("sessions", Json::object()));
  ASSERT_TRUE(next_of<SessionsReply>(*brain)) << "the handler did not answer after the flood";
  EXPECT_EQ(store::read_info(*dir).value_or(store::InfoJson{}).input_backpressure, true);
  // The queue holds 8 chunks and the terminal its small buffer; the rest was dropped.
  if (testing::kMemoryIsMeasurable) {
    EXPECT_LT(own_rss_kib(), rss_before + 16 * 1024) << rss_before << " KiB before";
  }

  // Every other session is served as before.
  auto other = Brain::connect_threaded(name, 0);
  ASSERT_TRUE(other);
  ASSERT_TRUE(spawn_ready(*other, "stty raw -echo && printf R && exec cat"));
  ASSERT_TRUE(other->input(bytes_of("ping")));
  EXPECT_TRUE(output_holds(*other, "ping"));

  // Killing the stalled child frees its blocked writer.
  ASSERT_TRUE(brain->kill());
  ASSERT_TRUE(other->kill());
  EXPECT_TRUE(next_of<ExitEvent>(*brain));
  EXPECT_TRUE(next_of<ExitEvent>(*other));
}

}  // namespace
}  // namespace kiv::daemon
