// The agent command: a shell command of the user's (--agent-cmd) that sees
// each incoming message from a sender who is not shown as unverified, and
// may answer it with a reply or ask for a short call.
//
// Bounded, unlike a plain child per message: at most kMaxRunning commands
// run at once (a message arriving beyond that is not handed over, and says
// so in the log), each is killed at its time limit, its output is capped,
// and a run that fails (cannot start, killed, over the cap, exit status
// other than 0) is logged and never answered as a reply.
//
// Every outcome is one line on standard error beginning "agent: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "messaging/state.h"
#include "shell/log.h"
#include "shell/module.h"

namespace agent {

// What the command's output asks for.
struct Output {
  std::optional<std::string> reply;
  std::optional<std::string> call;  // the handle to call
  std::string kind = "voice";
  std::uint32_t secs = 3;  // 1..=8
  bool operator==(const Output&) const = default;
};

// Reads the trimmed output line by line: a JSON object's "reply", "call",
// "kind" and "secs" (clamped to 1..=8); the first plain line is the reply
// while none is set. Other JSON values change nothing.
Output parse_agent_output(std::string_view text);

// The command's input: {"from","text","to","ts"}, compact, keys in order.
std::string agent_input(const std::string& from, const std::string& text, const std::string& own_handle,
                        std::uint64_t ts);

struct Limits {
  std::chrono::milliseconds time_limit{30000};
  std::size_t max_output = 64 * 1024;
};
inline constexpr std::size_t kMaxRunning = 4;

// Runs "sh -c cmd" with `input` on its standard input and its standard
// error on /dev/null; the whole output, or why the run failed ("stopped
// after 30s", "its output passed 65536 bytes", "exit status 3", or the
// system's error). `stop` ends it early.
core::Result<std::string> run_agent_command(const std::string& cmd, std::string_view input, const Limits& limits,
                                            std::stop_token stop = {});

// Delivers the reply through the relay's rendezvous record for `from`,
// refused when a key pinned for `from` says otherwise.
void reply_to_sender(messaging::Messaging& m, const std::string& from, const std::string& reply);
// Calls `handle` through the relay when it is online, else leaves the
// fixed message.
void agent_call(messaging::Messaging& m, const std::string& handle, const std::string& kind, std::uint32_t secs);

// One message through the command and the hooks (the agent thread's work).
void handle_message(messaging::Messaging& m, const std::string& cmd, const std::string& from,
                    const std::string& text, const Limits& limits, std::stop_token stop = {});

// Agent lines keep their own "agent: " word after the program's prefix.
using shell::log_line;

// Sets messaging's agent hook when --agent-cmd is given; owns the workers.
shell::Module module();

}  // namespace agent
