#include "calls/routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "calls/module.h"
#include "calls/page.h"
#include "core/json.h"
#include "gateway/readers.h"
#include "base/utf8.h"

namespace calls {
namespace {

using nlohmann::json;
using CallRoute = void (*)(gateway::Ctx&, State&);


void start_call(gateway::Ctx& c, State& st) {
  std::string to = c.q("to");
  if (base::trim_unicode(to).empty()) return c.page(render_call(c.app, st, std::nullopt));
  // Dialling is an act: another origin's page must not place a call.
  if (!c.may_act()) return;
  std::string peer = c.q("peer");
  std::string pin = c.q("pin");
  std::string kind = c.q_opt("kind") == std::optional<std::string>("video") ? "video" : "voice";
  std::uint32_t secs = parse_secs(c.q_opt("secs"));
  bool busy = false;
  {
    // One outgoing call at a time: a second one would share the log and
    // the running flag with the first and clear them under it.
    auto call = shell::lock_sound(st.call);
    busy = call->running;
    if (!busy) {
      call->log.clear();
      call->running = true;
    }
  }
  // The page takes the call lock itself.
  if (busy) return c.page(render_call(c.app, st, std::string(kBusyNote)));
  // The thread keeps the App alive for the call; the module's stop asks
  // it to end and joins it before the App goes.
  auto app = c.app_ref;
  State* held = &st;
  const bool started = st.start_call([app, held, to, peer, pin, kind, secs](std::stop_token stop) {
    run_call(app, held->call, to, peer, pin, kind, secs, held->session, stop);
    held->call.lock()->running = false;
  });
  if (!started) {
    auto call = st.call.lock();
    call->running = false;
    call->log.push_back("the call did not start: no thread to run it on");
  }
  c.page(render_call(c.app, st, std::nullopt));
}

void call_frame(gateway::Ctx& c, State& st) {
  std::optional<std::string> frame;
  {
    auto call = shell::lock_sound(st.call);
    frame = call->frame;
  }
  if (!frame) {
    c.refuse(404, "no frame yet");
    return;
  }
  c.bytes(std::move(*frame), "image/png");
}

void call_status(gateway::Ctx& c, State& st) {
  json j;
  {
    auto call = shell::lock_sound(st.call);
    j["log"] = call->log;
    j["running"] = call->running;
  }
  c.json(core::compact_json(j));
}

void call_incoming(gateway::Ctx& c, State& st) {
  std::optional<IncomingCall> in;
  std::optional<std::string> ended;
  {
    auto call = shell::lock_sound(st.call);
    end_silent_ring(*call, std::chrono::steady_clock::now());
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
  c.json(core::compact_json(j));
}

void call_answer(gateway::Ctx& c, State& st) {
  // A body that cannot be read counts as an empty form; one past its cap
  // is refused like everywhere else rather than answered as if empty.
  auto read = gateway::read_form(c.req);
  if (!read.ok() && c.req.body_over_cap()) return gateway::refuse_read(c.req, read.error());
  gateway::FormMap form = read.value_or(gateway::FormMap{});
  std::string id = form.count("call") ? form["call"] : "";
  std::string accept = form.count("accept") ? form["accept"] : "0";
  std::string note;
  {
    auto call = shell::lock_sound(st.call);
    if (call->incoming && call->incoming->id == id) {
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
  c.page(render_call(c.app, st, note));
}

// Every call route works on the module's state.
gateway::RouteFn with_state(CallRoute route) {
  return [route](gateway::Ctx& c) {
    State* st = find(c.app);
    if (!st) return c.refuse(404, "calls are not built into this program");
    route(c, *st);
  };
}

}  // namespace

std::uint32_t parse_secs(const std::optional<std::string>& text) {
  if (!text) return 3;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 3;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 3;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    if (n > UINT32_MAX) return 3;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 8));
}

void register_routes(gateway::Routes& routes) {
  routes.get("/call", with_state(start_call));
  routes.get("/call/frame", with_state(call_frame));
  routes.get("/call/status", with_state(call_status));
  routes.get("/call/incoming", with_state(call_incoming));
  routes.post("/call/answer", with_state(call_answer));
}

}  // namespace calls
