/*
 * Takes the baseline figures straight from a pty, with no broker between: output speed, fan-out
 * through a simple relay, and keystroke echo. All three start their child through Plain, which
 * returns only once the child has reported ready, so shell start-up and terminal set-up stay out
 * of the times. The output and relay runs then start the clock and send the go line. The end of
 * output is known by byte count, because the child stays alive afterwards.
 */
#include "road/plain_pty.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include <unistd.h>

#include <atomic>

#include "kiv-term/pty.h"
#include "platform/localsocket.h"
#include "road/children.h"
#include "road/fanout.h"
#include "road/text_file.h"

namespace kiv::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one child on a pty for the length of a run. The destructor kills it before waiting, since
// these children idle on their input and would not end by themselves.
struct Plain {
  std::shared_ptr<term::PtySession> session;
  std::unique_ptr<ByteReader> reader;

  // Starts the child and reads up to its ready byte.
  explicit Plain(const std::vector<std::string>& args) {
    auto s = term::PtySession::spawn(kShell, args, term::TermSize::new_(24, 80), std::nullopt, {});
    if (!s) throw std::runtime_error("pty spawn: " + s.error().to_string());
    session = *s;
    auto r = session->take_reader();
    if (!r) throw std::runtime_error("pty reader: " + r.error().to_string());
    reader = std::move(*r);
    std::array<uint8_t, 64> buf;
    for (bool ready = false; !ready;) {
      auto n = reader->read(buf);
      if (!n || *n == 0) throw std::runtime_error("child ended before it was ready");
      // Looks through the whole read, as the ready byte may not come alone. Anything read with it
      // is dropped, which loses no output because the child writes nothing more until it gets
      // input.
      for (size_t i = 0; i < *n; ++i)
        ready = ready || buf[i] == static_cast<uint8_t>(kReady);
    }
  }
  ~Plain() {
    session->kill();
    (void)session->wait();
  }

  void write(std::string_view bytes) {
    if (!session->write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
      throw std::runtime_error("pty write failed");
  }
};

}  // namespace

Throughput plain_output(const std::string& file, const std::string& expected) {
  Plain plain(output_child_args(file));
  TextCheck check(expected);
  std::array<uint8_t, 8192> buf;
  const auto start = Clock::now();
  plain.write(kGo);
  while (!check.complete()) {
    auto n = plain.reader->read(buf);
    if (!n || *n == 0) break;
    // A wrong byte ends the run early; the result then carries the rate of the bytes accepted so
    // far and is marked unverified.
    if (!check.take(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(check.offset()) / secs / 1e6, check.complete()};
}

FanoutRun relay_fanout(const std::string& tool, const Source& source, size_t readers) {
  Plain plain(source.child_args(tool));
  static std::atomic<int> counter{0};
  const std::string name =
      "kiv-bench-relay-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
  // Bound before the readers are started, so the socket exists when they connect.
  auto listener = platform::LocalListener::bind(name);  // its socket file goes with it
  if (!listener) throw std::runtime_error("relay bind: " + listener.error().message);
  ReaderGroup group(tool, readers, [&](size_t) {
    std::vector<std::string> args = {"raw", name};
    for (std::string& a : source.check_args())
      args.push_back(std::move(a));
    return args;
  });
  std::vector<platform::LocalStream> socks;
  // Connections may arrive in any order: every socket gets the same bytes, so none needs matching
  // to its process.
  for (size_t i = 0; i < readers; ++i) {
    auto s = listener->accept();
    if (!s) throw std::runtime_error("relay accept: " + s.error().message);
    socks.push_back(std::move(*s));
  }
  group.await_ready();

  std::array<uint8_t, 8192> buf;
  const auto start = Clock::now();
  plain.write(kGo);
  for (uint64_t relayed = 0; relayed < source.size();) {
    auto n = plain.reader->read(buf);
    if (!n || *n == 0) throw std::runtime_error("relay: the child's output ended early");
    const std::span<const uint8_t> chunk(buf.data(), *n);
    // Writes to one reader after another, so a slow reader holds back the others and, once the pty
    // fills up, the child as well.
    for (platform::LocalStream& s : socks) {
      if (!write_all(s, chunk)) throw std::runtime_error("relay: a reader went away");
    }
    relayed += *n;
  }
  FanoutRun run;
  run.verified = true;
  group.collect(run);
  // Taken after collect, so the time runs until the last reader has reported its result, not just
  // until the last relay write.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  run.mb_per_s = static_cast<double>(source.size()) / secs / 1e6;
  return run;
}

std::vector<double> plain_echo(size_t warmup, size_t rounds) {
  Plain plain(echo_child_args());
  std::array<uint8_t, 256> buf;
  std::vector<double> samples;
  samples.reserve(rounds);
  // The first `warmup` rounds run in full but leave no sample.
  for (size_t i = 0; i < warmup + rounds; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    plain.write(std::string_view(&key, 1));
    // The next key goes out only after this one has come back, so a single keystroke is under way
    // at a time. Successive keys differ ('a', 'b', up to 'z', then 'a' again), so the previous
    // echo cannot be taken for this one.
    for (bool seen = false; !seen;) {
      auto n = plain.reader->read(buf);
      if (!n || *n == 0) throw std::runtime_error("echo child ended");
      for (size_t j = 0; j < *n; ++j)
        seen = seen || buf[j] == static_cast<uint8_t>(key);
    }
    if (i >= warmup)
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return samples;
}

}  // namespace kiv::bench
