#include "transport/call.h"
#include "transport/frame.h"
#include "transport/handshake.h"
#include "transport/relay_push.h"

namespace transport {

core::Result<CallResult> call_via_relay(const std::string& relay, const core::crypto::Ed25519Key& identity,
                                        const CallArgs& args, const Key32& pin) {
  auto b = ask_bridge(relay, args.from, args.to);
  if (!b) return b.take_error();
  if (b->answer.kind == relay_kind::kOffline) {
    CallResult r;
    r.note = args.to + " is offline";
    return r;
  }
  // Unlike a push, a call does not pass the relay's own text on, and any
  // payload of "circuit ready" opens it: the session id is not used.
  if (b->answer.kind != relay_kind::kReady) return core::fail("the relay did not open a circuit");
  WsConn& c = b->conn;
  auto keys = client_handshake(c.reader, c.writer, pin, identity);
  if (!keys) return keys.take_error();
  auto res = call_body(c.reader, c.writer, *keys, args);
  (void)write_exact(c.writer, frame(kKindEnd, 0, {}));
  return res;
}

}  // namespace transport
