// Which record each message kind carries, in both directions, and from that the kind and name of
// every record.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "base/record.h"
#include "kiv-daemon/ipc/msg/kinds.h"
#include "kiv-daemon/ipc/msg/network.h"
#include "kiv-daemon/ipc/msg/requests.h"
#include "kiv-daemon/ipc/msg/session.h"

namespace kiv::daemon {

// The payload of the five requests that carry none: whatever an envelope holds there is ignored.
struct NoPayload {};

template <RequestKind K>
struct RequestRecord {
  using type = NoPayload;
};
#define KIV_REQUEST_RECORD(K, R)         \
  template <>                            \
  struct RequestRecord<RequestKind::K> { \
    using type = R;                      \
  }
KIV_REQUEST_RECORD(Spawn, SpawnReq);
KIV_REQUEST_RECORD(Subscribe, SubscribeReq);
KIV_REQUEST_RECORD(Unsubscribe, UnsubscribeReq);
KIV_REQUEST_RECORD(Input, InputReq);
KIV_REQUEST_RECORD(Resize, ResizeReq);
KIV_REQUEST_RECORD(Kill, KillReq);
KIV_REQUEST_RECORD(NetDial, NetDialReq);
KIV_REQUEST_RECORD(PairJoin, PairJoinReq);
KIV_REQUEST_RECORD(NetStreamOpen, NetStreamOpenReq);
KIV_REQUEST_RECORD(NetStreamSend, NetStreamSendReq);
KIV_REQUEST_RECORD(EndpointInput, EndpointInputReq);
KIV_REQUEST_RECORD(NetStreamSubscribe, NetStreamSubscribeReq);
KIV_REQUEST_RECORD(NetPresenceSubscribe, NetPresenceSubscribeReq);
#undef KIV_REQUEST_RECORD
template <RequestKind K>
using request_record_t = typename RequestRecord<K>::type;

template <EventKind K>
struct EventRecord;
#define KIV_EVENT_RECORD(K, R)       \
  template <>                        \
  struct EventRecord<EventKind::K> { \
    using type = R;                  \
  }
KIV_EVENT_RECORD(Output, OutputEvent);
KIV_EVENT_RECORD(Spawned, Spawned);
KIV_EVENT_RECORD(Exit, ExitEvent);
KIV_EVENT_RECORD(Subscribed, SubscribedReply);
KIV_EVENT_RECORD(Size, SizeEvent);
KIV_EVENT_RECORD(Displaced, DisplacedEvent);
KIV_EVENT_RECORD(ViewerEvicted, ViewerEvictedEvent);
KIV_EVENT_RECORD(Applied, AppliedEvent);
KIV_EVENT_RECORD(NetStatusReply, NetStatusReply);
KIV_EVENT_RECORD(NetDialed, NetDialed);
KIV_EVENT_RECORD(NetStreamOpened, NetStreamOpened);
KIV_EVENT_RECORD(NetSent, NetSent);
KIV_EVENT_RECORD(NetStreamsReply, NetStreamsReply);
KIV_EVENT_RECORD(SessionsReply, SessionsReply);
KIV_EVENT_RECORD(PairJoined, PairJoinReply);
KIV_EVENT_RECORD(NetStreamData, NetStreamData);
KIV_EVENT_RECORD(NetStreamEof, NetStreamEof);
KIV_EVENT_RECORD(NetPresenceEvent, NetPresenceEvent);
KIV_EVENT_RECORD(Error, ErrorEvent);
KIV_EVENT_RECORD(EndpointInjected, EndpointInjected);
KIV_EVENT_RECORD(BrainRestarted, BrainRestarted);
#undef KIV_EVENT_RECORD
template <EventKind K>
using event_record_t = typename EventRecord<K>::type;

namespace detail {
template <class R, size_t... I>
constexpr std::string_view request_kind_of(std::index_sequence<I...>) {
  std::string_view out;
  (void)((std::is_same_v<R, request_record_t<static_cast<RequestKind>(I)>> &&
          (out = kRequestKinds[I], true)) ||
         ...);
  return out;
}
template <class R, size_t... I>
constexpr std::string_view event_kind_of(std::index_sequence<I...>) {
  std::string_view out;
  (void)((std::is_same_v<R, event_record_t<static_cast<EventKind>(I)>> &&
          (out = kEventKinds[I], true)) ||
         ...);
  return out;
}
}  // namespace detail

// The kind under which a record travels ("spawn" for SpawnReq, "pair-joined" for PairJoinReply);
// empty for the list entries, which travel only inside a reply.
template <class R>
inline constexpr std::string_view kind_of = [] {
  std::string_view k = detail::request_kind_of<R>(std::make_index_sequence<kRequestKinds.size()>{});
  return k.empty() ? detail::event_kind_of<R>(std::make_index_sequence<kEventKinds.size()>{}) : k;
}();

// The record's name, as decode errors and the fatal encode line spell it.
template <class R>
constexpr std::string_view record_name() {
  if constexpr (rec::DescribedRecord<R>) {
    return rec::RecordDesc<R>::name;
  } else {
    return rec::Codec<R>::name;
  }
}

}  // namespace kiv::daemon
