/*
 * Sends an operation or a file to a handle through a relay. The relay is first asked to bridge the
 * two handles, and its answer decides the path: a ready circuit carries a secured session pinned
 * to the recipient's key, while an offline recipient leaves the connection open for a mailbox
 * deposit. Only operations take the mailbox path; files need a live circuit. The connection that
 * asked for the bridge is the one used afterwards, so it is handed along with each result.
 */
#include "transport/relay_push.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "core/json.h"
#include "mailbox/envelope.h"
#include "mailbox/sender_proof.h"
#include "transport/push.h"
#include "transport/relay_client.h"
#include "transport/relay_frame.h"

namespace transport {
namespace {

namespace cc = core::crypto;
using nlohmann::json;


}  // namespace

// Each name follows its own length byte, which is why neither may exceed 255 bytes. "ann" to "bob"
// gives 3, "ann", 3, "bob", eight bytes in all.
core::Result<Bytes> bridge_payload(const std::string& from, const std::string& to) {
  if (from.size() > kMaxHandleLen || to.size() > kMaxHandleLen)
    return core::fail("a handle of more than 255 bytes cannot be named to a relay");
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(from.size()));
  p.insert(p.end(), from.begin(), from.end());
  p.push_back(static_cast<std::uint8_t>(to.size()));
  p.insert(p.end(), to.begin(), to.end());
  return p;
}

// Returns the connection together with the answer, because the circuit or the deposit that follows
// has to run on this same connection.
core::Result<BridgeAnswer> ask_bridge(const std::string& relay, const std::string& from, const std::string& to) {
  // Refused before anything is sent.
  auto req = bridge_payload(from, to);
  if (!req) return req.take_error();
  auto c = relay_connect(relay);
  if (!c) return c.take_error();
  CORE_TRY(write_relay_frame(c->writer, relay_kind::kBridge, *req));
  auto f = read_relay_frame(c->reader);
  if (!f) return f.take_error();
  return BridgeAnswer{std::move(*c), std::move(*f)};
}

core::Result<BridgeResult> open_relay_circuit(const std::string& relay, const std::string& from,
                                              const std::string& to) {
  auto b = ask_bridge(relay, from, to);
  if (!b) return b.take_error();
  // f refers to b->answer. The moves below take only b->conn, so f stays valid through all the
  // tests.
  const RelayFrame& f = b->answer;
  // A kReady frame counts only with a payload of exactly four bytes; any other size falls through
  // to the last failure.
  if (f.kind == relay_kind::kReady && f.payload.size() == 4) return BridgeResult(RelayCircuit{std::move(b->conn)});
  if (f.kind == relay_kind::kMessage) return core::fail("the relay says: " + base::utf8_lossy(cc::as_text(f.payload)));
  // An offline recipient is a success of another type, not an error, so the caller can still use
  // the connection for a deposit.
  if (f.kind == relay_kind::kOffline) return BridgeResult(RecipientOffline{std::move(b->conn)});
  if (f.kind == relay_kind::kRateLimited) return core::fail(kRateLimitedText);
  return core::fail("the relay did not open a circuit");
}

core::Result<std::string> deposit_to_mailbox(WsConn& conn, const Ed25519Key& identity, const std::string& from,
                                             const std::string& to, const Key32& pin, std::string_view op) {
  // Signed inside the seal, so the recipient can tell us from anyone who
  // merely names us to the relay.
  auto env = mailbox::seal_to(pin, cc::as_bytes(mailbox::sign_sealed_op(identity, op)));
  if (!env) return env.take_error();
  json d;
  d["env"] = cc::base64_encode(*env);
  d["from"] = from;
  d["to"] = to;
  d["ttl"] = 0;
  CORE_TRY(write_relay_frame(conn.writer, relay_kind::kDeposit,
                             cc::as_bytes(core::compact_json(d))));
  auto f = read_relay_frame(conn.reader);
  if (!f) {
    // The deposit left: the relay may have kept it.
    core::Error e = f.take_error();
    // Marked unknown so that a caller does not take it for a deposit that never happened; sending
    // again could leave the message twice. Failures before this point keep their own kind.
    e.kind = core::ErrorKind::unknown;
    return e;
  }
  auto parsed = core::parse_json(cc::as_text(f->payload));
  // An answer that is not JSON becomes null, which makes the member tests below fall back to
  // defaults. A kStored frame without a usable "expires_at" is therefore still a success, reported
  // with expiry 0.
  json a = parsed ? *parsed : json();
  if (f->kind == relay_kind::kStored) {
    std::uint64_t expires = a.is_object() && a.contains("expires_at") && core::is_u64(a["expires_at"])
                                ? a["expires_at"].get<std::uint64_t>()
                                : 0;
    return "left in the relay's mailbox for " + to + ": it expires at " + std::to_string(expires) +
           " (unix seconds), and the relay only hands it over to that handle";
  }
  if (f->kind == relay_kind::kRefused) {
    if (a.is_object() && a.contains("error") && a["error"].is_string()) return core::fail(a["error"].get<std::string>());
    return core::fail("the relay refused the mailbox");
  }
  return core::fail("the relay did not acknowledge the mailbox");
}

// The caller gets a string either way: the far side's answer over a circuit, or a sentence saying
// the message was left in the mailbox.
core::Result<std::string> push_via_relay(const std::string& relay, const Ed25519Key& identity,
                                         const std::string& from, const std::string& to, const Key32& pin,
                                         std::string_view op) {
  auto b = open_relay_circuit(relay, from, to);
  if (!b) return b.take_error();
  if (auto* off = std::get_if<RecipientOffline>(&*b)) return deposit_to_mailbox(off->conn, identity, from, to, pin, op);
  // c refers into *b, so b has to stay alive until push_over returns.
  WsConn& c = std::get<RelayCircuit>(*b).conn;
  return push_over(c.reader, c.writer, pin, identity, op);
}

core::Result<std::string> push_file_via_relay(const std::string& relay, const Ed25519Key& identity,
                                              const std::string& from, const std::string& to, const Key32& pin,
                                              const std::string& name, ByteView data) {
  auto b = open_relay_circuit(relay, from, to);
  if (!b) return b.take_error();
  if (std::holds_alternative<RecipientOffline>(*b))
    return core::fail(to + " is not connected; files are not left in the relay's mailbox yet \xE2\x80\x94 the mailbox "
                           "carries messages, not files");
  WsConn& c = std::get<RelayCircuit>(*b).conn;
  // The handshake takes the recipient's pinned key, and file_ops works with the keys it yields, so
  // the file is sent only after it has succeeded.
  auto keys = client_handshake(c.reader, c.writer, pin, identity);
  if (!keys) return keys.take_error();
  auto answer = file_ops(c.reader, c.writer, *keys, from, to, name, data);
  if (!answer) return answer.take_error();
  // The far side may close right after its answer.
  (void)write_exact(c.writer, frame(kKindEnd, 0, {}));
  return answer;
}

}  // namespace transport
