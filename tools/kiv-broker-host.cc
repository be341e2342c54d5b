// Binds a broker on the local-socket name given as the only argument, with the data directory
// from the environment, prints "ready <name>" once it listens, and serves until SIGTERM, SIGINT or
// SIGHUP, when it removes its socket file and exits. Lets tests, benchmarks and users run a broker
// in a process of its own.
//
// With KIV_NET_BIND set (an address such as "127.0.0.1:0" or "0.0.0.0:7311") the broker has a
// peer network host bound there; KIV_NET_OP_BOUND_MS sets its time bound (10000 ms by default) and
// KIV_NET_MEMBERSHIP=off, for development only, keeps dialed peers without a seed proof.
//
// For tests only: KIV_TEST_OUTPUT_CHUNK_DELAY_MS (a decimal number of milliseconds) makes each
// session's output reader hand on every chunk that late, as a reader starved of the processor
// would.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/diag.h"
#include "base/text.h"
#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/network/host_setup.h"
#include "kiv-store/perch.h"

int main(int argc, char** argv) {
  using namespace kiv::daemon;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <local-socket name>\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and only the wait below
  // takes these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto settings = host_settings_from_env(kiv::store::process_env);
  if (!settings) {
    kiv::diag_line(kiv::net::EndpointError::bind(settings.error()).to_string());
    return 1;
  }
  std::shared_ptr<NetHost> host;
  if (*settings) {
    auto started = start_host(**settings);
    if (!started) {
      kiv::diag_line(started.error());
      return 1;
    }
    host = std::move(*started);
  }
  BrokerOptions options;
  if (const char* delay = std::getenv("KIV_TEST_OUTPUT_CHUNK_DELAY_MS")) {
    if (auto ms = kiv::parse_u64(delay))
      options.output_chunk_delay = std::chrono::milliseconds(*ms);
  }
  auto bound =
      Broker::bind_with(argv[1], effects_log_path(), std::move(host), 4096, std::move(options));
  if (!bound) {
    kiv::diag_line("bind failed: " + bound.error().message);
    return 1;
  }
  auto broker = *bound;
  const std::string socket_file = broker->listener.path();
  kiv::spawn_detached("serve", [broker, socket_file] {
    auto err = Broker::serve(broker);
    kiv::diag_line("accept failed: " + err.message);
    std::error_code ec;
    std::filesystem::remove(socket_file, ec);
    std::_Exit(1);
  });
  // Only once the serving thread exists, so whoever waits for the line sees every thread of an
  // idle host.
  std::printf("ready %s\n", argv[1]);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // The sessions' children see their terminals close when the process ends.
  std::error_code ec;
  std::filesystem::remove(socket_file, ec);
  std::_Exit(0);
}
