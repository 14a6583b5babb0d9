/*
 * Answers the operations a caller sends over a peer channel and moves the called side from ringing
 * to a running call and back. handle_call_op is the entry: an invite may ring, be declined or set
 * in_call, and the media operations pass only while in_call matches their channel and id. Audio
 * goes through the plane in State, video parts gather in the call state until a frame is whole,
 * and an end empties both device slots. Each lock is held for its own short block, so values
 * needed later are copied out first.
 */
#include "calls/incoming.h"

#include "calls/module.h"

#include <algorithm>

#include "core/crypto/bytes.h"
#include "core/json.h"
#include "media/png.h"
#include "transport/tone.h"

namespace calls {
namespace {

using nlohmann::json;
using core::crypto::Key32;


// A text key counts only as a JSON string; anything else reads as `def`.
std::string text_or(const json& op, const char* key, const char* def) {
  // find() on a JSON value that is not an object gives end(), so such an op reads as having no
  // keys and does not throw.
  auto it = op.find(key);
  return it != op.end() && it->is_string() ? it->get<std::string>() : def;
}

// A number key counts only as a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> number(const json& op, const char* key) {
  auto it = op.find(key);
  if (it == op.end()) return std::nullopt;
  // The parser stores 7 as unsigned and -4 as signed, so -4 fails the check below. 2.5, or an
  // integer too big for 64 bits, is held as a float and gives nullopt.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string refuse(const char* code, const std::string& detail) {
  json a;
  a["ok"] = false;
  a["code"] = code;
  a["detail"] = detail;
  return core::compact_json(a);
}

// Reads the list without a lock, which holds only while nothing changes it after start-up.
bool allowed_caller(const State& st, const Key32& channel) {
  return std::find(st.allowed.begin(), st.allowed.end(), channel) != st.allowed.end();
}

// The order of the checks decides the outcome: a declined id is turned away even when an agent is
// set, then an answered or agent call is accepted, and whatever is left rings.
std::string invite(const std::shared_ptr<shell::App>& app, State& st, const Key32& channel, const json& op,
                   std::uint64_t session) {
  std::string id = text_or(op, "call", "");
  std::string kind = text_or(op, "kind", "voice");
  std::string from = text_or(op, "from", "?");
  if (id.size() > kMaxCallId || kind.size() > kMaxKind || from.size() > kMaxCallerName)
    return refuse("too-long", "a call id, kind or caller name is too long");

  bool answered = false;
  std::optional<std::string> declined;
  const bool agent = app->agent_cmd.has_value();
  {
    // Copies only what the decision needs, so opening the devices below does not hold up the pages
    // that read the call state.
    auto call = shell::lock_sound(st.call);
    answered = call->accepted && call->accepted->id == id && call->accepted->channel == channel;
    declined = call->declined;
  }
  if (declined && *declined == id) {
    return core::compact_json(json{{"ok", true}, {"accepted", false}, {"declined", true},
                     {"note", "the person at the other end declined"}});
  }
  if (answered || agent) {
    // An agent takes every call, but the microphone and camera open only
    // for the user's own answer or a caller on the allow list.
    const bool real = answered || allowed_caller(st, channel);
    std::string media;
    {
      // A plane already in the slot is kept. With an agent set, a repeated invite comes through
      // here again and must not open the devices twice.
      auto plane = shell::lock_sound(st.audio);
      if (!*plane) *plane = real ? audio::AudioPlane::open() : audio::AudioPlane::synthetic();
      media = (*plane)->note();
    }
    {
      auto cam = shell::lock_sound(st.camera);
      if (!*cam) *cam = real ? video::Camera::open() : video::Camera::none();
    }
    {
      // Clearing accepted makes the user's answer good for one invite. For a new call, in_call is
      // set after both device slots are filled, so its media operations find them ready.
      auto call = shell::lock_sound(st.call);
      call->incoming.reset();
      call->accepted.reset();
      call->in_call = IncomingCall{id, from, kind, channel};
    }
    return core::compact_json(json{{"ok", true}, {"accepted", true}, {"call", id}, {"kind", kind}, {"media", media}, {"agent", agent}});
  }
  bool was_pending = false;
  {
    // A caller repeats its invite while it rings. The first one finds incoming empty and starts
    // the ring thread; later ones only refresh the time that end_silent_ring measures from.
    auto call = shell::lock_sound(st.call);
    was_pending = call->incoming.has_value();
    call->incoming = IncomingCall{id, from, kind, channel, session, std::chrono::steady_clock::now()};
    call->ring_ended.reset();
  }
  // Must stay outside the block above: start_ring joins an earlier ring thread, and that thread
  // takes the call lock in ring_loop, so holding it here could deadlock.
  if (!was_pending) st.start_ring(app);
  return core::compact_json(json{{"ok", true}, {"accepted", false}, {"ringing", true}, {"call", id}, {"kind", kind}});
}

// Media operations belong to the running call: its id, on its channel.
bool in_this_call(State& st, const Key32& channel, const json& op) {
  std::string id = text_or(op, "call", "");
  auto call = shell::lock_sound(st.call);
  return call->in_call && call->in_call->channel == channel && call->in_call->id == id;
}

std::string not_in_call() { return refuse("not-in-call", "no call of this channel with that id runs here"); }

std::string audio_op(State& st, const json& op) {
  auto seq = number(op, "seq");
  if (!seq || *seq < 1) return refuse("bad-seq", "a call-audio seq is a whole number from 1");
  std::string data = text_or(op, "data", "");
  transport::Bytes reply;
  {
    auto plane = shell::lock_sound(st.audio);
    // Data that does not decode is not played, but the caller still gets a frame back for its seq.
    // Without a plane the answer is a tone chunk for that seq.
    if (*plane) {
      if (auto pcm = core::crypto::base64_decode(data)) (*plane)->play(*pcm);
      reply = (*plane)->frame(*seq);
    } else {
      reply = transport::tone_chunk(*seq);
    }
  }
  return core::compact_json(json{{"ok", true}, {"type", "call-audio"}, {"seq", *seq}, {"data", core::crypto::base64_encode(reply)}});
}

std::string video_op(State& st, const json& op) {
  std::uint64_t seq = number(op, "seq").value_or(0);
  std::uint64_t part = number(op, "part").value_or(0);
  std::uint64_t parts = std::max<std::uint64_t>(number(op, "parts").value_or(1), 1);
  json answer{{"ok", true}, {"seq", seq}};
  // Has to come before the resize below, since the caller's count sets how many slots are
  // allocated.
  if (parts > kMaxVideoParts) {
    return refuse("too-many-parts", "a video frame has at most " + std::to_string(kMaxVideoParts) + " parts");
  }
  auto bytes = core::crypto::base64_decode(text_or(op, "data", ""));
  if (!bytes) return core::compact_json(answer);
  auto call = shell::lock_sound(st.call);
  // The map is ordered by seq, so begin() is the lowest: with 5 to 8 open, a part of frame 9 drops
  // 5.
  auto& open = call->video_parts;
  auto it = open.find(seq);
  if (it == open.end()) {
    // Few frames are put together at once; the oldest unfinished one
    // makes room for a new one.
    while (open.size() >= kMaxOpenFrames) open.erase(open.begin());
    // The first part to arrive fixes the number of slots; a different count in a later part of the
    // same seq has no effect.
    VideoAssembly a;
    a.expected = static_cast<std::uint32_t>(parts);
    a.parts.resize(parts);
    it = open.emplace(seq, std::move(a)).first;
  }
  auto& a = it->second;
  // Parts count from 0. An index past the end is ignored, and a repeated part overwrites the
  // earlier copy.
  if (part < a.parts.size()) a.parts[part] = std::string(bytes->begin(), bytes->end());
  // There is at least one slot, as parts was raised to 1 or more, so this cannot pass on an empty
  // list. With three slots, parts 2, 0, 1 complete on the last arrival and are joined as 0, 1, 2.
  if (std::all_of(a.parts.begin(), a.parts.end(), [](const auto& p) { return p.has_value(); })) {
    std::string frame;
    for (const auto& p : a.parts) frame += *p;
    call->frame = std::move(frame);
    // Comes last because a refers into this entry.
    open.erase(it);
  }
  return core::compact_json(answer);
}

std::string video_req_op(State& st) {
  std::optional<std::string> latest;
  {
    auto cam = shell::lock_sound(st.camera);
    if (*cam) latest = (*cam)->latest();
  }
  // A picture of exactly 500 bytes is still sent; a larger one, or no camera picture, gives the
  // fallback. The choice is also stored as the frame the pages show.
  std::string picture = latest && latest->size() <= kMaxAnsweredFrame ? *latest : media::fallback_picture_png();
  {
    auto call = shell::lock_sound(st.call);
    call->frame = picture;
  }
  return core::compact_json(json{{"ok", true}, {"video", core::crypto::base64_encode(core::crypto::as_bytes(picture))}});
}

std::string end_op(State& st) {
  std::optional<audio::AudioPlane> plane;
  {
    auto slot = shell::lock_sound(st.audio);
    plane = std::move(*slot);
    // A moved-from optional still counts as holding a value, so reset() is what empties the slot
    // for the next invite.
    slot->reset();
  }
  plane.reset();  // stops the device programs outside the lock
  std::optional<video::Camera> cam;
  {
    auto slot = shell::lock_sound(st.camera);
    cam = std::move(*slot);
    slot->reset();
  }
  cam.reset();
  {
    // The frame and log are left alone, so the pages can still show them after the call.
    auto call = shell::lock_sound(st.call);
    call->incoming.reset();
    call->accepted.reset();
    call->declined.reset();
    call->video_parts.clear();
    call->in_call.reset();
  }
  return core::compact_json(json{{"ok", true}});
}

}  // namespace

bool is_call_op(std::string_view op) {
  return op == "call-invite" || op == "call-audio" || op == "call-video" || op == "call-video-req" ||
         op == "call-end";
}

std::string handle_call_op(const std::shared_ptr<shell::App>& app, const Key32& channel, const json& op,
                           std::uint64_t session) {
  State* st = app->modules.find<State>();
  if (!st) return refuse("refused", "this program does not take calls");
  std::string name = text_or(op, "op", "");
  if (name == "call-invite") return invite(app, *st, channel, op, session);
  if (name == "call-end") {
    // An end without a running call changes nothing; one from another
    // channel, or for another id, is refused.
    bool running;
    {
      // The lock is given up before in_this_call takes it again.
      auto call = shell::lock_sound(st->call);
      running = call->in_call.has_value();
    }
    if (!running) return core::compact_json(json{{"ok", true}});
    if (!in_this_call(*st, channel, op)) return not_in_call();
    return end_op(*st);
  }
  if (!in_this_call(*st, channel, op)) return not_in_call();
  if (name == "call-audio") return audio_op(*st, op);
  if (name == "call-video") return video_op(*st, op);
  // Reached by elimination, so it relies on the caller passing only names that is_call_op accepts.
  return video_req_op(*st);
}

}  // namespace calls
