/*
 * Runs one call over a secured channel, from the first ring to the closing frame. call_direct
 * dials and does the handshake, then call_body rings through invite and, once accepted, goes tick
 * by tick: an audio frame out and the answer's audio in, with pictures both ways on each tenth
 * tick. The requests go through one Call object, which numbers them from 1 and waits for each
 * answer before the next is sent. A failed invite, picture or audio exchange ends the call with an
 * error, while a refusal, an unanswered ring or a stop comes back as an ordinary result with a
 * note.
 */
#include "transport/call.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/json.h"
#include "core/util.h"
#include "transport/handshake.h"
#include "transport/serve.h"

namespace transport {
namespace {

using nlohmann::json;
using core::crypto::base64_decode;
using core::crypto::base64_encode;


// Any other shape counts as false. find gives end() on a value that is not an object, so null or
// an array needs no check of its own here.
bool is_true(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A Base64 text under `key`, decoded; nothing for any other shape.
std::optional<Bytes> b64_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto b = base64_decode(it->get_ref<const std::string&>());
  if (!b) return std::nullopt;
  return std::move(*b);
}

// An answer that is not a JSON object becomes null, in which the field lookups find nothing.
// During a call such an answer therefore counts as "not ok" or "no data" instead of ending it.
json parse_or_null(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json();
  return j;
}

// One call: the numbered requests of one channel.
class Call {
 public:
  // Holds references only, so the reader, the writer and the keys must outlive the Call.
  Call(Reader& r, Writer& w, const Secured& keys) : r_(r), w_(w), keys_(keys) {}
  core::Result<std::string> ask(const std::string& op) {
    // The number is used up even when the exchange fails. Invites, pictures, audio and the final
    // call-end share this one count.
    return send_one_op(r_, w_, keys_, seq_++, core::crypto::as_bytes(op));
  }
  std::uint64_t next_seq() const { return seq_; }

 private:
  Reader& r_;
  Writer& w_;
  const Secured& keys_;
  std::uint64_t seq_ = 1;
};

// Valid JSON of any type passes; invite then treats a non-object as a call not taken.
core::Result<json> parse_invite_answer(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // nlohmann's own description of the fault.
    try {
      // The first parse reports failure without throwing and so has no message. Parsing the same
      // text again with exceptions on yields one for the error.
      json again = json::parse(text);
      (void)again;
    } catch (const json::parse_error& e) {
      return core::fail(std::string("bad call invite reply: ") + e.what());
    }
    return core::fail("bad call invite reply: not json");
  }
  return j;
}

CallResult not_held(std::string note) {
  CallResult r;
  r.note = std::move(note);
  return r;
}

// Waits out one pause of the protocol; false when the call is to stop.
bool pause(const std::stop_token& stop, std::chrono::milliseconds d) {
  // The mutex and the condition are local and nobody notifies them. The predicate stays false, so
  // the wait ends when the time is up or when a stop is requested, whichever comes first.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// The invite loop; nothing when the far side accepted.
core::Result<std::optional<CallResult>> invite(Call& call, const std::string& op, const CallPacing& pacing,
                                               const std::stop_token& stop) {
  // The same op text, and so the same call id, is sent on each ring; just the request number
  // changes. The order of the tests matters: "accepted" wins over the other flags, and an answer
  // with none of them set ends the ringing with the far side's note, if it gave one.
  for (;;) {
    if (stop.stop_requested()) return std::optional<CallResult>(not_held("the call was stopped"));
    auto answer = call.ask(op);
    if (!answer) return answer.take_error();
    auto j = parse_invite_answer(*answer);
    if (!j) return j.take_error();
    if (is_true(*j, "accepted")) return std::optional<CallResult>();
    if (is_true(*j, "declined")) return std::optional<CallResult>(not_held("the far side declined"));
    if (!is_true(*j, "ringing")) {
      auto note = j->is_object() && j->contains("note") && (*j)["note"].is_string()
                      ? (*j)["note"].get<std::string>()
                      : std::string("the far side did not take the call");
      return std::optional<CallResult>(not_held(note));
    }
    // next_seq is one more than the invites already sent, so the loop gives up after exactly
    // kMaxInvites of them and does not wait after the last.
    if (call.next_seq() > kMaxInvites) return std::optional<CallResult>(not_held("no answer after 20s"));
    if (!pause(stop, pacing.ring_wait)) return std::optional<CallResult>(not_held("the call was stopped"));
  }
}

}  // namespace

// Seconds, a dash and the process id as eight hex digits: second 1000 and process 4660 give
// "1000-00001234".
std::string make_call_id() {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(::getpid()));
  return std::to_string(core::now_secs()) + "-" + pid;
}

std::string call_invite_op(const std::string& call, const std::string& from, const std::string& to,
                           const std::string& kind) {
  json j;
  j["op"] = "call-invite";
  j["call"] = call;
  j["from"] = from;
  j["to"] = to;
  j["kind"] = kind;
  return core::compact_json(j);
}

// seq here is the tick within the call, counted from 1, not the channel's request number, which
// has already moved on with the invites.
std::string call_audio_op(const std::string& call, std::uint64_t seq, const std::string& kind,
                          ByteView frame) {
  json j;
  j["op"] = "call-audio";
  j["call"] = call;
  j["seq"] = seq;
  j["kind"] = kind;
  j["data"] = base64_encode(frame);
  return core::compact_json(j);
}

// The parts of one picture share the same seq; part counts from 0 up to parts - 1.
std::string call_video_op(const std::string& call, std::uint64_t seq, const std::string& kind,
                          std::uint64_t part, std::uint64_t parts, ByteView data) {
  json j;
  j["op"] = "call-video";
  j["call"] = call;
  j["seq"] = seq;
  j["kind"] = kind;
  j["part"] = part;
  j["parts"] = parts;
  j["data"] = base64_encode(data);
  return core::compact_json(j);
}

// Asks for the far side's picture, which call_body looks for under "video" in the answer.
std::string call_video_req_op(const std::string& call, std::uint64_t seq) {
  json j;
  j["op"] = "call-video-req";
  j["call"] = call;
  j["seq"] = seq;
  return core::compact_json(j);
}

std::string call_end_op(const std::string& call) {
  json j;
  j["op"] = "call-end";
  j["call"] = call;
  return core::compact_json(j);
}

core::Result<CallResult> call_body(Reader& r, Writer& w, const Secured& keys, const CallArgs& args) {
  Call call(r, w, keys);
  const std::string id = make_call_id();
  auto rang = invite(call, call_invite_op(id, args.from, args.to, args.kind), args.pacing, args.stop);
  if (!rang) return rang.take_error();
  if (rang->has_value()) return std::move(**rang);

  // One tick per 20 ms frame makes 50 a second, so a 3-second call has 150 ticks and 15 picture
  // rounds.
  const std::uint64_t ticks = std::uint64_t{args.secs} * 50;
  std::uint64_t parts = 0;
  // Rounds up, so an image one byte longer than kVideoPartLen takes two parts, the second holding
  // a single byte.
  if (args.image) parts = (args.image->size() + kVideoPartLen - 1) / kVideoPartLen;
  CallResult res;
  Bytes heard;
  for (std::uint64_t t = 1; t <= ticks; ++t) {
    if (t % 10 == 0) {
      if (args.image) {
        // A refused part does not stop the remaining ones from being sent, but the picture is
        // counted only if each part was answered with "ok": true.
        bool all_ok = true;
        for (std::uint64_t p = 0; p < parts; ++p) {
          std::size_t at = static_cast<std::size_t>(p * kVideoPartLen);
          std::size_t n = std::min(kVideoPartLen, args.image->size() - at);
          ByteView part(args.image->data() + at, n);
          auto a = call.ask(call_video_op(id, t, args.kind, p, parts, part));
          if (!a) return a.take_error();
          if (!is_true(parse_or_null(*a), "ok")) all_ok = false;
        }
        if (all_ok) ++res.video_frames;
      }
      auto a = call.ask(call_video_req_op(id, t));
      if (!a) return a.take_error();
      // Each picture received replaces the one before, so the result carries the latest. The audio
      // answers below can bring one as well.
      if (auto v = b64_field(parse_or_null(*a), "video")) res.peer_video = std::move(*v);
    }
    Bytes frame = args.audio->frame(t);
    auto a = call.ask(call_audio_op(id, t, args.kind, frame));
    if (!a) return a.take_error();
    json j = parse_or_null(*a);
    auto type = j.is_object() ? j.find("type") : j.end();
    if (j.is_object() && type != j.end() && type->is_string() && type->get_ref<const std::string&>() == "call-audio") {
      if (auto d = b64_field(j, "data")) {
        args.audio->play(*d);
        heard.insert(heard.end(), d->begin(), d->end());
      }
      if (auto v = b64_field(j, "video")) res.peer_video = std::move(*v);
    }
    // The far side is told of a stop with call-end, whose own outcome is ignored. The result then
    // has just the note, not the counts gathered so far.
    if (!pause(args.stop, args.pacing.tick_wait)) {
      (void)call.ask(call_end_op(id));
      return not_held("the call was stopped");
    }
  }
  (void)call.ask(call_end_op(id));

  res.accepted = true;
  res.note = args.kind + " call held for " + std::to_string(args.secs) + "s";
  // Reaching this point means that each tick's frame was sent and answered, since a failed
  // exchange returns earlier.
  res.audio_frames = ticks;
  res.bytes_heard = heard.size();
  // Counts whole frames of 640 bytes: 1600 bytes heard give 2.
  res.frames_heard = heard.size() / 640;
  res.heard_sha256 = core::crypto::sha256_hex(heard);
  return res;
}

core::Result<CallResult> call_direct(const std::string& addr, const Key32& pin,
                                     const core::crypto::Ed25519Key& identity, const CallArgs& args) {
  auto fd = dial_tcp(addr, std::chrono::seconds(60));
  if (!fd) return fd.take_error();
  FdReader reader(*fd);
  FdWriter writer(*fd);
  auto keys = client_handshake(reader, writer, pin, identity);
  if (!keys) {
    ::close(*fd);
    return keys.take_error();
  }
  // The outcome is held until the END frame has been tried and the socket closed, so both happen
  // after a failed call too. The write needs the descriptor and must come before the close.
  auto res = call_body(reader, writer, *keys, args);
  (void)write_exact(writer, frame(kKindEnd, 0, {}));
  ::close(*fd);
  return res;
}

}  // namespace transport
