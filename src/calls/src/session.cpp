/*
 * Carries one outgoing call from the entered target to its final log line, either through a relay
 * or straight to the peer. run_call returns only when the attempt is over, so start_call gives it
 * a thread and clears the running flag after it returns. Each way out of run_call adds one line to
 * the shared CallUi, which the status route reads under the same lock. Where the callee is offline
 * at the relay, or a direct connect is refused, a text message may be left in place of the call.
 */
#include "calls/session.h"

#include <cstdio>

#include "core/util.h"
#include "base/utf8.h"
#include "media/audio.h"
#include "media/png.h"
#include "media/video.h"

namespace calls {
namespace {

void call_log(shell::Locked<CallUi>& ui, std::string line) {
  auto call = ui.lock();
  call->log.push_back(std::move(line));
}

void set_frame(shell::Locked<CallUi>& ui, const transport::Bytes& png) {
  auto call = ui.lock();
  call->frame = std::string(png.begin(), png.end());
}

// Uses the test pattern when the camera yields no frame, so a call has a picture to send even
// without a camera.
transport::Bytes call_image() {
  std::optional<std::string> frame;
  {
    auto cam = video::Camera::open();
    frame = cam.latest();
  }  // released at once: one still for the whole call
  const std::string& png = frame ? *frame : media::test_pattern_png();
  return transport::Bytes(png.begin(), png.end());
}

// The checks go from no connection, to connected but not taken, to held; the caller's own picture
// is replaced only in the last case, and only if the far side sent one.
void outcome(shell::Locked<CallUi>& ui, const std::string& to, const std::string& kind, std::uint32_t secs,
             const core::Result<transport::CallResult>& res, const std::string& media_line) {
  if (!res) return call_log(ui, "the call did not connect: " + res.error());
  if (!res->accepted) return call_log(ui, to + " did not take the call: " + res->note);
  if (res->peer_video) set_frame(ui, *res->peer_video);
  call_log(ui, held_line(to, kind, secs, *res, media_line));
}

// The state is spliced in after "you were", so it has to read on from there, as "offline" does.
std::string message_text(const char* state) {
  return std::string("I tried to call you at ") + time_of_day(core::now_secs()) + " \xE2\x80\x94 you were " + state +
         ", so this is a message. Call me back when you can.";
}

}  // namespace

// Drops whole days, then splits the rest: 90061 leaves 3661 seconds, which gives "01:01 UTC".
// Seconds are cut off, not rounded.
std::string time_of_day(std::uint64_t unix_secs) {
  std::uint64_t day = unix_secs % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u UTC", static_cast<unsigned>(day / 3600),
                static_cast<unsigned>(day % 3600 / 60));
  return buf;
}

// The seconds shown are the length asked for, not a measured time, while the frame and byte counts
// come from the result.
std::string held_line(const std::string& to, const std::string& kind, std::uint32_t secs,
                      const transport::CallResult& r, const std::string& media_line) {
  return to + " accepted \xE2\x80\x94 " + kind + " call held for " + std::to_string(secs) + "s: " +
         core::count_of(r.audio_frames, "audio frame", "audio frames") + " and " +
         core::count_of(r.video_frames, "video frame", "video frames") + " sent, " +
         core::count_of(r.bytes_heard, "byte", "bytes") + " heard back (sha256 " +
         r.heard_sha256.substr(0, 16) + "...). Nothing was stored. " + media_line;
}

void run_call(const std::shared_ptr<shell::App>& app, shell::Locked<CallUi>& ui, const std::string& to_in, const std::string& peer_in,
              const std::string& pin, const std::string& kind, std::uint32_t secs, const SessionDeps& deps,
              std::stop_token stop) {
  // The key is settled before any device is opened, so a failure here ends the call without
  // touching audio or camera.
  auto key = deps.resolve_pin(*app, to_in, peer_in, pin);
  if (!key) return call_log(ui, key.error());
  const std::string to(base::trim_unicode(to_in));
  const std::string peer(base::trim_unicode(peer_in));
  const bool via_relay = peer.empty() || peer.find('/') != std::string::npos;

  audio::AudioPlane plane = audio::AudioPlane::open();
  const std::string media_line = plane.note();
  transport::CallArgs args;
  args.from = app->handle;
  args.to = to;
  args.kind = kind;
  args.secs = secs;
  args.stop = stop;
  // Lent by pointer, so the plane must stay alive until the call function has returned.
  args.audio = &plane;
  args.image = call_image();
  // Shows the caller's own picture until the peer's arrives. It also replaces the frame of an
  // earlier call, since start_call clears the log but not the frame.
  set_frame(ui, *args.image);

  if (via_relay) {
    std::optional<std::string> relay = peer.empty() ? app->reach : std::optional<std::string>(peer);
    if (!relay) return call_log(ui, "calling needs a relay (--reach host:port/path) or a direct peer address");
    if (!deps.call_via_relay)
      return call_log(ui, "the call did not connect: calls through a relay are not built into this program yet");
    if (deps.presence) {
      auto online = deps.presence(*app, *relay, to);
      // Only a definite "offline" diverts to a message; when presence gives no answer, the call is
      // tried anyway.
      if (online && !*online) {
        if (!deps.send_message) return call_log(ui, to + " is offline and the message could not be left: messages are not built into this program yet");
        // Left at the relay that was asked (the peer text, else App.reach),
        // not always at App.reach: that is where the callee was looked for.
        auto sent = deps.send_message(app, to, peer, *key, message_text("offline"));
        if (!sent) return call_log(ui, to + " is offline and the message could not be left: " + sent.error());
        return call_log(ui, to + " is offline \xE2\x80\x94 a text message was left instead (stored at " + sent->coord +
                                  ", the relay answered " + sent->note + ").");
      }
    }
    return outcome(ui, to, kind, secs, deps.call_via_relay(*relay, app->signing_key, args, *key), media_line);
  }

  auto res = deps.call_direct(peer, *key, app->signing_key, args);
  // Other errors, such as a failure after connecting, skip the message and are logged by outcome
  // below.
  if (!res && res.kind() == core::ErrorKind::refused) {
    if (app->reach && deps.send_message) {
      auto sent = deps.send_message(app, to, *app->reach, *key, message_text("not reachable"));
      if (sent)
        return call_log(ui, to + " was not reachable \xE2\x80\x94 a text message was left through the relay instead (stored at " +
                                  sent->coord + ").");
    }
    return call_log(ui, to + " was not reachable and there is no relay to leave a message through (connect failed: " +
                              res.error() + ")");
  }
  outcome(ui, to, kind, secs, res, media_line);
}

}  // namespace calls
