/*
 * Puts single questions to a relay. Each request opens a connection of its own, writes one frame,
 * reads one frame back and drops the connection, so nothing is carried from one call to the next.
 * The request functions build a JSON body and pass it to relay_exchange; the read_* functions work
 * on a frame already received, do no I/O, and turn it into a typed result or an error text.
 * Listings and ratings are signed with the caller's identity before the connection is opened.
 */
#include "transport/relay_client.h"

#include <cstdint>

#include "base/utf8.h"
#include "core/json.h"
#include "mailbox/envelope.h"
#include "transport/directory.h"
#include "transport/statements.h"

namespace transport {
namespace {

namespace cc = core::crypto;
using nlohmann::json;



// What parses may still be a number, a list or null, so callers test is_object() or contains()
// before they reach for a member.
core::Result<json> answer_json(const RelayFrame& f) {
  auto j = core::parse_json(cc::as_text(f.payload));
  if (!j) return core::fail("the relay's answer is not JSON: " + j.error());
  return j;
}

core::Result<RelayFrame> ask(const std::string& reach, std::uint8_t kind, const json& payload) {
  return relay_exchange(reach, kind, cc::as_bytes(core::compact_json(payload)));
}

std::string sign_hex(const Ed25519Key& identity, const std::string& text) {
  auto sig = cc::ed25519_sign(identity, cc::as_bytes(text));
  return sig ? cc::hex_encode(*sig) : std::string();
}

}  // namespace

core::Result<WsConn> relay_connect(const std::string& reach) {
  WsTarget t = ws_target(reach);
  return ws_connect(t.host, t.port, t.path);
}

// Only one frame of the answer is read, and it is returned by value because the connection ends
// with this call. An oversized payload is refused when the frame is built, which is after
// connecting but before a byte of the frame is written.
core::Result<RelayFrame> relay_exchange(const std::string& reach, std::uint8_t kind, ByteView payload) {
  auto c = relay_connect(reach);
  if (!c) return c.take_error();
  CORE_TRY(write_relay_frame(c->writer, kind, payload));
  return read_relay_frame(c->reader);
}

// An empty optional inside a success means the relay knows no such handle, while a failure means
// the question was not answered. Callers have to test the result first and the optional second. A
// filled Binding needs a string "pub" and an unsigned integer "ts"; pub is copied as text and not
// decoded here.
core::Result<std::optional<Binding>> read_lookup_answer(const RelayFrame& f) {
  if (f.kind == relay_kind::kNoSuchHandle) return std::optional<Binding>();
  if (f.kind == relay_kind::kRateLimited) return core::fail(kRateLimitedText);
  if (f.kind != relay_kind::kFound) return core::fail("the relay answered a lookup with frame " + std::to_string(f.kind));
  auto j = answer_json(f);
  if (!j) return j.take_error();
  if (!j->is_object() || !j->contains("pub") || !(*j)["pub"].is_string())
    return core::fail("the relay answered without a key");
  if (!j->contains("ts") || !core::is_u64((*j)["ts"])) return core::fail("the relay answered without a timestamp");
  Binding b;
  b.pub = (*j)["pub"].get<std::string>();
  b.ts = (*j)["ts"].get<std::uint64_t>();
  // A reach that is missing, not a string or empty leaves b.reach unset, so a reach that is set is
  // also non-empty.
  if (j->contains("reach") && (*j)["reach"].is_string() && !(*j)["reach"].get<std::string>().empty())
    b.reach = (*j)["reach"].get<std::string>();
  return std::optional<Binding>(std::move(b));
}

core::Result<bool> read_presence_answer(const RelayFrame& f) {
  if (f.kind == relay_kind::kRateLimited) return core::fail(kRateLimitedText);
  if (f.kind != relay_kind::kPresent)
    return core::fail("the relay answered a presence question with frame " + std::to_string(f.kind));
  auto j = answer_json(f);
  if (!j) return j.take_error();
  // A missing or odd "online" means offline.
  return j->is_object() && j->contains("online") && (*j)["online"].is_boolean() && (*j)["online"].get<bool>();
}

// A missing or malformed "listings" gives an empty list, the same result as a search without hits.
// Entries are copied as they came and need not be objects.
core::Result<std::vector<json>> read_search_answer(const RelayFrame& f) {
  if (f.kind == relay_kind::kRateLimited) return core::fail(kRateLimitedText);
  if (f.kind != relay_kind::kDirectory) return core::fail("the relay answered a search with frame " + std::to_string(f.kind));
  auto j = answer_json(f);
  if (!j) return j.take_error();
  std::vector<json> out;
  if (j->is_object() && j->contains("listings") && (*j)["listings"].is_array())
    for (const json& e : (*j)["listings"]) out.push_back(e);
  return out;
}

core::Result<std::pair<double, std::uint32_t>> read_rate_answer(const RelayFrame& f) {
  // Parsed before the kind is looked at: every answer of a rating is JSON.
  auto j = answer_json(f);
  if (!j) return j.take_error();
  if (f.kind == relay_kind::kRateLimited) return core::fail(kRateLimitedText);
  // A refusal is reported in the relay's own words if it sent a string "error", and in a fixed
  // text otherwise.
  if (f.kind != relay_kind::kRated) {
    if (j->is_object() && j->contains("error") && (*j)["error"].is_string())
      return core::fail((*j)["error"].get<std::string>());
    return core::fail("the rating was refused");
  }
  double avg = 0;
  std::uint32_t count = 0;
  if (j->is_object()) {
    if (j->contains("avg") && (*j)["avg"].is_number()) avg = (*j)["avg"].get<double>();
    // The range is tested before the cast: 4294967297 would wrap to 1, but here it leaves count at
    // 0.
    if (j->contains("count") && core::is_u64((*j)["count"]) && (*j)["count"].get<std::uint64_t>() <= UINT32_MAX)
      count = static_cast<std::uint32_t>((*j)["count"].get<std::uint64_t>());
  }
  return std::pair{avg, count};
}

core::Result<std::optional<Binding>> lookup_handle(const std::string& reach, const std::string& handle) {
  json q;
  q["handle"] = handle;
  auto f = ask(reach, relay_kind::kLookup, q);
  if (!f) return f.take_error();
  return read_lookup_answer(*f);
}

core::Result<bool> presence(const std::string& reach, const std::string& handle) {
  json q;
  q["handle"] = handle;
  auto f = ask(reach, relay_kind::kPresence, q);
  if (!f) return f.take_error();
  return read_presence_answer(*f);
}

core::Status publish_listing(const std::string& reach, const Ed25519Key& identity, const std::string& host,
                             const std::string& coord, const std::string& title, const std::string& summary,
                             const std::string& sha256) {
  // The entry takes coord before host, the reverse of this function's parameters. Both are
  // strings, so swapping them would still compile. The signature is filled in afterwards and has
  // to use e.ts, the time that is sent, rather than a second reading of the clock.
  ListingEntry e{coord, host, title, summary, sha256, mailbox::now_secs(), cc::hex_encode(identity.public_key), ""};
  e.sig = sign_hex(identity, listing_sig(coord, host, title, summary, sha256, e.ts));
  // By default dump() throws on invalid UTF-8; with this handler a bad byte in a title or summary
  // becomes the replacement character instead.
  auto body = to_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto f = relay_exchange(reach, relay_kind::kList, cc::as_bytes(body));
  if (!f) return f.take_error();
  if (f->kind != relay_kind::kDirectory)
    return core::fail("the relay answered a listing with frame " + std::to_string(f->kind) + ": " +
                      base::utf8_lossy(cc::as_text(f->payload)));
  return core::ok();
}

core::Result<std::vector<json>> search_listings(const std::string& reach, const std::string& field,
                                                const std::string& q) {
  json r;
  r["field"] = field;
  r["q"] = q;
  auto f = ask(reach, relay_kind::kSearch, r);
  if (!f) return f.take_error();
  return read_search_answer(*f);
}

core::Result<std::pair<double, std::uint32_t>> rate_listing(const std::string& reach, const Ed25519Key& identity,
                                                            const std::string& sha256, std::uint8_t stars) {
  // Signed before connecting; the digest is signed exactly as given.
  const std::uint64_t ts = mailbox::now_secs();
  json r;
  r["pubkey"] = cc::hex_encode(identity.public_key);
  r["sha256"] = sha256;
  // The digest, stars and time signed here are the same values placed in the request, so a change
  // to one has to reach both places.
  r["sig"] = sign_hex(identity, rating_statement(sha256, stars, ts));
  r["stars"] = stars;
  r["ts"] = ts;
  auto f = ask(reach, relay_kind::kRate, r);
  if (!f) return f.take_error();
  return read_rate_answer(*f);
}

}  // namespace transport
