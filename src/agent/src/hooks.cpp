/*
 * Turns one incoming message into a run of the user's command and carries out what its output asks
 * for. handle_message builds the input, runs the command, parses the output, then sends the reply
 * before it places the call. Both outgoing paths look up the other side's record at the home
 * relay, read its key and compare it with a pinned one before anything is sent. A check that fails
 * there logs its reason and returns, so later steps may rely on the earlier ones.
 */
#include "agent/agent.h"
#include "base/utf8.h"
#include "calls/module.h"
#include "core/util.h"
#include "media/audio.h"
#include "messaging/send.h"

namespace agent {
namespace {

using messaging::Messaging;

struct Found {
  std::string relay;  // the record's reach, else our own relay
  core::crypto::Key32 key{};
  std::string key_hex;
};

}  // namespace

void reply_to_sender(Messaging& m, const std::string& from, const std::string& reply) {
  const auto home = messaging::home_relay(*m.app);
  if (!home) return log_line("agent: a reply to " + from + " was produced, but there is no --reach relay to deliver it");
  // When no relay client has set this hook, the error made here takes the same path as a failed
  // lookup. The result has two layers: an error means the question failed, an empty optional means
  // the relay has no such record.
  auto found = m.relay.lookup_handle ? m.relay.lookup_handle(*home, from)
                                     : core::Result<std::optional<messaging::RelayBinding>>(
                                           core::fail(messaging::kNoRelayClient));
  if (!found) return log_line("agent: the relay could not look up " + from + ": " + found.error());
  if (!*found) return log_line("agent: no rendezvous record for " + from + "; nobody to reply to");
  const messaging::RelayBinding& b = **found;
  auto key = messaging::parse_pubkey_hex(b.pubkey_hex);
  if (!key) return log_line("agent: the rendezvous key for " + from + " is unreadable: " + key.error());
  // The reply trusts the relay no more than a user's send would: a key
  // pinned for this handle must be the one the record names.
  if (auto conflict = messaging::pinned_key_conflict(m, from, b.pubkey_hex))
    return log_line("agent: could not reply to " + from + ": " + conflict->text);
  auto sent = messaging::send_message(m, from, b.reach.value_or(*home), *key, reply);
  if (!sent) return log_line("agent: could not reply to " + from + ": " + sent.error());
  // The reply has gone out by now; a local error concerns just the stored copy, so this is still
  // logged as a reply.
  if (sent->local_error)
    return log_line("agent: replied to " + from + " (own copy not stored: " + *sent->local_error + ")");
  log_line("agent: replied to " + from + " (own copy at " + sent->coord + ")");
}

void agent_call(Messaging& m, const std::string& handle, const std::string& kind, std::uint32_t secs) {
  const auto home = messaging::home_relay(*m.app);
  if (!home) return log_line("agent: a call was asked for, but there is no --reach relay");
  auto found = m.relay.lookup_handle ? m.relay.lookup_handle(*home, handle)
                                     : core::Result<std::optional<messaging::RelayBinding>>(
                                           core::fail(messaging::kNoRelayClient));
  if (!found) return log_line("agent: the relay lookup failed: " + found.error());
  if (!*found) return log_line("agent: no rendezvous record for " + handle);
  const messaging::RelayBinding& b = **found;
  const std::string relay = b.reach.value_or(*home);
  auto key = messaging::parse_pubkey_hex(b.pubkey_hex);
  if (!key) return log_line("agent: bad rendezvous key for " + handle + ": " + key.error());
  // Checked before the presence question, so on a key conflict neither the call nor the fixed
  // message goes out.
  if (auto conflict = messaging::pinned_key_conflict(m, handle, b.pubkey_hex))
    return log_line("agent: the call to " + handle + " failed: " + conflict->text);

  bool online = false;
  if (m.relay.presence) {
    auto p = m.relay.presence(relay, handle);
    online = p && *p;  // a failed question counts as offline
  }
  calls::State* calls = m.app->modules.find<calls::State>();
  if (online && calls && calls->session.call_via_relay) {
    // args holds a pointer to plane, so plane has to live until call_via_relay returns.
    audio::AudioPlane plane = audio::AudioPlane::open();
    transport::CallArgs args;
    args.from = m.app->handle;
    args.to = handle;
    args.kind = kind;
    args.secs = secs;
    args.audio = &plane;
    auto r = calls->session.call_via_relay(relay, m.app->signing_key, args, *key);
    if (!r) return log_line("agent: the call to " + handle + " failed: " + r.error());
    return log_line("agent: called " + handle + " (" + kind + ", " + std::to_string(secs) +
                    "s): accepted=" + (r->accepted ? "true" : "false") +
                    " frames_heard=" + std::to_string(r->frames_heard));
  }
  // Reached when the handle is online but no relay call is set up; no message is left in that
  // case.
  if (online) {
    return log_line("agent: the call to " + handle + " failed: calls through a relay are not built into this program yet");
  }
  auto sent = messaging::send_message(m, handle, relay, *key,
                                      "I tried to reach you \xE2\x80\x94 you were not reachable, so this is a message.");
  if (sent) log_line("agent: " + handle + " was offline; left a message instead");
}

void handle_message(Messaging& m, const std::string& cmd, const std::string& from, const std::string& text,
                    const Limits& limits, std::stop_token stop) {
  const std::string input = agent_input(from, text, m.app->handle, core::now_secs());
  auto out = run_agent_command(cmd, input, limits, stop);
  if (!out) return log_line("agent: the agent command failed: " + out.error());
  // The output may hold bytes that are not UTF-8, so it is repaired before parsing. Output owns
  // its strings, so it doesn't point into the repaired text after this statement.
  const Output asked = parse_agent_output(base::trim_unicode(base::utf8_lossy(*out)));
  if (stop.stop_requested()) return;
  if (asked.reply) reply_to_sender(m, from, *asked.reply);
  // Asked again because a stop can arrive while the reply is being sent. The handle to call comes
  // from the command and need not be the sender.
  if (asked.call && !stop.stop_requested()) agent_call(m, *asked.call, asked.kind, asked.secs);
}

}  // namespace agent
