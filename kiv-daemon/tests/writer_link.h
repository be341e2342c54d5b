// Test support of the output path: a brain connection over a real local socket with the broker's
// writer on its accepted end, as the output log hands frames to it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kiv-daemon/ipc/conn_writer.h"
#include "platform/localsocket.h"
#include "testing/local_socket.h"

namespace kiv::daemon {

// A connected pair: the broker's writer side and the brain's stream.
struct Link {
  ConnRef conn;
  std::optional<platform::LocalRecvHalf> server_recv;
  std::optional<platform::LocalStream> brain;

  // Closes the broker's side completely, so the brain reads to the end of the stream.
  void close_server() {
    conn.reset();
    server_recv.reset();
  }
};

// A writer that never waits for the socket to take more (a send timeout of zero).
inline Link make_link(std::string_view what) {
  auto local = kiv::testing::local_link(what);
  auto [recv, send] = std::move(*local.accepted).split();
  Link link;
  link.conn = std::make_shared<ConnWriter>(std::move(send), std::chrono::milliseconds(0));
  link.server_recv.emplace(std::move(recv));
  link.brain = std::move(local.connected);
  return link;
}

}  // namespace kiv::daemon
