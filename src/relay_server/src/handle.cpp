// One connection's request: the rate limit, then registration, bridge,
// join, presence, deposit or a directory request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/crypto/random.h"
#include "core/json.h"
#include "relay_server/directory_ops.h"
#include "relay_server/relay.h"
#include "transport/relay_frame.h"
#include "transport/secured.h"

namespace transport {
namespace {

using core::crypto::as_bytes;
using nlohmann::json;

constexpr std::size_t kPumpBuffer = 16384;
constexpr auto kPrunePeriod = std::chrono::seconds(60);


std::string as_string(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Waits until the socket has bytes (or an end) to read; false when `d`
// passed first.
bool wait_readable(const WsReader& r, core::net::Deadline d) {
  if (r.has_pending()) return true;
  pollfd p{r.fd(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, d.poll_ms());
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

// Reads the next frame of a long-lived connection: any wait between
// frames, but a frame that has begun must arrive within the frame limit.
core::Result<RelayFrame> next_frame(WsReader& r, const RelayServerLimits& lim) {
  (void)wait_readable(r, core::net::Deadline::never());
  r.timeouts.each = lim.frame;
  return read_relay_frame(r);
}

void keep_alive(int fd) {
  int one = 1, idle = 60, intvl = 10, cnt = 6;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v)};
}

std::shared_ptr<ListenerSlot> live_slot(RelayServerTables& t, const std::string& handle) {
  std::lock_guard<std::mutex> g(t.listeners_mu);
  auto it = t.listeners.find(handle);
  if (it == t.listeners.end() || it->second->closed) return nullptr;
  return it->second;
}

bool is_current(RelayServerTables& t, const std::string& handle, const std::shared_ptr<ListenerSlot>& slot) {
  std::lock_guard<std::mutex> g(t.listeners_mu);
  auto it = t.listeners.find(handle);
  return it != t.listeners.end() && it->second == slot;
}

// --- deposits ---

// One address's deposits are written a few at a time and the rest wait
// their turn, so a flood from some addresses leaves the disk to everyone
// else. Each address waits on its own turns: a deposit that ends wakes one
// deposit of its own address, never those of every flooding address (all
// of which would wake only to take the lock every deposit needs, and sleep
// again). The wait holds no table lock, and ends at once when the relay
// stops: the deposit is then not answered (the connection is being shut
// down), so the client keeps the message and tries again later.
core::Status deposit_in_turn(Writer& w, ByteView payload, RelayServerTables& t, const std::string& client_addr,
                             std::stop_token stop) {
  const std::string key = rate_key(client_addr);
  const int most = std::max(t.limits.deposits_per_address, 1);
  {
    std::unique_lock<std::mutex> g(t.deposits_mu);
    DepositTurns& turns = t.deposit_turns[key];  // stays in place until both counts are 0
    if (turns.running >= most) {
      ++turns.waiting;
      const bool turn =
          turns.cv.wait_for(g, stop, t.limits.deposit_wait, [&] { return turns.running < most; }) &&
          !stop.stop_requested();
      --turns.waiting;
      if (!turn) {
        if (turns.running == 0 && turns.waiting == 0) t.deposit_turns.erase(key);
        g.unlock();
        if (stop.stop_requested()) return core::fail("");  // ends without an answer
        json e;
        e["error"] = "too many deposits from this address at once — wait a moment and try again";
        return write_relay_frame(w, relay_kind::kRefused, as_bytes(core::compact_json(e)));
      }
    }
    ++turns.running;
  }
  auto st = mail_store_reply(w, t.mailbox.get(), payload);
  {
    std::lock_guard<std::mutex> g(t.deposits_mu);
    auto it = t.deposit_turns.find(key);
    if (it != t.deposit_turns.end()) {
      DepositTurns& turns = it->second;
      --turns.running;
      if (turns.waiting > 0) turns.cv.notify_one();
      else if (turns.running == 0) t.deposit_turns.erase(it);
    }
  }
  return st;
}

// --- registration ---

core::Status do_register(WsConn& c, ByteView p, RelayServerTables& t) {
  if (p.empty()) return core::fail("the registration names nothing");
  std::size_t n = p[0];
  if (p.size() != n + 97) return core::fail("the registration has the wrong shape");
  ByteView hb = p.subspan(1, n);
  if (!check_utf8(hb)) return core::fail("the handle is not utf8");
  std::string handle = as_string(hb);
  Key32 key{};
  std::copy_n(p.begin() + 1 + n, 32, key.begin());
  CORE_TRY(verify_registration(handle, key, p.subspan(n + 33, 64)));

  std::optional<RendezvousEntry> binding;
  {
    std::lock_guard<std::mutex> g(t.rendezvous_mu);
    auto it = t.rendezvous.find(handle);
    if (it != t.rendezvous.end()) binding = it->second;
  }
  if (binding && lower_hex(binding->pubkey) != core::crypto::hex_encode(key))
    return core::fail("the handle " + handle + " is bound to another key at this relay; the registration is refused");

  auto slot = std::make_shared<ListenerSlot>(c.writer);
  slot->key = key;
  if (binding) slot->bound_ts = binding->ts;
  auto close_slot = [&] {
    std::lock_guard<std::mutex> g(slot->mu);
    slot->closed = true;
  };
  // The statement above is the same every time and can be recorded, so it
  // only opens the exchange: the client then signs a challenge fresh to
  // this connection. A client that does not (an older one, or a replay)
  // has its kind 2 as it expects, and nothing else: no slot, no offers,
  // no mail.
  Bytes challenge(relay_kind::kChallengeLen);
  if (auto r = core::crypto::random_fill(challenge); !r) return core::fail("random: " + r.error());
  if (auto w = slot->send(relay_kind::kRegistered, {}); !w) return w;
  keep_alive(c.reader.fd());
  if (auto w = slot->send(relay_kind::kChallenge, challenge); !w) return w;
  for (;;) {
    auto f = next_frame(c.reader, t.limits);
    if (!f) {
      close_slot();
      return core::ok();
    }
    if (f->kind != relay_kind::kProof) continue;
    if (auto v = verify_registration_proof(handle, key, challenge, f->payload); !v) {
      close_slot();
      return v;
    }
    break;
  }
  {
    std::lock_guard<std::mutex> g(t.listeners_mu);
    auto it = t.listeners.find(handle);
    if (it != t.listeners.end() && !it->second->closed) {
      const auto& held = it->second->bound_ts;
      bool same_key = it->second->key == slot->key;
      bool newer = slot->bound_ts && (!held || *slot->bound_ts > *held);
      if (!same_key && !newer) {
        close_slot();
        return core::fail("the handle " + handle +
                          " is registered on a live connection; a new registration needs a newer binding first");
      }
    }
    t.listeners[handle] = slot;
  }
  auto leave = [&] {
    close_slot();
    std::lock_guard<std::mutex> g(t.listeners_mu);
    auto it = t.listeners.find(handle);
    if (it != t.listeners.end() && it->second == slot) t.listeners.erase(it);
  };
  if (auto w = slot->send(relay_kind::kProven, {}); !w) {
    leave();
    return w;
  }

  std::set<std::string> handed;
  if (t.mailbox) {
    for (const mailbox::Held& h : t.mailbox->pending_for(handle)) {
      json d;
      d["env"] = h.envelope.env;
      d["from"] = h.envelope.from;
      d["id"] = h.id;
      d["ts"] = h.envelope.ts;
      if (!slot->send(relay_kind::kDelivery, as_bytes(core::compact_json(d)))) break;
      handed.insert(h.id);
    }
  }
  for (;;) {
    auto f = next_frame(c.reader, t.limits);
    if (!f) break;
    if (f->kind != relay_kind::kAck || !t.mailbox) continue;
    auto j = core::parse_json(as_string(f->payload));
    if (!j || !j->is_object() || !j->contains("id") || !(*j)["id"].is_string()) continue;
    std::string id = (*j)["id"].get<std::string>();
    // Only the connection that holds the registration deletes mail.
    if (!handed.count(id) || !is_current(t, handle, slot)) continue;
    t.mailbox->ack(id);
    handed.erase(id);
    t.log("tovu-contact: relay: mailbox handed over for " + handle);
  }
  leave();
  return core::ok();
}

// --- circuits ---

void pump(WsReader& from, WsWriter& to, Circuit& c, const RelayServerLimits& lim) {
  std::vector<std::uint8_t> buf(kPumpBuffer);
  for (;;) {
    auto idle_end = c.last() + lim.circuit_idle;
    if (Clock::now() >= idle_end) return;
    if (!wait_readable(from, core::net::Deadline::at(idle_end))) continue;  // recheck the other side's traffic
    from.timeouts.each = lim.frame;
    auto n = from.read_some(buf);
    if (!n) return;
    c.touch();
    if (!to.write_all(ByteView(buf.data(), *n))) return;
  }
}

// Ends one side: both sockets are shut down so the other pump stops, and
// this side waits for it, so neither socket is closed under a pump.
void finish(Circuit& c, int a, int b) {
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
  std::unique_lock<std::mutex> g(c.mu);
  --c.running;
  c.cv.notify_all();
  c.cv.wait(g, [&] { return c.running == 0; });
}

core::Status do_bridge(WsConn& c, ByteView p, RelayServerTables& t, const std::string& client_addr, std::stop_token stop) {
  if (p.empty()) return core::fail("the bridge names nothing");
  std::size_t n = p[0];
  if (p.size() < n + 2 || p.size() != n + 2 + p[n + 1]) return core::fail("the bridge has the wrong shape");
  ByteView from = p.subspan(1, n), to = p.subspan(n + 2);
  if (!check_utf8(from) || !check_utf8(to)) return core::fail("handle not utf8");

  auto slot = live_slot(t, as_string(to));
  if (!slot) {
    json off;
    off["mail"] = t.mailbox != nullptr;
    CORE_TRY(write_relay_frame(c.writer, relay_kind::kOffline, as_bytes(core::compact_json(off))));
    if (!t.mailbox) return core::ok();
    c.reader.timeouts.each = t.limits.first_frame;
    auto f = read_relay_frame(c.reader);
    if (!f || f->kind != relay_kind::kDeposit) return core::ok();
    return deposit_in_turn(c.writer, f->payload, t, client_addr, stop);
  }

  std::uint32_t sid = t.next_session.fetch_add(1);
  CORE_TRY(write_relay_frame(c.writer, relay_kind::kReady, be32(sid)));
  auto pending = std::make_shared<PendingWs>();
  pending->caller = &c;
  {
    std::lock_guard<std::mutex> g(t.pending_mu);
    auto& place = t.pending_circuits[sid];
    if (place) {  // only after the ids wrapped round
      std::lock_guard<std::mutex> pg(place->mu);
      place->cancelled = true;
      place->cv.notify_all();
    }
    place = pending;
  }
  Bytes offer(from.begin(), from.end());
  offer.insert(offer.begin(), static_cast<std::uint8_t>(n));
  auto id = be32(sid);
  offer.insert(offer.end(), id.begin(), id.end());
  auto take_back = [&] {
    std::lock_guard<std::mutex> g(t.pending_mu);
    auto it = t.pending_circuits.find(sid);
    if (it != t.pending_circuits.end() && it->second == pending) {
      t.pending_circuits.erase(it);
      return true;
    }
    return false;
  };
  if (auto w = slot->send(relay_kind::kOffer, offer); !w) {
    if (take_back()) return w;
  }

  std::unique_lock<std::mutex> g(pending->mu);
  pending->cv.wait_for(g, stop, t.limits.unjoined, [&] { return pending->joined || pending->cancelled; });
  if (!pending->joined && !pending->cancelled) {
    g.unlock();
    if (take_back()) return core::ok();  // never joined: the caller's connection ends
    g.lock();
    // A joiner took it out of the table just now and is about to start.
    pending->cv.wait(g, [&] { return pending->joined || pending->cancelled; });
  }
  if (!pending->joined) return core::ok();
  auto circuit = pending->circuit;
  WsConn* joiner = pending->joiner;
  g.unlock();
  pump(c.reader, joiner->writer, *circuit, t.limits);
  finish(*circuit, c.reader.fd(), joiner->reader.fd());
  return core::ok();
}

core::Status do_join(WsConn& c, ByteView p, RelayServerTables& t) {
  if (p.size() < 4) return core::fail("the join names no session");
  std::uint32_t sid = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  std::shared_ptr<PendingWs> pending;
  {
    std::lock_guard<std::mutex> g(t.pending_mu);
    auto it = t.pending_circuits.find(sid);
    if (it == t.pending_circuits.end()) return core::fail("no such session");
    pending = it->second;
    t.pending_circuits.erase(it);
  }
  auto circuit = std::make_shared<Circuit>();
  WsConn* caller = nullptr;
  {
    std::lock_guard<std::mutex> g(pending->mu);
    if (pending->cancelled) return core::fail("no such session");
    pending->joiner = &c;
    pending->circuit = circuit;
    pending->joined = true;
    caller = pending->caller;
    pending->cv.notify_all();
  }
  pump(c.reader, caller->writer, *circuit, t.limits);
  finish(*circuit, c.reader.fd(), caller->reader.fd());
  return core::ok();
}

// --- presence ---

core::Status do_presence(WsConn& c, ByteView p, RelayServerTables& t) {
  auto j = core::parse_json(as_string(p));
  if (!j) return core::fail("an unreadable presence question: " + j.error());
  std::string handle;
  if (j->is_object() && j->contains("handle") && (*j)["handle"].is_string()) handle = (*j)["handle"].get<std::string>();
  bool online = !handle.empty() && live_slot(t, handle) != nullptr;
  json a;
  a["handle"] = handle;
  a["online"] = online;
  return write_relay_frame(c.writer, relay_kind::kPresent, as_bytes(core::compact_json(a)));
}

}  // namespace

core::Status ListenerSlot::send(std::uint8_t kind, ByteView payload) {
  std::lock_guard<std::mutex> g(mu);
  if (closed) return core::fail("writing: the listener's connection has ended");
  return write_relay_frame(writer, kind, payload);
}

std::string rate_key(const std::string& addr) {
  in6_addr a6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return addr;
  char buf[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  std::fill(std::begin(a6.s6_addr) + 8, std::end(a6.s6_addr), std::uint8_t{0});
  ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

bool charge_rate(RelayServerTables& t, const std::string& addr, Clock::time_point now) {
  const RelayServerLimits& lim = t.limits;
  auto refill = [&](Bucket& b) {
    // A clock read earlier than the last one adds nothing and is not
    // kept, so it can neither block nor refill the bucket.
    if (now <= b.last) return;
    double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(b.tokens + lim.refill_per_sec * secs, lim.bucket_size);
    b.last = now;
  };
  const std::string key = rate_key(addr);
  std::lock_guard<std::mutex> g(t.rate_mu);
  RateTable& rt = t.rate_table;
  auto drop = [&](std::unordered_map<std::string, RateTable::Entry>::iterator it) {
    rt.by_use.erase(it->second.use);
    rt.buckets.erase(it);
  };
  if (now - t.rate_pruned >= kPrunePeriod) {
    // A bucket that has filled up again is the same as no bucket.
    for (auto it = rt.buckets.begin(); it != rt.buckets.end();) {
      Bucket b = it->second.bucket;
      refill(b);
      auto next = std::next(it);
      if (b.tokens >= lim.bucket_size) drop(it);
      it = next;
    }
    t.rate_pruned = now;
  }
  auto it = rt.buckets.find(key);
  if (it == rt.buckets.end()) {
    while (!rt.buckets.empty() && rt.buckets.size() >= std::max<std::size_t>(lim.max_rate_buckets, 1))
      drop(rt.buckets.find(rt.by_use.front()));
    rt.by_use.push_back(key);
    it = rt.buckets.emplace(key, RateTable::Entry{Bucket{lim.bucket_size, now}, std::prev(rt.by_use.end())}).first;
  } else {
    rt.by_use.splice(rt.by_use.end(), rt.by_use, it->second.use);
  }
  Bucket& b = it->second.bucket;
  refill(b);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

core::Status relay_handle(WsConn& conn, const std::string& client_addr, RelayServerTables& t, std::stop_token stop,
                          core::net::Conn* net) {
  auto first = read_relay_frame(conn.reader);
  if (!first) return first.take_error();
  if (net) net->set_idle(false);
  conn.reader.timeouts = WsTimeouts{t.limits.frame, core::net::Deadline::never()};
  if (!charge_rate(t, client_addr)) {
    json e;
    e["error"] = "too many requests from this address — wait a moment and try again";
    (void)write_relay_frame(conn.writer, relay_kind::kRateLimited, as_bytes(core::compact_json(e)));
    return core::fail("rate limited (" + client_addr + ")");
  }
  const ByteView p = first->payload;
  switch (first->kind) {
    case relay_kind::kRegister: return do_register(conn, p, t);
    case relay_kind::kBridge: return do_bridge(conn, p, t, client_addr, stop);
    case relay_kind::kJoin: return do_join(conn, p, t);
    case relay_kind::kDeposit:
      if (!t.mailbox) return mail_store_reply(conn.writer, nullptr, p);
      return deposit_in_turn(conn.writer, p, t, client_addr, stop);
    case relay_kind::kBind: return handle_bind(conn.writer, p, t);
    case relay_kind::kLookup: return handle_lookup(conn.writer, p, t);
    case relay_kind::kList: return handle_list(conn.writer, p, t);
    case relay_kind::kSearch: return handle_search(conn.writer, p, t);
    case relay_kind::kRate: return handle_rate(conn.writer, p, t);
    case relay_kind::kPresence: return do_presence(conn, p, t);
    default: return core::fail("unknown relay frame");
  }
}

}  // namespace transport
