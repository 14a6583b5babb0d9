// calls::CallUi: the live call state the pages follow, kept in the calls
// module's State::call behind its own lock. The call routes, the outgoing
// call session and the handler of incoming peer operations read and write
// it, each for one short step, never across a network exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/bytes.h"

namespace calls {

struct IncomingCall {
  std::string id;    // call id
  std::string from;  // caller's handle, as the caller names itself
  std::string kind;  // "voice" or "video"
  // The authenticated key of the channel the invite came on: only that
  // channel may take the call up and send its media.
  core::crypto::Key32 channel{};
  // Which served session it came on (0: none known), and when its caller
  // last asked: a ringing caller repeats the invite every second.
  std::uint64_t session = 0;
  std::chrono::steady_clock::time_point heard{};
};

// A ringing caller silent for this long is gone (its repeats come 1 s
// apart), and so is one whose session closed.
inline constexpr std::chrono::seconds kCallerSilence{5};
inline constexpr const char* kCallerHungUp = "the caller hung up";

// An incoming video frame being put together from its parts.
struct VideoAssembly {
  std::uint32_t expected = 0;
  std::vector<std::optional<std::string>> parts;
};

struct CallUi {
  std::vector<std::string> log;          // lines of the current or last outgoing call
  std::optional<std::string> frame;      // latest video frame, PNG bytes
  std::map<std::uint64_t, VideoAssembly> video_parts;
  std::optional<IncomingCall> incoming;  // the call that is ringing
  std::optional<std::string> declined;   // id of the call the user declined
  bool running = false;                  // an outgoing call session runs
  // The ringing call the user answered; only an invite of that id on
  // that channel is let through, once.
  std::optional<IncomingCall> accepted;
  // The incoming call that was accepted and runs now.
  std::optional<IncomingCall> in_call;
  // Why the last ring ended without the user (kCallerHungUp), until the
  // next call rings.
  std::optional<std::string> ring_ended;
};

// Ends the ring when its caller has been silent past kCallerSilence.
inline void end_silent_ring(CallUi& c, std::chrono::steady_clock::time_point now) {
  if (c.incoming && c.incoming->heard != std::chrono::steady_clock::time_point{} &&
      now - c.incoming->heard > kCallerSilence) {
    c.incoming.reset();
    c.ring_ended = kCallerHungUp;
  }
}

// Ends the ring whose invite came on this session, now closed.
inline void end_ring_of_session(CallUi& c, const core::crypto::Key32& channel, std::uint64_t session) {
  if (c.incoming && session != 0 && c.incoming->session == session && c.incoming->channel == channel) {
    c.incoming.reset();
    c.ring_ended = kCallerHungUp;
  }
}

}  // namespace calls
