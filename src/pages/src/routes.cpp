// The published-pages routes. A page is outside content: it is shown only
// from the page plane, inside a frame of the program's own banner page,
// and answered with a sandboxing policy so that its scripts run in an
// opaque origin, without the gateway's cookie or authority. Its forms
// still reach /__tovu_submit, admitted by the token minted for that view.
#include <cstdio>
#include <string>
#include <variant>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/utf8.h"
#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/readers.h"
#include "messaging/state.h"
#include "pages/attest.h"
#include "pages/embed.h"
#include "pages/module.h"
#include "pages/publish.h"
#include "pages/search.h"
#include "pages/state.h"
#include "pages/submit.h"
#include "pages/verify.h"
#include "transport/relay_client.h"

namespace pages {
namespace {

namespace cc = core::crypto;
using gateway::Ctx;
using tovucoords::Czyx;

// The form field that carries the view's token. token_script sets it, and submit_post checks it
// and keeps it out of the stored answers.
inline constexpr const char* kTokenField = "__tovu_st";
// A sandbox with no allow- words turns off scripts and forms, so the answer shown in the frame is
// static.
inline constexpr const char* kSubmittedInFrameCsp =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'self'";

// An answer page in the frame, with the navigation; inside a published
// page's sandboxed frame only the panel, since a link there would open
// the program's pages without its cookie.
std::string result_page(Ctx& c, const std::string& title, const std::string& body) {
  // Both heads leave one div open, which the next line closes. The title is escaped there but
  // `body` goes in as it is, so callers must escape what they put into it.
  std::string p = c.sandboxed ? gateway::doc_head(title) + "<body><div class=\"app\">" : gateway::groups_head(c.app, title);
  p += "<div class=\"panel\"><h2>" + core::html_escape(title) + "</h2>" + body + "</div></div></body>";
  return p;
}

// Keeps a missing field (nullopt) apart from one sent empty, so a value_or default applies only to
// the missing one.
std::optional<std::string> field(const gateway::FormMap& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end()) return std::nullopt;
  return it->second;
}

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

void refuse_page(Ctx& c, std::uint16_t status, const std::string& coord, const std::string& why) {
  gateway::respond_err_html(c.req, status, why, gateway::error_page(coord, why));
}

// The key this program holds for a handle: our own for our own handle,
// else the pinned key of its binding.
std::optional<cc::Key32> pinned_key(shell::App& app, const std::string& handle) {
  // Answered without the messaging module, so our own pages have a key to compare with even when
  // there are no peers.
  if (handle == app.handle) return app.signing_key.public_key;
  messaging::Messaging* m = messaging::find(app);
  if (!m) return std::nullopt;
  std::string hex;
  {
    // The hex text is copied out so that the peers lock is released before decoding.
    auto peers = shell::lock_sound(m->peers);
    auto it = peers->find(handle);
    if (it == peers->end()) return std::nullopt;
    hex = it->second.pubkey;
  }
  // A binding whose text is not exactly 32 bytes of hex counts as having no pinned key.
  auto key = cc::hex_decode_fixed<32>(base::trim(hex));
  if (!key.ok()) return std::nullopt;
  return *key;
}

// What checked_page hands on: the stored bytes unchanged, the verdict on them and the title for
// the window.
struct Shown {
  std::string body;
  Verdict verdict;
  std::string title;
};

// Reads and checks the page at `at`, or answers the refusal itself.
std::optional<Shown> checked_page(Ctx& c, Czyx at) {
  const std::string coord = core::coord_str(at);
  // Decided before the store is touched. An odd x, such as 3, is an attestation seat and is
  // refused here.
  if (!is_page_seat(at, c.app.page_class)) {
    refuse_page(c, 403, coord,
                "only published pages are shown here, from seats " + std::to_string(c.app.page_class) +
                    ".1.1.x (x even); other records are never rendered as pages");
    return std::nullopt;
  }
  // The record and any read error are moved out of the locked block, so that the answers below are
  // sent after the store lock is released.
  std::optional<std::pair<tovucoords::TovuHeader, cc::Bytes>> rec;
  // Starts as a Refusal, so a path that skips verification can never look like a verdict. It stays
  // that way only when there is no record or the record is not a page, and both cases return
  // before `v` is examined.
  std::variant<Verdict, Refusal> v = Refusal{};
  const auto is_page = [](const tovucoords::TovuHeader& h) { return h.doc_type == std::optional<std::string>("page"); };
  std::optional<std::string> unreadable;
  {
    auto store = shell::lock_sound(c.app.store);
    auto read = store->read(at);
    if (!read.ok()) unreadable = atrest::unreadable_text(read.failure());
    if (read.ok() && read->has_value()) rec.emplace(std::move((*read)->header), std::move((*read)->body));
    if (rec && is_page(rec->first)) {
      std::string_view bytes(reinterpret_cast<const char*>(rec->second.data()), rec->second.size());
      // Runs under the same lock as the read, so the page and whatever else verify_page reads from
      // the store belong to one state.
      v = verify_page(*store, at, bytes);
    }
  }
  // Must come before the test for a missing record: a failed read also leaves `rec` empty and
  // would otherwise be answered as 404.
  if (unreadable) {
    c.refuse(500, *unreadable);
    return std::nullopt;
  }
  if (!rec) {
    c.refuse(404, "absent \xE2\x80\x94 this store has no such page");
    return std::nullopt;
  }
  if (!is_page(rec->first)) {
    refuse_page(c, 403, coord, "this record is not a published page");
    return std::nullopt;
  }
  // The refusal brings its own status, so verify_page decides how each failure is answered.
  if (auto* r = std::get_if<Refusal>(&v)) {
    refuse_page(c, r->status, coord, r->message);
    return std::nullopt;
  }
  Shown s;
  s.body.assign(rec->second.begin(), rec->second.end());
  s.title = rec->first.title.value_or("page");
  s.verdict = std::get<Verdict>(v);
  return s;
}

std::string frame_csp(const Ctx& c) {
  const std::string host(c.req.header("host").value_or("127.0.0.1"));
  // Leaving allow-same-origin out of the list is what makes the origin opaque. The iframe in
  // page_get carries the same words, and the browser applies both lists, so a permission has to be
  // added in both places to take effect.
  return "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox; default-src 'none'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; media-src data:; font-src data:; "
         "form-action http://" +
         host + std::string(gateway::kSubmitPath) + "; frame-ancestors 'self'; base-uri 'none'";
}

// Puts the view's token into every form posted to /__tovu_submit.
std::string token_script(const std::string& token) {
  // The formdata event fires while the browser gathers a form's fields, so the token is added at
  // submit time, also to forms that scripts create later. set() replaces a field of that name the
  // page may have. Path and host are compared so that a form with another target does not receive
  // the token. The path is spelled out here and has to stay equal to gateway::kSubmitPath. The
  // token is inserted unescaped, so it must not contain quotes.
  return "<script>(function(){var t='" + token +
         "';document.addEventListener('formdata',function(e){try{var u=new URL(e.target.action,location.href);"
         "if(u.pathname==='/__tovu_submit'&&u.host===location.host){e.formData.set('" +
         kTokenField + "',t);}}catch(x){}},true);})();</script>";
}

// Answers the outer page: header, banner and an iframe. The page's own bytes are not in this
// answer; the iframe fetches them from /page/view with the token minted here.
void page_get(Ctx& c) {
  auto at = core::parse_coord(c.q("coord"));
  if (!at.ok()) return c.refuse(400, "page needs ?coord=c.z.y.x");
  // Comes before minting, so a page that is refused gets no token. checked_page has already sent
  // the answer when it returns nothing.
  auto shown = checked_page(c, *at);
  if (!shown) return;
  State* st = find(c.app);
  if (!st) return c.refuse(500, "the published-pages module is not running");
  auto token = st->mint_token(*at);
  if (!token.ok()) return c.refuse(500, token.error());
  const std::string coord = core::coord_str(*at);
  // The program's header above the banner, so the reader can go on from
  // the page; the page itself fills the rest of the window.
  std::string p = gateway::groups_head(c.app, shown->title);
  p += "<style>html,body{height:100%}.app{height:100%;max-width:none;gap:8px}"
       ".pageframe{flex:1;min-height:20rem;border:1px solid var(--line);border-radius:12px;background:#fff;"
       "width:100%;box-sizing:border-box}</style>";
  // The banner stands outside the iframe, so the page's scripts and styles cannot reach it. It is
  // given the key held for the signer's handle, or nothing when none is known.
  p += banner_html(shown->verdict, pinned_key(c.app, shown->verdict.handle));
  // &amp; inside the attribute is read by the browser as a plain &, so `st` arrives as a second
  // query parameter.
  p += "<iframe class=\"pageframe\" src=\"/page/view?coord=" + core::pct_encode(coord) + "&amp;st=" + *token +
       "\" sandbox=\"allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox\" "
       "referrerpolicy=\"no-referrer\" title=\"published page " +
       core::html_escape(coord) + "\"></iframe></div></body>";
  c.page(std::move(p));
}

void page_view_get(Ctx& c) {
  auto at = core::parse_coord(c.q("coord"));
  if (!at.ok()) return c.refuse(400, "page needs ?coord=c.z.y.x");
  State* st = find(c.app);
  const std::string token = c.q("st");
  auto for_page = st ? st->token_page(token) : std::nullopt;
  // The token must have been minted for this very seat: one from a page at x=2 does not open the
  // page at x=4. A missing State ends here too, because for_page is then empty.
  if (!for_page || for_page->key() != at->key())
    return c.refuse(403, "this view of the page has expired \xE2\x80\x94 open the page again");
  // Checked again because this is a separate request, and the record may have changed since the
  // outer page was made.
  auto shown = checked_page(c, *at);
  if (!shown) return;
  // The script is added to a copy after verification; adding it earlier would change the bytes the
  // signature's hash is taken from.
  c.page(inject_banner(shown->body, token_script(token)), frame_csp(c));
}

// Tests the form in order, from summary to content to embeds, and calls publish_page only when all
// have passed, so a refused upload stores nothing.
void publish_post(Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form.ok()) return gateway::refuse_read(c.req, form.error());
  const std::string title = field(*form, "title").value_or("page");
  const std::string content = field(*form, "content").value_or("");
  const std::optional<std::string> summary = field(*form, "summary");
  if (!summary || blank(*summary)) return c.refuse(400, "a page needs a summary \xE2\x80\x94 it is the search id for the page");
  // "1" is what the upload script sends and "on" is what a browser sends for a ticked checkbox
  // without a value. Anything else, or no field at all, means unlisted.
  const std::string listed_text(base::trim_unicode(field(*form, "listed").value_or("")));
  const bool listed = listed_text == "1" || listed_text == "on" || listed_text == "true";
  if (blank(content)) return c.refuse(400, "a page needs some content");
  if (auto what = external_embed(content)) {
    return c.refuse(400, "this page contains " + *what +
                             " \xE2\x80\x94 a page must not make the reader's browser contact a third party when it "
                             "opens. Inline the bytes as a data URI instead. Ordinary links to http(s) pages are "
                             "fine: they open in the reader's own browser, only when clicked.");
  }
  auto done = publish_page(c.app, title, content, *summary, listed);
  if (!done.ok()) return c.refuse(500, done.error());
  auto at = core::parse_coord(done->coord);
  // Worked out from the page's coordinate, since the result of publishing names only the page
  // seat: x=2 gives x=3.
  const std::string att = at.ok() ? core::coord_str(attestation_seat(*at)) : std::string();
  // The seats and the fingerprint, without the store's write count.
  c.page(result_page(c, "published",
                     "<p>page at <code>" + core::html_escape(done->coord) + "</code> (" +
                         core::html_escape(done->sha256) + "); attestation at <code>" + core::html_escape(att) +
                         "</code>.</p><p><a href=\"/page?coord=" + core::pct_encode(done->coord) +
                         "\">open the page (rendered)</a> \xC2\xB7 <a href=\"/publish\">publish another</a></p>"));
}

// Sends a rating to the relays in their configured order and shows the new average from the first
// one that accepts it.
void rate_post(Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form.ok()) return gateway::refuse_read(c.req, form.error());
  auto stars = base::parse_decimal<std::uint8_t>(base::trim(field(*form, "stars").value_or("")));
  if (!stars || *stars < 1 || *stars > 5) return c.refuse(400, "a rating is one to five stars");
  if (c.app.relays.empty())
    return c.refuse(400, "rating needs a relay (--reach host:port/path) \xE2\x80\x94 the ratings live in the relay index");
  const std::string sha = field(*form, "sha256").value_or("");
  std::string last;
  // The first success returns, so later relays are not asked. The list is not empty here, so
  // reaching the end means at least one relay failed and `last` holds the latest error.
  for (const std::string& relay : c.app.relays) {
    auto r = transport::rate_listing(relay, c.app.signing_key, sha, *stars);
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    char avg[32];
    // One decimal place, so 4.27 is shown as 4.3.
    std::snprintf(avg, sizeof avg, "%.1f", r->first);
    return c.page(result_page(c, "rated",
                              "<p>rated " + std::to_string(*stars) + " \xE2\x98\x85 \xE2\x80\x94 the relay now shows " +
                                  avg + " \xE2\x98\x85 from " + core::count_of(r->second, "rating", "ratings") +
                                  ".</p><p><a href=\"/search\">back to search</a></p>"));
  }
  c.refuse(502, last);
}

// Stores the answers of a form, whether posted from a published page's frame or from elsewhere in
// the program. Only the framed case needs the token, and the two get different answer pages.
void submit_post(Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form.ok()) return c.refuse(400, form.error());
  if (c.sandboxed) {
    // No cookie was checked: only a page this program showed may post.
    State* st = find(c.app);
    auto token = field(*form, kTokenField);
    if (!st || !token || !st->token_page(*token))
      return c.refuse(403, "a page's form is taken only from a page this app showed (its submission token is "
                           "missing or has expired)");
  }
  std::map<std::string, std::string> fields;
  // The program's own two fields are dropped before the test for emptiness, so a form that carries
  // only a token and a target counts as empty.
  for (const auto& [k, v] : *form)
    if (k != "__target" && k != kTokenField) fields.emplace(k, v);
  if (fields.empty()) return c.refuse(400, "a submission needs at least one field");
  // Gives either a seat to write to or a refusal with its status, from the configured target and
  // the one the form asks for.
  auto target = choose_target(c.app.form_target, field(*form, "__target"));
  if (auto* r = std::get_if<TargetRefusal>(&target)) return c.refuse(r->status, r->message);
  auto done = submit_form(c.app, std::get<Czyx>(target), fields);
  // A denied write is answered as a conflict, 409; other failures are 500.
  if (!done.ok()) return c.refuse(done.kind() == core::ErrorKind::denied ? 409 : 500, done.error());
  // Nothing leaves the machine: the answers are kept in this store only.
  std::string page = result_page(c, "submitted",
                                 "<p>Your answers are kept in this store at <code>" + core::html_escape(done->coord) +
                                     "</code>. Nothing was sent anywhere.</p>" +
                                     (c.sandboxed ? std::string() : "<p><a href=\"/\">back to chat</a></p>"));
  // Posted from a page's frame, the answer shows in that frame.
  if (c.sandboxed) return c.page(std::move(page), kSubmittedInFrameCsp);
  c.page(std::move(page));
}

}  // namespace

// Connects the paths to the handlers above. /page and /page/view belong together: the first mints
// the token without which the second refuses.
void register_routes(gateway::Routes& r) {
  r.get("/publish", [](Ctx& c) { c.page(render_publish(c.app)); });
  r.post("/publish", publish_post);
  r.get("/page", page_get);
  r.get("/page/view", page_view_get);
  // A search without `field` looks in the summary, the text the publish page calls the search id.
  r.get("/search", [](Ctx& c) {
    c.page(render_search(c.app, c.q_opt("field").value_or("summary"), c.q("q")));
  });
  r.post("/rate", rate_post);
  // The path comes from the same constant that frame_csp puts into form-action, so the route and
  // the policy change together.
  r.post(std::string(gateway::kSubmitPath), submit_post);
}

}  // namespace pages
