/*
 * Writes and reads the reply to a subscribe request as one flat object, in which `role` decides
 * whether a `by` text belongs to it. Decoding first walks all members, then interprets the role,
 * and last the text, so the members may come in any order.
 */
#include "kiv-daemon/ipc/msg/session.h"

namespace kiv::rec {

using daemon::SubscribedReply;
using daemon::SubscribeOutcome;

Json Codec<SubscribedReply>::encode(const SubscribedReply& r) {
  Json obj = Json::object();
  auto& o = json::members_of(obj.get_ref<Json::object_t&>());
  o.emplace_back("session_id", Json(r.session_id));
  o.emplace_back("role", Json(std::string(enum_text(r.outcome.kind))));
  if (r.outcome.kind == SubscribeOutcome::Kind::BusyControlled)
    o.emplace_back("by", Json(r.outcome.by));
  return obj;
}

Decoded<SubscribedReply> Codec<SubscribedReply>::decode(const Json& j, const Ctx& ctx) {
  if (!j.is_object()) return invalid_type(j, "struct " + std::string(name));
  SubscribedReply r;
  // An id of 0 equals the field's initial value, so presence needs its own flag.
  bool have_id = false;
  // Every member but session_id is set aside for the outcome, whatever its name and value.
  const Json* role = nullptr;
  const Json* by = nullptr;
  // A bad session_id fails at once, before a missing role is noticed; if `role` or `by` repeats,
  // the last one counts.
  for (const auto& [key, value] : json::members_of(j.get_ref<const Json::object_t&>())) {
    if (key == "session_id") {
      auto id = Codec<uint64_t>::decode(value, ctx);
      if (!id) return tl::unexpected(std::move(id.error()));
      r.session_id = *id;
      have_id = true;
    } else if (key == "role") {
      role = &value;
    } else if (key == "by") {
      by = &value;
    }
  }
  if (!have_id) return decode_error("missing field `session_id`");
  if (role == nullptr) return decode_error("missing field `role`");
  if (!role->is_string()) return invalid_type(*role, "variant identifier");
  auto kind = Codec<SubscribeOutcome::Kind>::by_text(role->get_ref<const std::string&>());
  if (!kind) return tl::unexpected(std::move(kind.error()));
  r.outcome.kind = *kind;
  // Under other roles `by` isn't looked at: {"session_id":7,"role":"viewer","by":5} reads as a
  // viewer with an empty text.
  if (*kind == SubscribeOutcome::Kind::BusyControlled) {
    if (by == nullptr) return decode_error("missing field `by`");
    auto text = Codec<std::string>::decode(*by, ctx);
    if (!text) return tl::unexpected(std::move(text.error()));
    r.outcome.by = std::move(*text);
  }
  return r;
}

}  // namespace kiv::rec
