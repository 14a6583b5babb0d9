/*
 * Turns one mail request into one answer frame: the payload is parsed as JSON, its base64 envelope
 * is decoded and handed to the mailbox, and the client gets kStored with the id and expiry, or
 * kRefused with a reason. A refusal is an answer like any other, so the returned status tells only
 * whether the frame could be written.
 */
#include "core/json.h"
#include "relay_server/relay.h"
#include "transport/relay_frame.h"

namespace transport {

core::Status mail_store_reply(Writer& w, const mailbox::Mailbox* mb, ByteView payload) {
  auto refuse = [&](const std::string& text) {
    nlohmann::json e;
    e["error"] = text;
    return write_relay_frame(w, relay_kind::kRefused,
                             core::crypto::as_bytes(core::compact_json(e)));
  };
  if (!mb) return refuse("this relay keeps no mail");
  auto j = core::parse_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!j) return refuse("the mail request is not JSON");
  nlohmann::json o = j->is_object() ? *j : nlohmann::json::object();
  // A field that is missing or not a string reads as empty, so the emptiness check below covers
  // both.
  auto text = [&](const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string from = text("from"), to = text("to"), env = text("env");
  auto ttl_it = o.find("ttl");
  std::uint64_t ttl = ttl_it != o.end() && core::is_u64(*ttl_it) ? ttl_it->get<std::uint64_t>() : 0;
  auto envelope = core::crypto::base64_decode(env);
  if (!envelope) return refuse("the envelope is not base64");
  if (from.empty() || to.empty() || envelope->empty())
    return refuse("the mail request names no sender, target or envelope");
  auto dep = mb->store(from, to, *envelope, ttl);
  if (!dep) return refuse(dep.error());
  nlohmann::json ok;
  ok["expires_at"] = dep->expires_at;
  ok["id"] = dep->id;
  return write_relay_frame(w, relay_kind::kStored, core::crypto::as_bytes(ok.dump()));
}

}  // namespace transport
