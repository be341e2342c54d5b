// Arbitrary bytes as a connection's incoming stream: each frame's kind is matched as the broker
// (requests) and the brain (events) match it, and its payload decoded by that kind's record; then
// by every other record too, so each decoder sees every payload. Whatever decodes must encode and
// decode again to the same record, accepted base64 must be canonical, and the direct output-frame
// reader must agree with the generic one. Each frame then goes through the broker's own dispatch,
// on a broker without a network host whose replies are read and dropped; only a spawn that would
// start a program is left out.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/memstream.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/connection.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "platform/localsocket.h"

namespace {

using namespace kiv::daemon;
using kiv::json::Json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Accepted base64 is canonical: encoding the bytes gives the same text back.
void check_b64(const std::string& text) {
  auto bytes = decode_b64(text);
  if (bytes) check(encode_b64(*bytes) == text);
}

template <class R>
void decode_as(const Json& payload) {
  if constexpr (kiv::rec::Decodable<R>) {
    auto r = kiv::rec::decode<R>(payload);
    if (!r) return;
    auto again = kiv::rec::decode<R>(kiv::rec::encode(*r));
    check(again && *again == *r);
    if constexpr (requires { r->data_b64; }) check_b64(r->data_b64);
  }
}

template <size_t... I>
void decode_request(RequestKind k, const Json& payload, std::index_sequence<I...>) {
  ((k == static_cast<RequestKind>(I)
        ? decode_as<request_record_t<static_cast<RequestKind>(I)>>(payload)
        : void()),
   ...);
}

template <size_t... I>
void decode_event(EventKind k, const Json& payload, std::index_sequence<I...>) {
  ((k == static_cast<EventKind>(I) ? decode_as<event_record_t<static_cast<EventKind>(I)>>(payload)
                                   : void()),
   ...);
}

template <size_t... I>
void every_request_record(const Json& payload, std::index_sequence<I...>) {
  (decode_as<request_record_t<static_cast<RequestKind>(I)>>(payload), ...);
}

template <size_t... I>
void every_event_record(const Json& payload, std::index_sequence<I...>) {
  (decode_as<event_record_t<static_cast<EventKind>(I)>>(payload), ...);
}

// The direct reader of an output frame body against the generic path.
void check_output_body(std::string_view body) {
  auto fast = read_output_body(body);
  if (!fast) return;
  auto env = kiv::rec::decode_text<Envelope>(body);
  check(env && env->kind == "output");
  auto ev = kiv::rec::decode<OutputEvent>(env->payload);
  check(ev && ev->session_id == fast->session_id && ev->seq == fast->seq);
  auto bytes = decode_b64(ev->data_b64);
  check(bytes && *bytes == fast->data);
}

// The direct reader of a "net-stream-send" body against the generic path.
void check_stream_send_body(std::string_view body) {
  auto fast = read_stream_send_body(body);
  if (!fast) return;
  auto env = kiv::rec::decode_text<Envelope>(body);
  check(env && env->kind == "net-stream-send");
  auto req = kiv::rec::decode<NetStreamSendReq>(env->payload);
  check(req && req->stream_id == fast->stream_id && req->op_id == fast->op_id &&
        req->finish == fast->finish);
  auto bytes = decode_b64(req->data_b64);
  check(bytes && *bytes == fast->data);
}

// A broker without a network host, its data directory a fresh temporary one, and one connection
// to it: the broker's end writes the replies, a thread reads them at the other end and drops them.
struct Served {
  std::shared_ptr<Broker> broker;
  kiv::platform::LocalRecvHalf recv;
  ConnRef conn;
};

Served& served() {
  static Served* s = [] {
    char dir[] = "/tmp/kiv-msg-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    setenv("KIV_HOME", dir, 1);
    const std::string name = "kiv-msg-fuzz-" + std::to_string(getpid()) + ".sock";
    auto broker =
        Broker::bind_with(name, std::filesystem::path(dir) / "daemon-effects.log", nullptr, 64);
    check(broker.has_value());
    auto client = kiv::platform::LocalStream::connect(name);
    check(client.has_value());
    auto accepted = (*broker)->listener.accept();
    check(accepted.has_value());
    auto [recv, send] = std::move(*accepted).split();
    std::thread([c = std::move(*client)]() mutable {
      std::array<uint8_t, 1 << 16> buf;
      for (;;) {
        auto n = c.read(buf);
        if (!n || *n == 0) return;
      }
    }).detach();
    auto conn = std::make_shared<ConnWriter>(std::move(send));
    return new Served{std::move(*broker), std::move(recv), std::move(conn)};
  }();
  return *s;
}

// Whether the broker's dispatch may take this request here: a spawn that decodes would start a
// program.
bool dispatchable(const Envelope& env) {
  return match_request_kind(env.kind) != RequestKind::Spawn ||
         !kiv::rec::decode<SpawnReq>(env.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (size >= 4) {
    check_output_body(std::string_view(input).substr(4));
    check_stream_send_body(std::string_view(input).substr(4));
  }

  Served& target = served();
  Subscriptions subs;
  kiv::MemReader reader(input);
  for (int i = 0; i < 64; ++i) {
    auto env = read_frame(reader);
    if (!env) break;
    if (auto k = match_request_kind(env->kind)) {
      decode_request(*k, env->payload, std::make_index_sequence<kRequestKinds.size()>{});
    } else {
      (void)unknown_command_kind(env->kind);
    }
    if (auto k = match_event_kind(env->kind))
      decode_event(*k, env->payload, std::make_index_sequence<kDecodedEventKinds>{});
    // Every decoder on this payload, whatever the kind said.
    every_request_record(env->payload, std::make_index_sequence<kRequestKinds.size()>{});
    every_event_record(env->payload, std::make_index_sequence<kEventKinds.size()>{});
    decode_as<SessionInfo>(env->payload);
    decode_as<NetStreamInfo>(env->payload);
    if (dispatchable(*env)) dispatch_request(*target.broker, *env, target.conn, subs);
  }
  // Nothing this broker runs can be subscribed to: it has no session and no network host.
  check(subs.sessions.empty() && subs.streams.empty() && !subs.presence);
  return 0;
}
