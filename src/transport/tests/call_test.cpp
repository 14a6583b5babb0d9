// The calling side of a call against a scripted far side over loopback
// TCP: the far side records every request with its cell seq and answers
// from a script, so numbering, counting and every way a call ends show.
#include "transport/call.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto/hash.h"
#include "support.h"
#include "transport/tone.h"

using namespace transport;
namespace cc = core::crypto;
using nlohmann::json;

namespace {

// Fixed identities, one for each end. FarSide answers the handshake as kCallee, and the tests pass
// kCallee.public_key to call_direct as the key to expect.
const Ed25519Key kCaller = ttest::identity(21);
const Ed25519Key kCallee = ttest::identity(22);

// One request as it arrived. seq is the number of the cell; an audio or video op has a "seq" of
// its own inside, which is the tick, and the two drift apart as soon as an invite or picture part
// takes a cell.
struct Seen {
  std::uint64_t seq;
  json op;
};

// Answers one request; n counts requests from 0. Nothing closes the
// connection without an answer.
using Script = std::function<std::optional<std::string>(const json& op, std::size_t n)>;

// Serves a single connection on a free loopback port from its own thread. That thread writes seen_
// and end_frame_ without a lock, so the accessors join it before they read. Each call in a test
// therefore needs a FarSide of its own.
class FarSide {
 public:
  explicit FarSide(Script script) : script_(std::move(script)) {
    auto l = listen_tcp("127.0.0.1:0");
    listener_ = std::move(*l);
    // Started in the body, not in the initializer list, because serve() uses members declared
    // after thread_, which must be constructed first.
    thread_ = std::thread([this] { serve(); });
  }
  // Waits for serve() to finish, and serve() first blocks in accept: a test that creates a FarSide
  // has to connect to it, or this join hangs.
  ~FarSide() {
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  // Valid once the call returned (the far side has seen the end).
  const std::vector<Seen>& seen() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }
  bool end_frame() {
    if (thread_.joinable()) thread_.join();
    return end_frame_;
  }

 private:
  // Handshake, then one answer per request until an end frame, an error or a script that returns
  // nullopt. In each of these cases the descriptor is closed, which is how a script makes the far
  // side vanish in mid-call.
  void serve() {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    FdReader r(fd);
    FdWriter w(fd);
    auto s = server_handshake(r, w, {}, kCallee);
    std::uint64_t answer_seq = 1;
    while (s) {
      auto f = read_frame(r);
      if (!f) break;
      if (f->kind == kKindEnd) {
        end_frame_ = true;
        break;
      }
      auto op = s->keys.open(f->seq, frame(kKindCell, f->seq, {}), f->payload);
      if (!op) break;
      // Parsing without exceptions: bad JSON turns into a discarded value, where a throw on this
      // thread would end the whole test process.
      json j = json::parse(*op, nullptr, false);
      seen_.push_back({f->seq, j});
      // The request is already recorded here, so the index is size minus one, and a request that
      // gets no answer still shows in seen().
      auto answer = script_(j, seen_.size() - 1);
      if (!answer) break;
      // Answers have their own count from 1, separate from the seq of the requests.
      auto cell = s->keys.seal(answer_seq++, cc::as_bytes(*answer));
      if (!cell || !write_exact(w, *cell)) break;
    }
    ::close(fd);
  }

  Script script_;
  Listener listener_;
  std::thread thread_;
  std::vector<Seen> seen_;
  bool end_frame_ = false;
};

// Stands in for microphone and speaker. asked holds the tick numbers for which the call wanted a
// frame; played holds copies, since a ByteView does not own its bytes.
class RecordingMedia : public CallMedia {
 public:
  Bytes frame(std::uint64_t seq) override {
    asked.push_back(seq);
    return tone_chunk(seq);
  }
  void play(ByteView pcm) override { played.emplace_back(pcm.begin(), pcm.end()); }
  std::vector<std::uint64_t> asked;
  std::vector<Bytes> played;
};

std::string b64(const std::string& s) { return cc::base64_encode(cc::as_bytes(s)); }

// A far side that accepts at once and answers media as a peer does; audio
// answers carry `audio` bytes.
Script accepting(std::string audio = std::string(640, 'A')) {
  // audio is captured by value because the returned script is used after this function has ended.
  return [audio](const json& op, std::size_t) -> std::optional<std::string> {
    std::string name = op.value("op", "");
    if (name == "call-invite") return R"({"accepted":true,"ok":true})";
    // The "type" matters: RingingIsGivenUp aside, tests whose audio answers lack it or carry
    // another one expect nothing to be played.
    if (name == "call-audio") return json{{"ok", true}, {"type", "call-audio"}, {"data", b64(audio)}}.dump();
    if (name == "call-video") return R"({"ok":true})";
    if (name == "call-video-req") return json{{"ok", true}, {"video", b64("far-picture")}}.dump();
    return R"({"ok":true})";
  };
}

// Only the address of m is kept, so m has to outlive the call. The image is optional, and "kind"
// can be replaced afterwards by a test.
CallArgs args(RecordingMedia& m, std::uint32_t secs, std::optional<std::string> image = std::nullopt) {
  CallArgs a;
  a.from = "alice";
  a.to = "bob";
  a.kind = "voice";
  a.secs = secs;
  a.audio = &m;
  if (image) a.image = cc::to_bytes(*image);
  // Zero pacing takes the waiting out, so that a call of one second still runs its 50 ticks but as
  // fast as the far side answers.
  a.pacing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  return a;
}

// A request without an "op" shows up as "?", which keeps positions in the list equal to positions
// in seen.
std::vector<std::string> names(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.op.value("op", "?"));
  return out;
}

TEST(CallProtocol, NumbersEveryRequestAsTheWireExampleShows) {
  FarSide far(accepting(std::string(700, 'A')));
  RecordingMedia m;
  auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 1, std::string(1000, 'i')));
  ASSERT_TRUE(res) << res.error();
  const auto& seen = far.seen();
  // invite 1; ticks 1..9 audio 2..10; tick 10: parts 11-13, request 14,
  // audio 15; tick 11 audio 16.
  ASSERT_GE(seen.size(), 16u);
  // All kinds of request share one cell counter without gaps, so the cell with seq n is found at
  // index n - 1.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].seq, i + 1);
  EXPECT_EQ(seen[0].op["op"], "call-invite");
  EXPECT_EQ(seen[0].op["from"], "alice");
  EXPECT_EQ(seen[0].op["to"], "bob");
  EXPECT_EQ(seen[0].op["kind"], "voice");
  EXPECT_EQ(seen[1].op["op"], "call-audio");
  EXPECT_EQ(seen[1].op["seq"], 1);
  EXPECT_EQ(seen[1].op["data"], cc::base64_encode(tone_chunk(1)));
  // Indexes 10 to 12 are cells 11 to 13. "part" counts from 0, and the three parts share the op
  // seq 10 because they belong to the same tick.
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(seen[10 + p].op["op"], "call-video");
    EXPECT_EQ(seen[10 + p].op["part"], p);
    EXPECT_EQ(seen[10 + p].op["parts"], 3);
    EXPECT_EQ(seen[10 + p].op["seq"], 10);
  }
  // 1000 bytes split into parts of at most 460 leave 1000 - 2 * 460 = 80 for the third.
  EXPECT_EQ(seen[12].op["data"], b64(std::string(80, 'i')));
  EXPECT_EQ(seen[13].op["op"], "call-video-req");
  EXPECT_EQ(seen[14].op["op"], "call-audio");
  EXPECT_EQ(seen[14].op["seq"], 10);
  EXPECT_EQ(seen[15].op["seq"], 11);
  // Every op carries the call id, and the last is call-end; the end frame follows.
  std::string id = seen[0].op["call"];
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.op["call"] == id; }));
  // Compares the whole object, so call-end may carry nothing beyond its name and the call id.
  EXPECT_EQ(seen.back().op, json({{"op", "call-end"}, {"call", id}}));
  EXPECT_TRUE(far.end_frame());
  // 50 ticks, 5 images, 50 answers of 700 bytes each counted whole.
  EXPECT_TRUE(res->accepted);
  EXPECT_EQ(res->note, "voice call held for 1s");
  EXPECT_EQ(res->audio_frames, 50u);
  EXPECT_EQ(res->video_frames, 5u);
  EXPECT_EQ(res->bytes_heard, 35000u);
  EXPECT_EQ(res->frames_heard, 54u);
  // The hash runs over the decoded audio of all answers in a row, 50 * 700 = 35000 bytes, not over
  // the Base64 text.
  EXPECT_EQ(res->heard_sha256, cc::sha256_hex(cc::as_bytes(std::string(35000, 'A'))));
  EXPECT_EQ(res->peer_video, cc::to_bytes("far-picture"));
  ASSERT_EQ(m.played.size(), 50u);
  EXPECT_EQ(m.asked.front(), 1u);
  EXPECT_EQ(m.asked.back(), 50u);
}

TEST(CallId, IsSecondsThenEightHexDigitsOfThePid) {
  std::string id = make_call_id();
  auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(id.size() - dash - 1, 8u);
  char want[16];
  // Padded with zeros to eight digits: pid 4660 gives 00001234.
  std::snprintf(want, sizeof want, "%08x", static_cast<unsigned>(::getpid()));
  EXPECT_EQ(id.substr(dash + 1), want);
}

// Only a boolean true accepts: the string "true" does not. A note from the far side is used if it
// is a string, so 7 falls back to the standard text, as does an answer that is no object at all.
TEST(CallProtocol, InviteAnswersThatEndTheCall) {
  struct Case {
    const char* answer;
    const char* note;
  } cases[] = {
      {R"({"ok":true,"declined":true,"accepted":false})", "the far side declined"},
      {R"({"ok":true,"accepted":"true"})", "the far side did not take the call"},
      {R"({"ok":false,"note":"busy here"})", "busy here"},
      {R"({"ok":false,"note":7})", "the far side did not take the call"},
      {R"([1,2])", "the far side did not take the call"},
  };
  for (const auto& c : cases) {
    std::string answer = c.answer;
    FarSide far([answer](const json&, std::size_t) { return answer; });
    RecordingMedia m;
    auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 2));
    ASSERT_TRUE(res) << res.error();
    EXPECT_FALSE(res->accepted);
    EXPECT_EQ(res->note, c.note) << c.answer;
    EXPECT_EQ(res->audio_frames, 0u);
    // Empty because no media phase took place. A call that was accepted but heard nothing has the
    // hash of zero bytes instead, as the next test shows.
    EXPECT_EQ(res->heard_sha256, "");
    EXPECT_EQ(names(far.seen()), std::vector<std::string>{"call-invite"});  // no call-end
    EXPECT_TRUE(far.end_frame());
  }
}

// With both flags set the call counts as accepted. Zero seconds means no ticks, so call-end
// follows the invite directly as cell 2.
TEST(CallProtocol, AcceptedBeatsDeclinedAndSecsZeroEndsAtOnce) {
  FarSide far([](const json&, std::size_t) { return R"({"accepted":true,"declined":true})"; });
  RecordingMedia m;
  auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 0));
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->accepted);
  EXPECT_EQ(res->note, "voice call held for 0s");
  EXPECT_EQ(res->audio_frames, 0u);
  EXPECT_EQ(res->heard_sha256, cc::sha256_hex({}));
  EXPECT_EQ(names(far.seen()), (std::vector<std::string>{"call-invite", "call-end"}));
  EXPECT_EQ(far.seen()[1].seq, 2u);
}

// Twenty-one invites have twenty gaps between them, which fits the 20s in the note. The note gives
// the nominal time; with zero pacing the test does not spend it.
TEST(CallProtocol, RingingIsGivenUpAfterTwentyOneInvites) {
  FarSide far([](const json&, std::size_t) { return R"({"ok":true,"ringing":true,"accepted":false})"; });
  RecordingMedia m;
  auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 2));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->note, "no answer after 20s");
  const auto& seen = far.seen();
  ASSERT_EQ(seen.size(), 21u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The op is repeated unchanged, but each repeat travels in a new cell with the next seq.
    EXPECT_EQ(seen[i].seq, i + 1);
    EXPECT_EQ(seen[i].op, seen[0].op);  // the same invite text each time
  }
}

TEST(CallProtocol, AcceptedOnTheThirdInviteStartsAudioAtSeqFour) {
  FarSide far([](const json& op, std::size_t n) -> std::optional<std::string> {
    // n counts from 0, so the first two invites ring and the third is accepted. Those three use up
    // cells 1 to 3, which puts the first audio frame in cell 4.
    if (op["op"] == "call-invite") return n < 2 ? R"({"ringing":true})" : R"({"accepted":true})";
    return R"({"ok":true})";
  });
  RecordingMedia m;
  auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 1));
  ASSERT_TRUE(res) << res.error();
  const auto& seen = far.seen();
  EXPECT_EQ(names({seen.begin(), seen.begin() + 4}),
            (std::vector<std::string>{"call-invite", "call-invite", "call-invite", "call-audio"}));
  EXPECT_EQ(seen[3].seq, 4u);
  // Answers without "type" are not heard.
  EXPECT_EQ(res->bytes_heard, 0u);
  EXPECT_TRUE(m.played.empty());
}

// 460 bytes fill one part exactly, and 461 need a second one that holds a single byte. Size 0
// stands for a call without an image: no parts are sent, yet the far side is still asked for its
// picture.
TEST(CallProtocol, ImagePartsAtTheBoundary) {
  struct Case {
    std::size_t size;
    std::size_t parts;
  } cases[] = {{460, 1}, {461, 2}, {0, 0}};
  for (const auto& c : cases) {
    FarSide far(accepting());
    RecordingMedia m;
    std::optional<std::string> image;
    if (c.size) image = std::string(c.size, 'p');
    auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 1, image));
    ASSERT_TRUE(res) << res.error();
    const auto& seen = far.seen();
    // Tick 10 follows the invite and nine audio frames.
    std::vector<std::string> tick10;
    // Index 0 is the invite and 1 to 9 are the audio of ticks 1 to 9. Tick 10 then holds the
    // parts, one picture request and one audio frame, hence parts + 2 entries.
    for (std::size_t i = 10; i < 10 + c.parts + 2; ++i) tick10.push_back(seen[i].op["op"]);
    std::vector<std::string> want(c.parts, "call-video");
    want.push_back("call-video-req");
    want.push_back("call-audio");
    EXPECT_EQ(tick10, want) << c.size;
    if (c.parts == 2) {
      EXPECT_EQ(seen[11].op["data"], b64("p"));
    }
    // Counts images, not parts: 461 bytes go out as two parts each time and still give 5.
    EXPECT_EQ(res->video_frames, c.parts ? 5u : 0u);
  }
}

// None of these answers ends the call, which stays accepted. The audio has type "audio" and not
// "call-audio", "yes" is not a boolean true and so the image does not count as sent, and
// undecodable Base64 leaves peer_video unset.
TEST(CallProtocol, AnswersOfTheWrongShapeAreIgnored) {
  // Audio answers of another type (even with video), part answers
  // without ok, picture answers that are not Base64.
  FarSide far([](const json& op, std::size_t) -> std::optional<std::string> {
    std::string name = op["op"];
    if (name == "call-invite") return R"({"accepted":true})";
    if (name == "call-audio") return json{{"type", "audio"}, {"data", b64("xx")}, {"video", b64("v")}}.dump();
    if (name == "call-video") return R"({"ok":"yes"})";
    return R"({"video":"not base64!"})";
  });
  RecordingMedia m;
  auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 1, std::string("img")));
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->accepted);
  EXPECT_EQ(res->bytes_heard, 0u);
  EXPECT_EQ(res->video_frames, 0u);
  EXPECT_FALSE(res->peer_video);
  EXPECT_TRUE(m.played.empty());
}

TEST(CallProtocol, FailuresEndTheCallWithTheirText) {
  {
    FarSide far([](const json&, std::size_t) { return std::string("not json"); });
    RecordingMedia m;
    auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 1));
    ASSERT_FALSE(res);
    // rfind with position 0 tests for a prefix. Only the prefix is compared, as the rest of the
    // text describes the parse error.
    EXPECT_EQ(res.error().rfind("bad call invite reply: ", 0), 0u) << res.error();
  }
  {
    // The far side goes away in tick 37: nothing of the call is returned.
    auto ok = accepting();
    FarSide far([ok](const json& op, std::size_t n) -> std::optional<std::string> {
      // nullopt makes the far side close without an answer, so the caller fails while it waits for
      // the reply to this frame.
      if (op["op"] == "call-audio" && op["seq"] == 37) return std::nullopt;
      return ok(op, n);
    });
    RecordingMedia m;
    auto res = call_direct(far.addr(), kCallee.public_key, kCaller, args(m, 1));
    ASSERT_FALSE(res);
    // The last request seen is the audio of tick 37: a broken connection is not followed by
    // call-end.
    EXPECT_NE(names(far.seen()).back(), "call-end");
  }
  {
    // A kind so long that an audio frame no longer fits one cell.
    FarSide far(accepting());
    RecordingMedia m;
    auto a = args(m, 1);
    a.kind = std::string(120, 'k');
    auto res = call_direct(far.addr(), kCallee.public_key, kCaller, a);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("op too large for one cell"), std::string::npos) << res.error();
  }
  {
    RecordingMedia m;
    auto res = call_direct("127.0.0.1:1", kCallee.public_key, kCaller, args(m, 1));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().rfind("connecting", 0), 0u) << res.error();
  }
}


// Only a dial that reached nobody is refused, whatever stopped it: the
// caller then leaves a message instead. A peer that took the connection
// and broke the handshake is another failure.
TEST(CallDirect, OnlyAFailedDialIsRefused) {
  RecordingMedia m;
  std::string closed_port;
  {
    auto l = listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error();
    closed_port = "127.0.0.1:" + std::to_string(l->port());
  }
  // Covers two ways to reach nobody: a closed port, and a name that cannot resolve because the
  // "invalid" domain is reserved for that.
  for (const std::string& addr : {closed_port, std::string("no-such-host.invalid:4000")}) {
    auto res = call_direct(addr, kCallee.public_key, kCaller, args(m, 1));
    ASSERT_FALSE(res) << addr;
    EXPECT_EQ(res.kind(), core::ErrorKind::refused) << res.error();
  }
  auto l = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  // Accepts and closes at once, so the dial succeeds and the handshake is what fails.
  std::thread hang_up([&] {
    int fd = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  auto res = call_direct("127.0.0.1:" + std::to_string(l->port()), kCallee.public_key, kCaller, args(m, 1));
  // Joined before the assertion, since ASSERT_FALSE returns from the test on failure and
  // destroying a thread that is still joinable ends the process.
  hang_up.join();
  ASSERT_FALSE(res);
  EXPECT_NE(res.kind(), core::ErrorKind::refused) << res.error();
}

}  // namespace
