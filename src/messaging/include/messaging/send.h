// Sending: one message to one handle (`send_message`), the key a send
// trusts (`resolve_pin_for_send`) and a group message to every member
// (`send_group_message`).
//
// A send blocks the caller's thread for the network exchange and holds no
// lock meanwhile. Only a delivered message changes anything here: the
// handle's binding, a sent copy on plane 3 and a "sent" inbox line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/ed25519.h"
#include "messaging/state.h"

namespace messaging {

// An Ed25519 public key in hex (trimmed, 32 bytes, a curve point).
using core::crypto::parse_pubkey_hex;

// The relay this program registers at and sends through by default: the
// first configured relay address, never the whole comma-separated list.
std::optional<std::string> home_relay(const shell::App& app);

// The outcome of a delivered message. When the message was delivered but
// the local copy could not be written, `coord` is empty and `local_error`
// says why: the message must not be sent again.
struct Sent {
  std::string coord;  // the sent copy, "c.z.y.x"
  std::string note;   // what the transport returned (the peer's answer)
  std::optional<std::string> local_error;
};

// Routes by the trimmed peer text: with a '/' through that relay, else
// direct to host:port; blank through the home relay. An error result
// means nothing changed here; its kind is core::ErrorKind::unknown when
// the message left and no answer came (it may still arrive), else nothing
// was delivered. `id` is the message's identity, by which the receiver
// knows a copy sent again; a fresh one when empty.
core::Result<Sent> send_message(Messaging& m, const std::string& to, const std::string& peer, const Key32& pin,
                                const std::string& text, const std::string& id = "");

// The message operation send_message pushes, compact JSON.
std::string message_op(const std::string& from, const std::string& to, const std::string& text, std::uint64_t ts,
                       const std::string& id);
// A fresh message identity: 16 random bytes in hex (empty when the random
// source fails; the message then goes without one).
std::string new_message_id();
// A send's failure in words: an unknown outcome says the message may still
// arrive; anything else that it was not sent.
std::string failure_note(const core::Error& e);

struct PinError {
  int status = 400;  // 400 a refusal, 502 the relay did not answer
  std::string text;
};
struct Pin {
  Key32 key{};
  bool from_relay = false;           // the key came from a rendezvous record
  std::optional<std::string> reach;  // the record's relay, when it names one
};
// A typed pin wins; otherwise the relay's rendezvous record, refused when
// it names another key than the one bound to the handle. `what` names the
// send in the no-relay refusal ("a send", "a message").
std::variant<Pin, PinError> resolve_pin_for_send(Messaging& m, const std::string& to, const std::string& peer,
                                                 const std::string& pin, const std::string& what = "a send");

// The refusal when a key is pinned for `handle` and `key_hex` names
// another one (hex compared without regard to case); nothing otherwise.
// Every send that takes a key from a relay passes this check.
std::optional<PinError> pinned_key_conflict(Messaging& m, const std::string& handle, const std::string& key_hex);

// One member's outcome: reached (delivered, or kept in the relay's
// mailbox for them), and the outcome in words.
struct MemberOutcome {
  std::string handle;
  bool reached = false;
  std::string note;
  bool operator==(const MemberOutcome&) const = default;
};
using GroupOutcomes = std::vector<MemberOutcome>;
// Delivers the text to every member other than ourselves through the home
// relay (a bound member by its binding), then, when any member was reached
// (or none was to be tried), keeps one "sent" copy whose "to" names the
// members reached and whose "undelivered" names the others with why, and
// one inbox line. Fails whole only without a relay or when the copy cannot
// be stored.
core::Result<GroupOutcomes> send_group_message(Messaging& m, const GroupRecord& group, const std::string& text);
// The outcomes in words: "sent to 1 of 2 members; carol: not reachable
// (no relay record)".
std::string group_summary(const GroupOutcomes& out);
// The members not reached with why, "carol: not reachable (no relay
// record)", joined with "; "; empty when every member was reached.
std::string undelivered_text(const GroupOutcomes& out);

}  // namespace messaging
