/*
 * Checks the Ed25519 signatures on bindings, listings, ratings and registrations, and answers the
 * directory requests built on them. A publishing handler parses its payload, has the matching
 * verify function rebuild the signed text and test it, and only then changes its table under that
 * table's lock. The lock is released before the save, because the save functions take the same
 * non-recursive mutex again. Lookup and search copy what they need under the lock and build their
 * answers from the copy. A failed save is returned in place of the success answer.
 */
#include "relay_server/directory_ops.h"

#include <algorithm>

#include "base/ascii.h"
#include "core/crypto/ed25519.h"
#include "core/json.h"
#include "core/unicode_lower.h"
#include "relay_server/files.h"
#include "transport/relay_frame.h"
#include "transport/statements.h"

namespace transport {
namespace {

using core::unicode_lower;

using core::crypto::as_bytes;
using nlohmann::json;

// The host cap drops a host's newest entries, the overall cap the oldest of the whole list;
// add_listing applies them in that order.
constexpr std::size_t kPerHost = 50;
constexpr std::size_t kAllListings = 2000;

// Borrows the payload's bytes without copying, so the view lasts only as long as the payload does.
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

core::Status answer(Writer& w, std::uint8_t kind, std::string_view payload) {
  return write_relay_frame(w, kind, as_bytes(payload));
}


// The texts a kind of statement uses when its key or signature is bad.
struct Words {
  std::string key;  // "the binding key"
  std::string sig;  // "the binding signature"
};

// Turns hex text into a key and stops at the first failed step: hex, length, curve point. The
// caller's Words open each error, so a 31-byte binding key gives "the binding key is not 32 bytes
// (31)". Both callers trim the text first.
core::Result<Key32> decode_key(const std::string& text, const Words& w) {
  auto b = core::crypto::hex_decode(text);
  if (!b) return core::fail(w.key + " is not hex: " + b.error());
  if (b->size() != 32) return core::fail(w.key + " is not 32 bytes (" + std::to_string(b->size()) + ")");
  Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  // Not every 32-byte value is a point on the curve; testing here gives that case its own message
  // instead of a failed signature.
  if (auto p = core::crypto::ed25519_check_point(k); !p) return core::fail(w.key + ": " + p.error());
  return k;
}

// Tests the shape only: 64 bytes, so 128 hex digits. Whether the signature fits the key and the
// text is left to verifies.
core::Result<core::crypto::Signature64> decode_sig(const std::string& text, const Words& w) {
  auto b = core::crypto::hex_decode(text);
  if (!b) return core::fail(w.sig + " is not hex: " + b.error());
  if (b->size() != 64) return core::fail(w.sig + " is not 64 bytes (" + std::to_string(b->size()) + ")");
  core::crypto::Signature64 s{};
  std::copy(b->begin(), b->end(), s.begin());
  return s;
}

// The statement must match the signed text byte for byte; callers rebuild it from the request's
// fields, so one differing byte makes this false.
bool verifies(const Key32& k, const std::string& statement, const core::crypto::Signature64& s) {
  return core::crypto::ed25519_verify_strict(k, as_bytes(statement), s);
}

// An absent member and one that is not a string look the same to callers: {"handle":5} is refused
// as naming no handle.
std::optional<std::string> text_member(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The type is tested before get, which on its own would silently convert other numbers, turning
// 4.9 into 4.
std::optional<std::uint64_t> u64_member(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !core::is_u64(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The key a stored record names, in one spelling: lower-case hex of the
// decoded bytes (its own text lower-cased when it does not decode).
std::string key_id(const std::string& text) { return lower_hex(base::trim(text)); }

}  // namespace

std::string lower_hex(std::string_view s) { return base::ascii_lower(s); }

core::Status verify_registration(const std::string& handle, const Key32& key, ByteView sig) {
  if (auto p = core::crypto::ed25519_check_point(key); !p) return core::fail("registration key: " + p.error());
  core::crypto::Signature64 s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  if (sig.size() != 64 || !verifies(key, registration_statement(handle, key), s))
    return core::fail("the registration signature does not verify");
  return core::ok();
}

core::Status verify_registration_proof(const std::string& handle, const Key32& key, ByteView challenge,
                                      ByteView sig) {
  core::crypto::Signature64 s{};
  // s has room for exactly 64 bytes, so the length is compared before the copy.
  if (sig.size() != s.size()) return core::fail("the registration proof has the wrong shape");
  std::copy(sig.begin(), sig.end(), s.begin());
  // The challenge goes into the signed text, so a proof made for one challenge does not verify for
  // another.
  if (!verifies(key, registration_proof_statement(handle, key, challenge), s))
    return core::fail("the registration proof does not verify");
  return core::ok();
}

// The key and signature are decoded from trimmed text, but the statement builders receive pub
// exactly as it was sent.
core::Status verify_publish(const std::string& handle, const std::string& pub, std::uint64_t ts,
                            const std::string& sig, const std::optional<std::string>& reach) {
  const Words w{"the binding key", "the binding signature"};
  auto k = decode_key(std::string(base::trim(pub)), w);
  if (!k) return k.take_error();
  auto s = decode_sig(std::string(base::trim(sig)), w);
  if (!s) return s.take_error();
  // Two forms of the signed text are accepted; the older one is tried only when the current one
  // does not verify.
  if (verifies(*k, binding_statement(handle, pub, ts, reach), *s)) return core::ok();
  if (verifies(*k, old_binding_statement(handle, pub, ts), *s)) return core::ok();
  return core::fail("the binding signature does not verify");
}

// The fields handed to listing_sig are what the signature protects. A field added to ListingEntry
// later stays unsigned until it is passed there too.
core::Status verify_listing(const ListingEntry& e) {
  const Words w{"the listing key", "the listing signature"};
  auto k = decode_key(std::string(base::trim(e.pubkey)), w);
  if (!k) return k.take_error();
  auto s = decode_sig(std::string(base::trim(e.sig)), w);
  if (!s) return s.take_error();
  if (!verifies(*k, listing_sig(e.coord, e.host, e.title, e.summary, e.sha256, e.ts), *s))
    return core::fail("the listing signature does not verify");
  return core::ok();
}

// Follows the steps of decode_key and decode_sig with wording of its own and without trimming.
// handle_rate sends these texts back to the rater. The range of stars is not tested here;
// handle_rate does that before the call.
core::Status verify_rate(const std::string& pubkey, const std::string& sha256, std::uint64_t stars,
                         std::uint64_t ts, const std::string& sig) {
  auto kb = core::crypto::hex_decode(pubkey);
  if (!kb) return core::fail("the rater's key is not hex");
  if (kb->size() != 32) return core::fail("the rater's key is not 32 bytes");
  Key32 k{};
  std::copy(kb->begin(), kb->end(), k.begin());
  if (auto p = core::crypto::ed25519_check_point(k); !p) return core::fail("the rater's key: " + p.error());
  auto sb = core::crypto::hex_decode(sig);
  if (!sb) return core::fail("the rating signature is not hex");
  if (sb->size() != 64) return core::fail("the rating signature is malformed");
  core::crypto::Signature64 s{};
  std::copy(sb->begin(), sb->end(), s.begin());
  if (!verifies(k, rating_statement(sha256, stars, ts), s)) return core::fail("the rating signature does not verify");
  return core::ok();
}

// Stars of 5, 4 and 4 sum to 13 and give (3, 4.33...). The sum is a double, so the division keeps
// its fraction.
std::pair<std::uint32_t, double> rating_of(const Ratings& r, const std::string& sha256) {
  auto it = r.find(sha256);
  // An empty rater map counts as unrated, which also keeps the division below away from zero.
  if (it == r.end() || it->second.empty()) return {0, 0.0};
  double sum = 0;
  for (const auto& [k, stars] : it->second) sum += stars;
  auto n = static_cast<std::uint32_t>(it->second.size());
  return {n, sum / n};
}

// Each required member is tested in turn, so the refusal names the first one missing. These
// refusals are returned as errors and write no frame.
core::Status handle_bind(Writer& w, ByteView payload, RelayServerTables& t) {
  auto j = core::parse_json(text_of(payload));
  if (!j) return core::fail("the binding is not JSON: " + j.error());
  if (!j->is_object()) return core::fail("the binding names no handle");
  auto handle = text_member(*j, "handle");
  if (!handle) return core::fail("the binding names no handle");
  auto pub = text_member(*j, "pub");
  if (!pub) return core::fail("the binding carries no key");
  auto sig = text_member(*j, "sig");
  if (!sig) return core::fail("the binding is not signed");
  auto reach = text_member(*j, "reach");
  // An empty reach becomes an absent one before verification, so it is both checked and stored as
  // if the member had not been sent.
  if (reach && reach->empty()) reach.reset();
  auto ts = u64_member(*j, "ts");
  if (!ts) return core::fail("the binding has no timestamp");
  CORE_TRY(verify_publish(*handle, *pub, *ts, *sig, reach));
  {
    // The checks and the write share one lock. With a gap between them, two publishers could both
    // find the handle free, and the second would overwrite the first one's key.
    std::lock_guard<std::mutex> g(t.rendezvous_mu);
    auto it = t.rendezvous.find(*handle);
    if (it != t.rendezvous.end()) {
      // key_id ignores surrounding spaces and letter case, so an owner may send the same key again
      // in upper-case hex.
      if (key_id(it->second.pubkey) != key_id(*pub))
        return core::fail("the handle " + *handle + " is bound to another key at this relay");
      // Equal times pass: with 100 stored, bindings at 100 and 101 replace it and one at 99 is
      // refused.
      if (it->second.ts > *ts) return core::fail("a binding for this handle is already newer");
    }
    t.rendezvous[*handle] = RendezvousEntry{*handle, *pub, *ts, *sig, reach};
  }
  // Without a store path, bindings live in memory only. When the save fails, the table already
  // holds the new binding although kBound is not sent.
  if (t.store_path) CORE_TRY(save_rendezvous(*t.store_path, t));
  return answer(w, relay_kind::kBound, "");
}

// An unknown handle is an ordinary outcome with an answer kind of its own, while a malformed
// request is returned as an error.
core::Status handle_lookup(Writer& w, ByteView payload, RelayServerTables& t) {
  auto j = core::parse_json(text_of(payload));
  if (!j) return core::fail("the lookup is not JSON: " + j.error());
  auto handle = j->is_object() ? text_member(*j, "handle") : std::nullopt;
  if (!handle) return core::fail("the lookup names no handle");
  std::optional<RendezvousEntry> found;
  {
    std::lock_guard<std::mutex> g(t.rendezvous_mu);
    auto it = t.rendezvous.find(*handle);
    // The entry is copied, since another thread may replace it once the lock is gone.
    if (it != t.rendezvous.end()) found = it->second;
  }
  if (!found) return answer(w, relay_kind::kNoSuchHandle, kNoSuchHandleText);
  json a;
  a["handle"] = found->handle;
  a["pub"] = found->pubkey;
  // An absent reach is sent as null, so the member is present in every found answer.
  a["reach"] = found->reach ? json(*found->reach) : json(nullptr);
  a["ts"] = found->ts;
  return answer(w, relay_kind::kFound, core::compact_json(a));
}

void add_listing(std::vector<ListingEntry>& list, ListingEntry e) {
  // Only the entry's own key replaces an entry: sha256 values are public
  // in every search answer, so matching them alone would let any key
  // delete another host's listing.
  const std::string key = key_id(e.pubkey);
  // An old entry goes when the same key signed it and it has either the same sha256 or the same
  // coord and host. The test reads e, so it must run before e is moved into the list.
  std::erase_if(list, [&](const ListingEntry& old) {
    bool same_page = old.sha256 == e.sha256 || (old.coord == e.coord && old.host == e.host);
    return same_page && key_id(old.pubkey) == key;
  });
  list.push_back(std::move(e));
  // Both caps below rely on ascending ts. Among equal times the stable sort leaves the new entry
  // last.
  std::stable_sort(list.begin(), list.end(), [](const ListingEntry& a, const ListingEntry& b) { return a.ts < b.ts; });
  std::map<std::string, std::size_t> per_host;
  // Counts entries per host from the oldest on and erases from the 51st. With times 1 to 50 held,
  // a new entry at 51 is itself erased, while one at 0 pushes out 50.
  std::erase_if(list, [&](const ListingEntry& x) { return ++per_host[x.host] > kPerHost; });
  // Drops from the front, the oldest entries: a list of 2,003 loses its first 3. Entries already
  // removed by the host cap do not count here.
  if (list.size() > kAllListings) list.erase(list.begin(), list.begin() + (list.size() - kAllListings));
}

// The entry is moved into the table last, because its host and pubkey are still needed for the
// binding check.
core::Status handle_list(Writer& w, ByteView payload, RelayServerTables& t) {
  auto e = parse_listing(text_of(payload));
  if (!e) return core::fail("an unreadable listing: " + e.error());
  CORE_TRY(verify_listing(*e));
  {
    std::lock_guard<std::mutex> g(t.rendezvous_mu);
    auto it = t.rendezvous.find(e->host);
    // The host is looked up as a handle. A host without a binding passes this check.
    if (it != t.rendezvous.end() && it->second.pubkey != e->pubkey)
      return core::fail("the listing for " + e->host + " uses a key that is not its binding");
  }
  {
    std::lock_guard<std::mutex> g(t.listings_mu);
    add_listing(t.listings, std::move(*e));
  }
  if (t.store_path) CORE_TRY(save_listings(*t.store_path, t));
  return answer(w, relay_kind::kDirectory, kOkText);
}

// q must already be in lower case, as handle_search makes it, because only the listing's text is
// lowered here. The hits are pointers into listings, which must stay unchanged during the call.
std::string search_answer(const std::vector<ListingEntry>& listings, const Ratings& ratings,
                          const std::string& field, const std::string& q) {
  std::vector<const ListingEntry*> hits;
  for (const ListingEntry& e : listings) {
    // Any field name other than title and host searches the summary; an empty q matches every
    // listing.
    const std::string& hay = field == "title" ? e.title : field == "host" ? e.host : e.summary;
    if (q.empty() || unicode_lower(hay).find(q) != std::string::npos) hits.push_back(&e);
  }
  // load_tables keeps the order found in the file, so the order by ts is not taken for granted
  // here.
  std::stable_sort(hits.begin(), hits.end(), [](const ListingEntry* a, const ListingEntry* b) { return a->ts < b->ts; });
  const std::string head = "{\"listings\":[", tail = "]}";
  std::string out = head;
  bool first = true;
  // Stops at the first match that does not fit, even if a later one is smaller. The 13-byte head
  // and 2-byte tail count too: one 100-byte item makes 115 bytes, and a second makes 216 with its
  // comma.
  for (const ListingEntry* e : hits) {
    json item = json::parse(to_json(*e).dump());  // a generic map: keys in ascending order
    auto [count, avg] = rating_of(ratings, e->sha256);
    // An unrated page carries no rating member, so it cannot be mistaken for one with an average
    // of 0.
    if (count > 0) item["rating"] = json{{"avg", avg}, {"count", count}};
    std::string text = core::compact_json(item);
    // Oldest first: the newest matches that would not fit one frame go.
    if (out.size() + (first ? 0 : 1) + text.size() + tail.size() > kMaxRelayPayload) break;
    if (!first) out += ',';
    out += text;
    first = false;
  }
  return out + tail;
}

core::Status handle_search(Writer& w, ByteView payload, RelayServerTables& t) {
  auto j = core::parse_json(text_of(payload));
  if (!j) return core::fail("an unreadable search: " + j.error());
  // These defaults also serve JSON that is not an object: the answer then lists everything by
  // time, as far as it fits.
  std::string field = "summary", q;
  if (j->is_object()) {
    field = text_member(*j, "field").value_or("summary");
    q = unicode_lower(text_member(*j, "q").value_or(""));
  }
  // Both tables are copied, one lock after the other, so lowering and matching text holds up no
  // publisher. The two copies may come from slightly different moments.
  std::vector<ListingEntry> listings;
  {
    std::lock_guard<std::mutex> g(t.listings_mu);
    listings = t.listings;
  }
  Ratings ratings;
  {
    std::lock_guard<std::mutex> g(t.ratings_mu);
    ratings = t.ratings;
  }
  return answer(w, relay_kind::kDirectory, search_answer(listings, ratings, field, q));
}

core::Status handle_rate(Writer& w, ByteView payload, RelayServerTables& t) {
  auto j = core::parse_json(text_of(payload));
  if (!j) return core::fail("an unreadable rating: " + j.error());
  // JSON that is not an object becomes an empty one, and missing members become "" or 0. Such
  // requests then fail the tests below and get a kRateRefused answer; only a payload that is not
  // JSON is returned as an error.
  json o = j->is_object() ? *j : json::object();
  std::string sha = lower_hex(text_member(o, "sha256").value_or(""));
  std::uint64_t stars = u64_member(o, "stars").value_or(0);
  std::uint64_t ts = u64_member(o, "ts").value_or(0);
  std::string pubkey = text_member(o, "pubkey").value_or("");
  std::string sig = text_member(o, "sig").value_or("");
  auto refuse = [&](const std::string& text) { return answer(w, relay_kind::kRateRefused, core::compact_json(json{{"error", text}})); };
  // The range test also makes the later cast of stars to eight bits lossless. verify_rate then
  // gets the sha256 in lower case, so that is the spelling the signature is tested against.
  if (sha.size() != 64 || stars < 1 || stars > 5) return refuse("a rating needs the page's sha256 and one to five stars");
  if (auto v = verify_rate(pubkey, sha, stars, ts, sig); !v) return refuse(v.error());
  std::pair<std::uint32_t, double> now;
  {
    std::lock_guard<std::mutex> g(t.ratings_mu);
    // One key counts once, whatever the case of its hex.
    t.ratings[sha][lower_hex(pubkey)] = static_cast<std::uint8_t>(stars);
    // Computed under the same lock as the write, so the answer includes this rating. A second
    // rating by the same key overwrites the first: 5 and then 2 leaves a count of 1 and an average
    // of 2.
    now = rating_of(t.ratings, sha);
  }
  if (t.store_path) CORE_TRY(save_ratings(*t.store_path, t));
  json a;
  a["avg"] = now.second;
  a["count"] = now.first;
  a["ok"] = true;
  return answer(w, relay_kind::kRated, core::compact_json(a));
}

}  // namespace transport
