// Shared pieces of the network host's tests: a brain connection over a real local socket whose
// frames the test reads, and short texts for the network events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strcat.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/net_events.h"
#include "kiv-daemon/ipc/transport.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"

namespace kiv::daemon {

// For host state that nothing signals (tables filled by the host's own tasks): at most 20 s.
using kiv::testing::eventually;

using kiv::testing::unique_socket_name;

// The broker's side of a brain connection (a ConnWriter) and the brain's side (`peer`).
struct BrainPipe {
  ConnRef writer;
  platform::LocalStream peer;

  static BrainPipe make() {
    auto link = kiv::testing::local_link("brainpipe");
    auto [recv, send] = std::move(*link.accepted).split();
    return BrainPipe{std::make_shared<ConnWriter>(std::move(send)), std::move(*link.connected)};
  }

  // Every frame written so far, as short texts: once the network events queued so far are
  // written, a marker frame is written after them and the frames are read up to it.
  std::vector<std::string> drain() {
    NetEventQueue::of(writer)->flush();
    (void)writer->write_envelope(envelope_of(ErrorEvent{"marker"}));
    std::vector<std::string> out;
    for (;;) {
      auto env = read_frame(peer);
      EXPECT_TRUE(env);
      if (!env) return out;
      if (env->kind == "error" && env->payload.value("message", "") == "marker") return out;
      out.push_back(describe(*env));
    }
  }

  // "data:<stream>:<seq>:<bytes>", "eof:<stream>:<next_seq>",
  // "presence:<seq>:<kind>:<conn_id>", else the kind and payload.
  static std::string describe(const Envelope& env) {
    const json::Json& p = env.payload;
    if (env.kind == "net-stream-data") {
      auto bytes = decode_b64(p.at("data_b64").get<std::string>()).value();
      return str_cat("data:", p.at("stream_id").get<uint64_t>(), ":", p.at("seq").get<uint64_t>(),
                     ":", std::string(bytes.begin(), bytes.end()));
    }
    if (env.kind == "net-stream-eof")
      return str_cat("eof:", p.at("stream_id").get<uint64_t>(), ":",
                     p.at("next_seq").get<uint64_t>());
    if (env.kind == "net-presence-event")
      return str_cat("presence:", p.at("seq").get<uint64_t>(), ":", p.at("kind").get<std::string>(),
                     ":", p.at("conn_id").get<uint64_t>());
    return env.kind + ":" + json::dump(p);
  }
};

inline std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace kiv::daemon
