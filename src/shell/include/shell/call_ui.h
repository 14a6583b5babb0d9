// shell::CallUi: the live call state the pages follow, kept in App.call
// behind its own lock. The call routes, the outgoing call session and the
// handler of incoming peer operations read and write it, each for one
// short step, never across a network exchange.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/bytes.h"

namespace shell {

struct IncomingCall {
  std::string id;    // call id
  std::string from;  // caller's handle, as the caller names itself
  std::string kind;  // "voice" or "video"
  // The authenticated key of the channel the invite came on: only that
  // channel may take the call up and send its media.
  core::crypto::Key32 channel{};
};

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
};

}  // namespace shell
