// Binds a broker on the local-socket name given as the only argument, with the data directory
// from the environment, prints "ready <name>" once it listens, and serves until killed. Lets tests
// and users run a broker in a process of its own.
//
// With KIV_NET_BIND set (an address such as "127.0.0.1:0" or "0.0.0.0:7311") the broker has a
// peer network host bound there; KIV_NET_OP_BOUND_MS sets its time bound (10000 ms by default) and
// KIV_NET_MEMBERSHIP=off, for development only, keeps dialed peers without a seed proof.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "base/diag.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/network/host_setup.h"
#include "kiv-store/perch.h"

int main(int argc, char** argv) {
  using namespace kiv::daemon;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <local-socket name>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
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
  auto broker = Broker::bind_with_host(argv[1], effects_log_path(), std::move(host));
  if (!broker) {
    kiv::diag_line("bind failed: " + broker.error().message);
    return 1;
  }
  std::printf("ready %s\n", argv[1]);
  std::fflush(stdout);
  auto err = Broker::serve(*broker);
  kiv::diag_line("accept failed: " + err.message);
  return 1;
}
