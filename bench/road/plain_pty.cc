#include "road/plain_pty.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include "kiv-term/pty.h"
#include "road/children.h"
#include "road/text_file.h"

namespace kiv::bench {

namespace {

using Clock = std::chrono::steady_clock;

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
    if (!check.take(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(check.offset()) / secs / 1e6, check.complete()};
}

std::vector<double> plain_echo(size_t warmup, size_t rounds) {
  Plain plain(echo_child_args());
  std::array<uint8_t, 256> buf;
  std::vector<double> samples;
  samples.reserve(rounds);
  for (size_t i = 0; i < warmup + rounds; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    plain.write(std::string_view(&key, 1));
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
