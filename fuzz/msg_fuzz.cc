// Arbitrary bytes as a connection's incoming stream: each frame's kind is matched as the broker
// (requests) and the brain (events) match it, and its payload decoded by that kind's record; then
// by every other record too, so each decoder sees every payload. Whatever decodes must encode and
// decode again to the same record, accepted base64 must be canonical, and the direct output-frame
// reader must agree with the generic one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/memstream.h"
#include "kiv-daemon/codec.h"
#include "kiv-daemon/msg.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (size >= 4) check_output_body(std::string_view(input).substr(4));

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
  }
  return 0;
}
