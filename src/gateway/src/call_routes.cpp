/*
 * Serves the state of a call as JSON or an image, takes the form that answers or declines it, and
 * carries two desktop actions. The call handlers copy or change the shared app.call state under
 * its lock and send their answer after letting it go; the desktop actions pass query values to
 * hooks that may be unset and reply 204 either way. The answer route renders through the page
 * function given at registration.
 */
#include "gateway/call_routes.h"

#include <nlohmann/json.hpp>

#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/readers.h"
#include "gateway/url.h"
#include "base/decimal.h"
#include "base/utf8.h"

namespace gateway {
namespace {

using nlohmann::json;

void call_frame(Ctx& c) {
  std::optional<std::string> frame;
  {
    // The frame is copied, not moved, so that later requests still find it, and the lock is free
    // before the bytes go out.
    auto call = shell::lock_sound(c.app.call);
    frame = call->frame;
  }
  if (!frame) {
    c.refuse(404, "no frame yet");
    return;
  }
  c.bytes(std::move(*frame), "image/png");
}

void call_status(Ctx& c) {
  json j;
  {
    auto call = shell::lock_sound(c.app.call);
    j["log"] = call->log;
    j["running"] = call->running;
  }
  // The log may hold bytes that are not UTF-8; with `replace`, dump writes U+FFFD for them where
  // its default handler would throw.
  c.json(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void call_incoming(Ctx& c) {
  std::optional<shell::IncomingCall> in;
  std::optional<std::string> ended;
  {
    auto call = shell::lock_sound(c.app.call);
    // Called before the two copies and under the same lock, so that they show whatever it changes.
    shell::end_silent_ring(*call, std::chrono::steady_clock::now());
    in = call->incoming;
    ended = call->ring_ended;
  }
  json j;
  // Why the last ring stopped on its own, so an open call page can say so.
  if (ended) j["ended"] = *ended;
  if (in) {
    j["call"] = in->id;
    j["from"] = in->from;
    j["kind"] = in->kind;
    j["pending"] = true;
  } else {
    j["pending"] = false;
  }
  c.json(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Settles the ringing call only when the form names its id, so a late click on an old page cannot
// answer a call with another id. Just the value "1" accepts; an absent or different value
// declines.
void call_answer(Ctx& c, const CallPageFn& call_page) {
  // A body that cannot be read counts as an empty form; one past its cap
  // is refused like everywhere else rather than answered as if empty.
  auto read = read_form(c.req);
  if (!read.ok() && c.req.body_over_cap()) return refuse_read(c.req, read.error());
  FormMap form = read.value_or(FormMap{});
  std::string id = form.count("call") ? form["call"] : "";
  std::string accept = form.count("accept") ? form["accept"] : "0";
  std::string note;
  {
    auto call = shell::lock_sound(c.app.call);
    if (call->incoming && call->incoming->id == id) {
      // Taken out before `reset` destroys it. With `incoming` empty, a second post of the same
      // form gets the "no longer ringing" note.
      auto answered = std::move(*call->incoming);
      call->incoming.reset();
      if (accept == "1") {
        call->accepted = std::move(answered);
        note = "answered \xE2\x80\x94 the caller connects on its next try";
      } else {
        call->declined = id;
        note = "declined";
      }
    } else {
      note = "that call is no longer ringing";
    }
  }
  // Rendered outside the lock's scope, because basic_call_page locks app.call itself.
  c.page(call_page(c.app, note));
}

void badge(Ctx& c) {
  std::uint64_t n = parse_badge_count(c.q("n"));
  if (c.app.desktop.set_badge) c.app.desktop.set_badge(n);
  respond_no_content(c.req);
}

void notify(Ctx& c) {
  // t is the title here: a page reaches this route with the cookie.
  if (c.app.desktop.notify) c.app.desktop.notify(c.q("t"), c.q("b"));
  respond_no_content(c.req);
}

}  // namespace

std::uint64_t parse_badge_count(const std::string& text) {
  std::string_view s = base::trim_unicode(text);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text reads as 0 even
  // when it is only zero-padded. A leading "+" is left out of the count.
  if (s.size() - (s.starts_with('+') ? 1 : 0) > 20) return 0;
  return base::parse_decimal<std::uint64_t>(s).value_or(0);
}

std::string basic_call_page(shell::App& app, const std::optional<std::string>& note) {
  std::optional<shell::IncomingCall> in;
  {
    auto call = shell::lock_sound(app.call);
    in = call->incoming;
  }
  // groups_head leaves the body and the app box open; the two closing divs at the end are for the
  // panel and then that box.
  std::string p = groups_head(app, "call");
  p += "<div class=\"panel\"><h2>call</h2>";
  if (note) p += "<p class=\"note\">" + core::html_escape(*note) + "</p>";
  if (in) {
    p += "<p>incoming " + core::html_escape(in->kind) + " call from " + core::html_escape(in->from) + " (" +
         core::html_escape(in->id) + ")</p>";
    p += "<form method=\"post\" action=\"/call/answer\"><input type=\"hidden\" name=\"call\" value=\"" +
         core::html_escape(in->id) +
         "\"><button name=\"accept\" value=\"1\">answer</button> "
         "<button name=\"accept\" value=\"0\">decline</button></form>";
  }
  p += "</div></div></body></html>";
  return p;
}

void add_call_routes(Routes& routes, CallPageFn call_page) {
  routes.get("/call/frame", call_frame);
  routes.get("/call/status", call_status);
  routes.get("/call/incoming", call_incoming);
  routes.get_action("/badge", badge);
  routes.get_action("/notify", notify);
  routes.post("/call/answer", [call_page = std::move(call_page)](Ctx& c) { call_answer(c, call_page); });
}

}  // namespace gateway
