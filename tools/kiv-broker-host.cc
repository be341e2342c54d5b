// Binds a broker (no network host) on the local-socket name given as the only argument, with the
// data directory from the environment, prints "ready <name>" once it listens, and serves until
// killed. Lets tests drive a broker in a process of its own.
#include <csignal>
#include <cstdio>
#include <string>

#include "base/diag.h"
#include "kiv-daemon/broker/broker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <local-socket name>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto broker = kiv::daemon::Broker::bind(argv[1]);
  if (!broker) {
    kiv::diag_line("bind failed: " + broker.error().message);
    return 1;
  }
  std::printf("ready %s\n", argv[1]);
  std::fflush(stdout);
  auto err = kiv::daemon::Broker::serve(*broker);
  kiv::diag_line("accept failed: " + err.message);
  return 1;
}
