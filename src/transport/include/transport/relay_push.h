// Deliveries through a relay: the sender asks the relay (bridge request)
// to join it to the recipient's handle and runs the ordinary peer session
// inside that circuit. A message for a recipient who is not connected is
// sealed to the recipient's key (TTX1) and left in the relay's mailbox; a
// file is refused then.
//
// Thread-safe: every call owns its connection; nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "transport/handshake.h"
#include "transport/relay_frame.h"
#include "transport/ws.h"

namespace transport {

// The one-byte lengths of the bridge request carry at most 255 bytes.
inline constexpr std::size_t kMaxHandleLen = 255;

// What the relay made of a bridge request.
struct RelayCircuit {
  WsConn conn;  // joined to the recipient; the peer session runs inside
};
struct RecipientOffline {
  WsConn conn;  // still open: a deposit may follow on it
};
using BridgeResult = std::variant<RelayCircuit, RecipientOffline>;

// The bridge request's payload; fails for a handle over 255 bytes.
core::Result<Bytes> bridge_payload(const std::string& from, const std::string& to);

// The connection and the relay's first answer to the bridge request, not
// yet judged: a push and a call read that answer differently.
struct BridgeAnswer {
  WsConn conn;
  RelayFrame answer;
};
core::Result<BridgeAnswer> ask_bridge(const std::string& relay, const std::string& from, const std::string& to);

// Connects, sends the bridge request and reads the answer: a circuit, the
// recipient offline, or the failure ("the relay says: {text}", "the relay
// did not open a circuit", the connection's).
core::Result<BridgeResult> open_relay_circuit(const std::string& relay, const std::string& from,
                                              const std::string& to);

// Seals op (with the sender's proof) to pin and leaves it on the offline
// connection; the note
// "left in the relay's mailbox for {to}: it expires at {t} (unix
// seconds), and the relay only hands it over to that handle".
core::Result<std::string> deposit_to_mailbox(WsConn& conn, const Ed25519Key& identity, const std::string& from,
                                             const std::string& to, const Key32& pin, std::string_view op);

// One operation through the relay: the far side's answer, or the mailbox
// note when the recipient is not connected.
core::Result<std::string> push_via_relay(const std::string& relay, const Ed25519Key& identity,
                                         const std::string& from, const std::string& to, const Key32& pin,
                                         std::string_view op);

// One file through a relay circuit: the opened answer to "file-end".
core::Result<std::string> push_file_via_relay(const std::string& relay, const Ed25519Key& identity,
                                              const std::string& from, const std::string& to, const Key32& pin,
                                              const std::string& name, ByteView data);

}  // namespace transport
