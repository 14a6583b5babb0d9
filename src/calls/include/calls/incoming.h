// The called side of a voice or video call: the "call-invite",
// "call-audio", "call-video", "call-video-req" and "call-end" operations
// of the peer handler, and the ring thread.
//
// An invite rings (the call waits in the module's call state for the
// user) unless the user already answered that very call on that channel,
// or an agent command is set. Once accepted, the call's media operations are taken
// only from the channel it was accepted on and only for its id.
//
// Runs on the channel's thread; takes the locks of the calls module's
// call state, audio plane and camera one at a time, never two at once. Without the calls module every call operation is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace calls {

// What a caller may declare before anything is kept for it.
inline constexpr std::size_t kMaxVideoParts = 150;  // parts of one frame
inline constexpr std::size_t kMaxOpenFrames = 4;    // frames being put together
inline constexpr std::size_t kMaxCallId = 64;       // bytes of a call id
inline constexpr std::size_t kMaxKind = 16;         // bytes of a kind text
inline constexpr std::size_t kMaxCallerName = 128;  // bytes of the caller's handle
// A camera frame is answered as it is only below this size (one cell).
inline constexpr std::size_t kMaxAnsweredFrame = 500;

// Whether `op` names one of the five call operations.
bool is_call_op(std::string_view op);

// Answers one call operation (already parsed; its "op" is a call op) that
// came on the channel authenticated by `channel`. The answer is compact
// JSON with sorted keys and fits one cell.
// `session` is the served channel's id (0 when unknown): the ring of an
// invite ends when that session closes or its caller goes silent.
std::string handle_call_op(const std::shared_ptr<shell::App>& app, const core::crypto::Key32& channel,
                           const nlohmann::json& op, std::uint64_t session = 0);

// The ring thread's pacing: rings with a pause after each.
struct RingPacing {
  int rounds = 10;
  std::chrono::milliseconds pause{2000};
};

}  // namespace calls
