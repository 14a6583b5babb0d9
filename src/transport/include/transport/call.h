// The calling side of a voice or video call over one peer session: the
// invite loop (once a second while the far side rings, at most 21 invites),
// then the media phase (one 20 ms audio frame a tick, the caller's still
// image in 460-byte parts and a request for the far side's image every
// tenth tick), then "call-end".
//
// Every function blocks the calling thread for the whole call and keeps no
// state of its own; the media source is used only through its two calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/crypto/ed25519.h"
#include "transport/secured.h"

namespace transport {

// The media end of a call as the protocol sees it.
class CallMedia {
 public:
  virtual ~CallMedia() = default;
  // The next 640-byte frame to send for media tick `seq`.
  virtual Bytes frame(std::uint64_t seq) = 0;
  // Plays audio that came back (the callee writes at most one frame).
  virtual void play(ByteView pcm) = 0;
};

// Parts of a still image; with the call id and a short kind both a
// "call-video" part and a "call-audio" frame fit one cell.
inline constexpr std::size_t kVideoPartLen = 460;
// Invites sent before a ringing far side is given up.
inline constexpr std::uint64_t kMaxInvites = 21;

struct CallResult {
  bool accepted = false;  // accepted and the media phase ran to its end
  std::string note;
  std::uint64_t audio_frames = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t bytes_heard = 0;
  std::uint64_t frames_heard = 0;
  std::string heard_sha256;  // lower-case hex; empty when not held
  std::optional<Bytes> peer_video;
};

// The two waits of the protocol; tests shorten them.
struct CallPacing {
  std::chrono::milliseconds ring_wait{1000};
  std::chrono::milliseconds tick_wait{20};
};

struct CallArgs {
  std::string from;  // the caller's own handle
  std::string to;    // the far side's handle
  std::string kind;  // carried in the operations, not interpreted
  std::uint32_t secs = 3;
  CallMedia* audio = nullptr;  // required
  std::optional<Bytes> image;  // one PNG for the whole call
  CallPacing pacing;
  // Ends the call early (the program is shutting down): the invite loop
  // gives up, the media phase stops at its next tick and sends the end.
  std::stop_token stop;
};

// "{unix secs}-{pid as 8 lower-case hex digits}".
std::string make_call_id();

// The operations, compact JSON with keys in ascending order.
std::string call_invite_op(const std::string& call, const std::string& from, const std::string& to,
                           const std::string& kind);
std::string call_audio_op(const std::string& call, std::uint64_t seq, const std::string& kind,
                          ByteView frame);
std::string call_video_op(const std::string& call, std::uint64_t seq, const std::string& kind,
                          std::uint64_t part, std::uint64_t parts, ByteView data);
std::string call_video_req_op(const std::string& call, std::uint64_t seq);
std::string call_end_op(const std::string& call);

// The protocol over an established channel. An error means the call broke
// (transport, or an invite answer that is not JSON); a call the far side
// did not take is a result with accepted false.
core::Result<CallResult> call_body(Reader& r, Writer& w, const Secured& keys, const CallArgs& args);

// A direct TCP session to "host:port": connect ("connecting to ...", the
// one failure of kind refused), handshake against the pin, call_body, then
// the end frame whatever the call returned.
core::Result<CallResult> call_direct(const std::string& addr, const Key32& pin,
                                     const core::crypto::Ed25519Key& identity, const CallArgs& args);

// The same call inside a relay circuit to args.to: the bridge request,
// then, on "circuit ready" (whatever its payload), the handshake, the call
// and the end frame. A callee the relay reports offline is a result with
// accepted false and note "{to} is offline"; any other answer, the relay's
// own message included, is the error "the relay did not open a circuit".
core::Result<CallResult> call_via_relay(const std::string& relay, const core::crypto::Ed25519Key& identity,
                                        const CallArgs& args, const Key32& pin);

}  // namespace transport
