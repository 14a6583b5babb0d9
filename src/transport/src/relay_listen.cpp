/*
 * Keeps a handle reachable through relays. A background thread repeats one cycle: it publishes a
 * signed binding at each configured relay, then registers at the home relay and listens there
 * until the connection ends, and waits before starting again. Offers heard while listening become
 * jobs in a bounded pool, and each job joins its circuit over a separate connection and serves it.
 * Mailbox deliveries are opened, stored and acknowledged on the listening connection itself. A
 * stop request shuts down the sockets, which is what wakes threads blocked in a read.
 */
#include "transport/relay_listen.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "core/crypto/hash.h"
#include "core/json.h"
#include "mailbox/envelope.h"
#include "transport/relay_client.h"
#include "transport/relay_frame.h"
#include "transport/statements.h"

namespace transport {
namespace {

namespace cc = core::crypto;
using nlohmann::json;



// While it lives, a stop request shuts the connection's socket down, so a
// read that waits without limit ends at once.
class StopShutsDown {
 public:
  // Declare the guard after the connection, so that it is destroyed first: the stop_callback
  // destructor waits for a callback running on another thread, so shutdown() cannot hit a
  // descriptor number that was closed and reused. If stop was already requested, the callback runs
  // right here in the constructor.
  StopShutsDown(std::stop_token stop, const WsConn& c)
      : cb_(stop, [fd = c.reader.fd()] { ::shutdown(fd, SHUT_RDWR); }) {}

 private:
  std::stop_callback<std::function<void()>> cb_;
};

std::string text_field(const json& j, const char* key, const std::string& dflt) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return dflt;
}

// Why an opened delivery could not be stored, or the stored coordinate.
core::Result<StoredMail> open_and_store(const json& d, const std::string& from, const RelayClientConfig& cfg,
                                         std::string& text) {
  auto env = cc::base64_decode(text_field(d, "env", ""));
  if (!env) return core::fail("the envelope is not base64");
  auto plain = mailbox::open_with(cfg.serve.identity, *env);
  if (!plain) return plain.take_error();
  if (!base::valid_utf8(*plain)) return core::fail("the envelope does not hold text");
  text = cc::as_text(*plain);
  if (!cfg.store_mail) return core::fail("this program keeps no mailbox messages");
  // The digest is taken over the decoded but still sealed envelope, so the same envelope handed
  // over twice arrives with the same digest.
  return cfg.store_mail(from, text, cc::sha256_hex(*env));
}

}  // namespace

// The first configured relay is the one listened at; cfg.reach counts only when the list is empty.
std::string home_relay(const RelayClientConfig& cfg) { return cfg.relays.empty() ? cfg.reach : cfg.relays.front(); }

// Layout: one length byte, the handle, the public key, the signature. The handle "ann" gives 3,
// 'a', 'n', 'n' and then the key. The limit of 255 is the largest value the length byte can hold.
core::Result<Bytes> registration_payload(const std::string& handle, const Ed25519Key& identity) {
  if (handle.size() > 255) return core::fail("a handle of more than 255 bytes cannot register at a relay");
  auto sig = cc::ed25519_sign(identity, cc::as_bytes(registration_statement(handle, identity.public_key)));
  if (!sig) return sig.take_error();
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(handle.size()));
  p.insert(p.end(), handle.begin(), handle.end());
  p.insert(p.end(), identity.public_key.begin(), identity.public_key.end());
  p.insert(p.end(), sig->begin(), sig->end());
  return p;
}

// The signature covers the challenge as well as the handle and key, so a proof made for one
// challenge does not fit another. The size is checked before anything is signed.
core::Result<Bytes> registration_proof(const std::string& handle, const Ed25519Key& identity, ByteView challenge) {
  if (challenge.size() != relay_kind::kChallengeLen) return core::fail("the relay's challenge has the wrong shape");
  auto sig = cc::ed25519_sign(identity, cc::as_bytes(registration_proof_statement(handle, identity.public_key, challenge)));
  if (!sig) return sig.take_error();
  return Bytes(sig->begin(), sig->end());
}

// A reach goes into both the signed statement and the JSON; without one the JSON has no "reach"
// member at all. The time is passed in so that the signed and the sent value are the same.
std::string binding_payload(const std::string& handle, const Ed25519Key& identity, std::uint64_t ts,
                            const std::optional<std::string>& reach) {
  const std::string pub = cc::hex_encode(identity.public_key);
  auto sig = cc::ed25519_sign(identity, cc::as_bytes(binding_statement(handle, pub, ts, reach)));
  json b;
  b["handle"] = handle;
  b["pub"] = pub;
  if (reach) b["reach"] = *reach;
  b["sig"] = sig ? cc::hex_encode(*sig) : std::string();
  b["ts"] = ts;
  return core::compact_json(b);
}

// Reads a length byte n, n bytes of caller name and a four-byte big-endian session, which needs n
// + 5 bytes in all. For "ann" n is 3, so at least 8 bytes are needed and the session sits at bytes
// 4 to 7; 0, 0, 1, 2 there means 258. Bytes after that are ignored.
std::optional<Offer> parse_offer(ByteView p) {
  if (p.empty()) return std::nullopt;
  std::size_t n = p[0];
  if (p.size() < n + 5) return std::nullopt;
  Offer o;
  o.caller = base::utf8_lossy(cc::as_text(p.subspan(1, n)));
  ByteView id = p.subspan(1 + n, 4);
  o.session = (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) | id[3];
  return o;
}

// A failure returned from here ends the listening connection, so only a failed write of the
// acknowledgement returns one. A delivery that cannot be parsed, opened or stored returns ok
// without an acknowledgement, and listening goes on.
core::Status take_delivery(ByteView payload, const RelayClientConfig& cfg, Writer& w) {
  auto d = core::parse_json(cc::as_text(payload));
  if (!d) return core::ok();  // not JSON: dropped, not acknowledged
  const std::string id = text_field(*d, "id", "");
  const std::string from = text_field(*d, "from", "?");
  std::string text;
  auto stored = open_and_store(*d, from, cfg, text);
  if (!stored) {
    // Not acknowledged: the relay offers it again at the next registration.
    cfg.log("tovu-contact: mailbox: an envelope from " + from + " could not be opened: " + stored.error());
    return core::ok();
  }
  if (stored->again) {
    cfg.log("tovu-contact: mailbox: message from " + from + " handed over again; already held at " + stored->coord);
  } else {
    cfg.log("tovu-contact: mailbox: message from " + from + " written at " + stored->coord);
  }
  // The follow-up runs after the message is stored and before the relay is told, on the listening
  // thread, so the next frame waits for it.
  if (stored->then) stored->then();
  json ack;
  ack["id"] = id;
  return write_relay_frame(w, relay_kind::kAck, cc::as_bytes(core::compact_json(ack)));
}

// The home relay gets a binding without a reach. The other relays get one that names the home
// relay, since that is where this client registers and listens. Anything but a kBound answer is a
// failure, reported with the relay's text.
core::Status publish_binding(const std::string& relay, const RelayClientConfig& cfg, std::stop_token stop) {
  const std::string home = home_relay(cfg);
  std::optional<std::string> reach;
  if (relay != home) reach = home;
  auto c = relay_connect(relay);
  if (!c) return c.take_error();
  StopShutsDown guard(stop, *c);
  std::string b = binding_payload(cfg.handle, cfg.serve.identity, mailbox::now_secs(), reach);
  CORE_TRY(write_relay_frame(c->writer, relay_kind::kBind, cc::as_bytes(b)));
  auto f = read_relay_frame(c->reader);
  if (!f) return f.take_error();
  if (f->kind != relay_kind::kBound)
    return core::fail("the relay did not take the binding: " + base::utf8_lossy(cc::as_text(f->payload)));
  return core::ok();
}

// Blocks for as long as the connection lasts. The payload is built before connecting, so a handle
// that is too long fails without network traffic. After kRegistered the loop answers challenges,
// passes offers on and takes deliveries; frames of other kinds are read and ignored.
core::Status register_and_listen(const std::string& home, const RelayClientConfig& cfg, std::stop_token stop,
                                 const std::function<void(const Offer&)>& on_offer) {
  auto reg = registration_payload(cfg.handle, cfg.serve.identity);
  if (!reg) return reg.take_error();
  auto c = relay_connect(home);
  if (!c) return c.take_error();
  StopShutsDown guard(stop, *c);
  // From here on a read waits without limit: the relay speaks when it has
  // something. Writes keep their limit.
  c->reader.timeouts.each.reset();
  CORE_TRY(write_relay_frame(c->writer, relay_kind::kRegister, *reg));
  auto f = read_relay_frame(c->reader);
  if (!f) return f.take_error();
  if (f->kind != relay_kind::kRegistered) return core::fail("the relay did not accept the registration");
  // The relay then challenges this connection and holds the handle for it
  // once the answer verifies (kind 31). An older relay sends no challenge:
  // its kind 2 was the whole registration, shown with its first frame.
  bool announced = false;
  auto announce = [&] {
    if (announced) return;
    announced = true;
    cfg.log("tovu-contact: registered as " + cfg.handle + " at the relay " + home);
  };
  for (;;) {
    auto next = read_relay_frame(c->reader);
    // A stop shuts the socket down and makes this read fail, so the failure counts as a normal end
    // if stop was requested. Otherwise the read's own error is returned.
    if (!next) return stop.stop_requested() ? core::ok() : next.take_error();
    if (next->kind == relay_kind::kProven) {
      announce();
      continue;
    }
    if (next->kind != relay_kind::kChallenge) announce();
    if (next->kind == relay_kind::kOffer) {
      // A malformed offer is skipped. The callback runs on this thread, so it has to return
      // quickly or deliveries and challenges wait behind it.
      if (auto o = parse_offer(next->payload)) on_offer(*o);
    } else if (next->kind == relay_kind::kChallenge) {
      auto proof = registration_proof(cfg.handle, cfg.serve.identity, next->payload);
      if (!proof) return proof.take_error();
      CORE_TRY(write_relay_frame(c->writer, relay_kind::kProof, *proof));
    } else if (next->kind == relay_kind::kDelivery) {
      CORE_TRY(take_delivery(next->payload, cfg, c->writer));
    }
  }
}

// Each circuit uses a new connection and names its session in the first frame, so the listening
// connection stays free for further offers.
core::Status join_and_serve(const std::string& reach, std::uint32_t session, const RelayClientConfig& cfg,
                            std::stop_token stop) {
  auto c = relay_connect(reach);
  if (!c) return c.take_error();
  StopShutsDown guard(stop, *c);
  // The handshake has a whole deadline of its own; the session after it
  // may stay idle as long as both sides like.
  c->reader.timeouts.each.reset();
  c->reader.timeouts.overall = core::net::Deadline::after(cfg.circuit_handshake);
  // Big-endian, the reverse of parse_offer: session 258 becomes 0, 0, 1, 2.
  Bytes id{static_cast<std::uint8_t>(session >> 24), static_cast<std::uint8_t>(session >> 16),
           static_cast<std::uint8_t>(session >> 8), static_cast<std::uint8_t>(session)};
  CORE_TRY(write_relay_frame(c->writer, relay_kind::kJoin, id));
  // The callback runs once the handshake has succeeded and lifts the overall deadline; without it
  // the session would be cut off when the handshake time ran out.
  auto st = serve_stream(c->reader, c->writer, cfg.allow, cfg.serve,
                         [&] { c->reader.timeouts.overall = core::net::Deadline::never(); });
  // After a stop the result may only reflect the socket being shut down, so it is not reported as
  // an error.
  if (stop.stop_requested()) return core::ok();
  return st;
}

void run_cycles(std::shared_ptr<const RelayClientConfig> cfg, std::shared_ptr<core::net::WorkerPool> pool,
                std::stop_token stop);

// The pool size is read from cfg_, so cfg_ must be declared before circuits_ in the class. A
// configured maximum of 0 still gives one circuit.
RelayClient::RelayClient(RelayClientConfig cfg)
    : cfg_(std::make_shared<const RelayClientConfig>(std::move(cfg))),
      circuits_(std::make_shared<core::net::WorkerPool>(std::max<std::size_t>(cfg_->max_circuits, 1))) {}

core::Result<std::unique_ptr<RelayClient>> RelayClient::start(RelayClientConfig cfg) {
  std::unique_ptr<RelayClient> c(new RelayClient(std::move(cfg)));
  if (!c->loop_.submit([cfg = c->cfg_, pool = c->circuits_](std::stop_token st) { run_cycles(cfg, pool, st); }))
    return core::fail("the relay client's thread could not be started");
  return c;
}

RelayClient::~RelayClient() { stop(core::net::Deadline::after(std::chrono::seconds(5))); }

// Both stops are called before their results are combined; writing them directly into the && would
// skip the circuits whenever the loop missed its deadline. The two share one deadline.
bool RelayClient::stop(core::net::Deadline d) {
  bool loop = loop_.stop(d);
  bool circuits = circuits_->stop(d);
  return loop && circuits;
}

// The thread keeps its own share of the settings and the circuit pool, so
// a thread let go at a stop deadline never reaches a destroyed client.
void run_cycles(std::shared_ptr<const RelayClientConfig> cfg, std::shared_ptr<core::net::WorkerPool> pool,
                std::stop_token stop) {
  const std::string home = home_relay(*cfg);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    // Bindings are published again in every cycle, so also after a lost listening connection. A
    // relay that fails is logged and the next one is still tried. With no relays configured this
    // loop does nothing and the client just listens at cfg.reach.
    for (const std::string& relay : cfg->relays) {
      if (stop.stop_requested()) return;
      auto st = publish_binding(relay, *cfg, stop);
      if (st) {
        cfg->log("tovu-contact: published handle " + cfg->handle + " at the relay (" + relay + ")");
      } else if (!stop.stop_requested()) {
        cfg->log("tovu-contact: relay binding at " + relay + ": " + st.error());
      }
    }
    auto ended = register_and_listen(home, *cfg, stop, [&](const Offer& o) {
      // Everything is captured by value because the job can outlive this offer and this cycle. It
      // gets the pool's stop token, not the listener's, so a circuit can go on after the listening
      // connection drops.
      bool taken = pool->submit([cfg, home, o](std::stop_token st) {
        auto r = join_and_serve(home, o.session, *cfg, st);
        if (!r) cfg->log("tovu-contact: relay circuit from " + o.caller + ": " + r.error());
      });
      if (!taken) cfg->log("tovu-contact: relay circuit from " + o.caller + ": too many circuits at once; the offer was dropped");
    });
    if (stop.stop_requested()) return;
    cfg->log("tovu-contact: relay listener: " + (ended ? std::string("the relay closed the connection") : ended.error()));
    std::unique_lock<std::mutex> g(mu);
    // Nothing notifies cv and the predicate stays false, so this is a sleep of cfg->retry that a
    // stop request cuts short.
    cv.wait_for(g, stop, cfg->retry, [] { return false; });
  }
}

}  // namespace transport
