// run_call: one outgoing voice or video call started from the call page,
// on a thread of its own. It opens an audio plane for this call alone,
// takes one still image (the camera's newest frame, else the test
// pattern), places the call directly to "host:port" or through a relay,
// and reports exactly one outcome line in the call state's log. A callee that
// cannot be reached is left a text message instead when a relay is known;
// a callee the asked relay reports offline is left it at that same relay,
// where its registration will come back for it.
//
// Touches shared state only through the call state's lock, one short update
// at a time, never across network or device work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "calls/call_ui.h"
#include "core/crypto/bytes.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/locked.h"
#include "transport/call.h"

namespace calls {

// A message that was left: where it was stored and what the far side said.
struct LeftMessage {
  std::string coord;
  std::string note;
};

// What a call needs of messaging and of the relay client. An empty
// relay call means calls through a relay are not built into this program.
struct SessionDeps {
  // The callee's key from the pin, or a relay look-up; the error is logged.
  std::function<core::Result<core::crypto::Key32>(shell::App&, const std::string& to, const std::string& peer,
                                                  const std::string& pin)>
      resolve_pin;
  // Sends a text message (peer empty: through App.reach).
  std::function<core::Result<LeftMessage>(const std::shared_ptr<shell::App>&, const std::string& to,
                                          const std::string& peer, const core::crypto::Key32& key,
                                          const std::string& text)>
      send_message;
  // transport::call_direct; tests and the benchmark keep it.
  std::function<core::Result<transport::CallResult>(const std::string& addr, const core::crypto::Key32& pin,
                                                    const core::crypto::Ed25519Key& identity,
                                                    const transport::CallArgs& args)>
      call_direct = transport::call_direct;
  // Presence at a relay: true online, false offline; an error is ignored.
  std::function<core::Result<bool>(shell::App&, const std::string& relay, const std::string& handle)> presence;
  // transport::call_via_relay: the call inside a relay circuit.
  std::function<core::Result<transport::CallResult>(const std::string& relay, const core::crypto::Ed25519Key& identity,
                                                    const transport::CallArgs& args, const core::crypto::Key32& pin)>
      call_via_relay = transport::call_via_relay;
};

// Arguments as the gateway passes them: `to` and `peer` untrimmed, `kind`
// "voice" or "video", `secs` 1 to 8. `ui` is the calls module's call
// state, where the log line and the frames go. `stop` ends the call early.
void run_call(const std::shared_ptr<shell::App>& app, shell::Locked<CallUi>& ui, const std::string& to, const std::string& peer,
              const std::string& pin, const std::string& kind, std::uint32_t secs, const SessionDeps& deps,
              std::stop_token stop = {});

// "HH:MM UTC" of the given Unix seconds.
std::string time_of_day(std::uint64_t unix_secs);

// The outcome line of a call that was held.
std::string held_line(const std::string& to, const std::string& kind, std::uint32_t secs,
                      const transport::CallResult& r, const std::string& media_line);

}  // namespace calls
