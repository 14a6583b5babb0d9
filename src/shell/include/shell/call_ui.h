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

namespace shell {

struct IncomingCall {
  std::string id;    // call id
  std::string from;  // caller's handle
  std::string kind;  // "voice" or "video"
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
  bool accepted = false;                 // the user answered the ringing call
};

}  // namespace shell
