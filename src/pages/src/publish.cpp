/*
 * Stores a page together with a signed attestation and, when asked, makes it findable.
 * publish_page takes a free seat pair, signs, writes both records and flushes them; only then come
 * the local listing, the inbox entry and the relays. The seat has to be chosen before signing
 * because its coordinate is part of the signed text. The store lock is taken before the seat
 * search and held until the function returns, so the chosen pair stays free until it is written.
 */
#include "pages/publish.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/json.h"
#include "core/util.h"
#include "messaging/state.h"
#include "pages/attest.h"
#include "sorvaline/records.h"
#include "shell/log.h"
#include "transport/relay_client.h"

namespace pages {
namespace {

using shell::log_line;
namespace cc = core::crypto;
using tovucoords::Czyx;

std::optional<Czyx> free_page_seat(const atrest::AtRest& store, std::uint8_t plane) {
  // Even x from 2 to 254 gives 127 pairs. The counter is wider than a byte because 254 + 2 would
  // wrap to 0 in eight bits and the loop would not end.
  for (unsigned x = 2; x <= 254; x += 2) {
    Czyx page{plane, 1, 1, static_cast<std::uint8_t>(x)};
    // Both halves must be empty; a pair with only its odd seat taken is skipped.
    if (!store.store().contains(page) && !store.store().contains(attestation_seat(page))) return page;
  }
  return std::nullopt;
}

std::optional<Czyx> free_listing_seat(const atrest::AtRest& store) {
  // x moves fastest: after 1.1.255 comes 1.2.1. The counters are unsigned because a byte is always
  // <= 255.
  for (unsigned z = 1; z <= 255; ++z)
    for (unsigned y = 1; y <= 255; ++y)
      for (unsigned x = 1; x <= 255; ++x) {
        Czyx at{kListingPlane, static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(y),
                static_cast<std::uint8_t>(x)};
        if (!store.store().contains(at)) return at;
      }
  return std::nullopt;
}

// The listing record; an error leaves the page and attestation stored.
core::Status write_listing(atrest::AtRest& store, const std::string& body, const std::string& title) {
  auto at = free_listing_seat(store);
  if (!at) return core::ok();  // plane 8 full: the page stays unlisted locally
  tovucoords::TovuHeader h;
  h.title = title;
  h.doc_type = kListingKind;
  h.written_at = core::now_secs();
  h.size_bytes = body.size();
  h.flags = 15 | tovucoords::kFlagListing;
  if (auto st = store.put_record(*at, h, cc::as_bytes(body)); !st.ok())
    return core::fail(st.kind(), "writing listing " + core::coord_str(*at) + ": " + st.error().display());
  if (auto st = store.flush(); !st.ok()) return core::fail(st.kind(), "flush: " + st.error().display());
  return core::ok();
}

}  // namespace

std::string listing_json(const std::string& coord, const std::string& host, const std::string& sha256,
                         const std::string& summary, const std::string& title, std::uint64_t ts) {
  // The library sorts object keys, so equal inputs give the same text whatever the order of these
  // lines.
  nlohmann::json j;
  j["coord"] = coord;
  j["host"] = host;
  j["sha256"] = sha256;
  j["summary"] = summary;
  j["title"] = title;
  j["ts"] = ts;
  j["type"] = kListingKind;
  return core::compact_json(j);
}

core::Result<Published> publish_page(shell::App& app, const std::string& title, std::string_view page,
                                     const std::string& summary, bool listed) {
  auto store = shell::lock_sound(app.store);
  auto seat = free_page_seat(*store, app.page_class);
  if (!seat)
    return core::fail(core::ErrorKind::busy, "the page plane " + std::to_string(app.page_class) +
                                                 " has no free seat pair left (127 pages); nothing was stored");
  Published out;
  out.sha256 = cc::sha256_hex(cc::as_bytes(page));
  out.coord = core::coord_str(*seat);
  // The signature covers the hash, coordinate and handle, so the same bytes at another seat need a
  // new signature.
  auto sig = cc::ed25519_sign(app.signing_key, cc::as_bytes(page_message(out.sha256, out.coord, app.handle)));
  if (!sig.ok()) return sig.take_error();
  Attestation a{kAttestType, app.handle, "self", out.sha256, cc::hex_encode(app.signing_key.public_key),
                cc::hex_encode(*sig)};
  CORE_TRY(sorvaline::docs::put_page(*store, *seat, title, "page", page));
  CORE_TRY(sorvaline::docs::put_page(*store, attestation_seat(*seat), "attestation", kAttestType,
                                     attestation_json(a)));
  if (auto st = store->flush(); !st.ok()) return core::fail(st.kind(), "flush: " + st.error().display());
  // Read before the listing is written, so seq does not count the listing record.
  out.seq = store->store().last_seq();
  if (listed) {
    CORE_TRY(write_listing(*store, listing_json(out.coord, app.handle, out.sha256, summary, title, core::now_secs()),
                           title));
  }
  // Without the messaging module there is no inbox, and publishing goes on without the entry.
  if (messaging::Messaging* m = messaging::find(app)) {
    messaging::add_inbox(*m, messaging::InboxEntry{title, out.coord, out.sha256, "page", {}, {}, {}, {}, {}, {}});
  }
  if (listed) {
    for (const std::string& relay : app.relays) {
      // A relay that fails is only logged and the next is tried; the page is already stored, so
      // the result is still a success.
      auto st = transport::publish_listing(relay, app.signing_key, app.handle, out.coord, title, summary, out.sha256);
      if (st.ok()) {
        log_line("listing " + out.coord + " published to the relay index (" + relay + ")");
      } else {
        log_line("listing " + out.coord + " not published to " + relay + ": " + st.error());
      }
    }
  }
  return out;
}

}  // namespace pages
