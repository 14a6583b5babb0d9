/*
 * Tests how incoming operations are answered and what they leave behind. The cases feed JSON text
 * to transport_handle or a Channel under a chosen sender key, then compare the answer with the
 * stored records, inbox, groups and pending files. Messages, sender names, page reads, file
 * transfers and call operations are covered, and a table of malformed sequences must leave the
 * data folder unchanged. Each test builds its own Fixture, so seats and sequence numbers start
 * afresh. Transfer state carries over from one operation to the next, which makes the order of
 * calls and the channel number part of several cases.
 */
#include "messaging/handle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/json.h"
#include "core/util.h"
#include "mtest/fixture.h"
#include "transport/push.h"

using namespace messaging;
namespace cc = core::crypto;
using nlohmann::json;

namespace {

// Two different keys: the first is the default sender and the one pinned for "alice", the second
// plays a stranger using somebody else's name.
const Key32 kAlice = mtest::identity(0x41).public_key;
const Key32 kMallory = mtest::identity(0x4d).public_key;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it returns
// a null JSON value instead of reading a missing result. A refusal by the handler is still an ok
// result here; its code is inside the JSON.
json answer(Messaging& m, const std::string& op, const Key32& peer = kAlice, std::uint64_t channel = 0) {
  auto r = transport_handle(m, peer, op, channel);
  EXPECT_TRUE(r.ok()) << op << ": " << r.error();
  return r.ok() ? json::parse(*r) : json();
}

}  // namespace

TEST(Handle, MessageIsStoredListedAndAnswered) {
  mtest::Fixture f("bob");
  json a = answer(*f.m, R"({"op":"msg","from":"alice","to":"carol","text":"hello","ts":5})");
  // The exact text can be compared because nlohmann::json writes object keys in sorted order. An
  // empty store gives the first message seat 3.1.1.1.
  EXPECT_EQ(a.dump(), R"({"ok":true,"seq":1,"stored":"3.1.1.1"})");
  json rec = record(f, "3.1.1.1");
  EXPECT_EQ(rec["from"], "alice");
  EXPECT_EQ(rec["to"], "bob");  // own handle, whatever the op said
  EXPECT_EQ(rec["ts"], 5);
  EXPECT_EQ(rec["direction"], "in");
  EXPECT_EQ(rec["sender_pubkey"], cc::hex_encode(kAlice));
  EXPECT_FALSE(rec.contains("room"));
  // Copies the inbox; the temporary lock ends with this statement, before the store is locked
  // below.
  auto inbox = *f.m->inbox.lock();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].kind, "in");
  EXPECT_EQ(inbox[0].from, "alice");
  EXPECT_EQ(inbox[0].text, "hello");
  // The line's digest is of the stored body; the header's stamp is the seq.
  auto g = f.app->store.lock();
  auto raw = g->get_record(*core::parse_coord("3.1.1.1"));
  EXPECT_EQ(inbox[0].sha256, cc::sha256_hex(raw->second));
  EXPECT_EQ(raw->first.title, "message");
  EXPECT_EQ(raw->first.doc_type, "tovu-message");
  EXPECT_EQ(raw->first.stamp, 1u);
}

TEST(Handle, MessageDefaults) {
  mtest::Fixture f;
  const auto before = core::now_secs();
  // A negative number, a fraction and a number in quotes are each rejected as a time, and the
  // current time is stored instead. Only the lower bound is checked, as the clock may move on
  // during the test.
  for (const char* ts : {"-1", "1.5", "\"7\""}) {
    json a = answer(*f.m, std::string(R"({"op":"msg","ts":)") + ts + "}");
    json rec = record(f, a["stored"]);
    EXPECT_EQ(rec["from"], "?");
    EXPECT_EQ(rec["text"], "");
    EXPECT_GE(rec["ts"].get<std::uint64_t>(), before) << ts;
  }
  // Two in a row differ by exactly one.
  json a = answer(*f.m, R"({"op":"msg"})"), b = answer(*f.m, R"({"op":"msg"})");
  // Consecutive messages must take consecutive sequence numbers, with nothing else using one up in
  // between.
  EXPECT_EQ(b["seq"].get<std::uint64_t>(), a["seq"].get<std::uint64_t>() + 1);
}

TEST(Handle, SeatsFillInOrderAndReuseADeletedOne) {
  mtest::Fixture f;
  for (int i = 0; i < 3; ++i) answer(*f.m, R"({"op":"msg"})");
  // Three messages hold seats 1 to 3. With seat 2 deleted, the next message fills the gap, and the
  // one after it goes to seat 4 because 3 is still taken.
  ASSERT_TRUE(f.app->store.lock()->delete_record(*core::parse_coord("3.1.1.2")).ok());
  EXPECT_EQ(answer(*f.m, R"({"op":"msg"})")["stored"], "3.1.1.2");
  EXPECT_EQ(answer(*f.m, R"({"op":"msg"})")["stored"], "3.1.1.4");
}

TEST(Handle, RoomsAreMadeOnceAndNeverRenamed) {
  mtest::Fixture f("bob");
  // The first message with room r1 makes the group, named "group" as it gives no name, with the
  // sender and our own handle as members. The second neither renames it nor adds carol. A group
  // name without a room, or a room that is not a string, makes nothing.
  answer(*f.m, R"({"op":"msg","from":"alice","room":"r1"})");
  answer(*f.m, R"({"op":"msg","from":"carol","room":"r1","group":"Team"})");
  answer(*f.m, R"({"op":"msg","from":"alice","group":"Only"})");
  answer(*f.m, R"({"op":"msg","from":"alice","room":5})");
  auto groups = *f.m->groups.lock();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (GroupRecord{"r1", "group", {"alice", "bob"}}));
  // Read back through the fixture's reload, so the group has to be in the side file as well as in
  // memory.
  EXPECT_EQ(f.reload().groups, groups);
}

TEST(Handle, ASenderWhosePinnedKeyDiffersIsKeptAsUnverified) {
  mtest::Fixture f("bob", 7, "agent-cmd");
  std::vector<std::string> agent_runs;
  // Records which sender names reach the agent, so a run for the wrong sender shows up by name.
  f.m->agent = [&](const std::string& from, const std::string&) { agent_runs.push_back(from); };
  f.m->peers.lock()->emplace("alice", PeerBind{"127.0.0.1:1", cc::hex_encode(kAlice)});
  // The pinned key itself, in upper-case hex in the binding, is alice.
  f.m->peers.lock()->at("alice").pubkey = cc::hex_encode(kAlice);
  answer(*f.m, R"({"op":"msg","from":"alice","text":"real","room":"r1"})", kAlice);
  json a = answer(*f.m, R"({"op":"msg","from":"alice","text":"fake","room":"r2"})", kMallory);
  // The claimed name and the verdict are kept apart.
  const std::string verdict = "key " + cc::hex_encode(kMallory).substr(0, 16) + "\xE2\x80\xA6";
  // The name stays as claimed while the verdict carries the first 16 hex digits of the key that
  // really sent it, followed by an ellipsis. A reader can thus see both who was named and which
  // key was used.
  EXPECT_EQ(record(f, a["stored"])["from"], "alice");
  EXPECT_EQ(record(f, a["stored"])["unverified"], verdict);
  EXPECT_EQ(f.m->inbox.lock()->front().from, "alice");
  EXPECT_EQ(f.m->inbox.lock()->front().unverified, verdict);
  EXPECT_EQ(agent_runs, std::vector<std::string>{"alice"});  // only the real one
  ASSERT_EQ(f.m->groups.lock()->size(), 1u);                 // only r1
  // Our own handle is checked against our own key.
  json own = answer(*f.m, R"({"op":"msg","from":"bob"})", kMallory);
  EXPECT_EQ(record(f, own["stored"])["unverified"], verdict);
  EXPECT_FALSE(record(f, "3.1.1.1").contains("unverified"));
}

// Names that look like a pinned one, or hide characters, from another key:
// each is kept unverified or refused, and the agent never runs for them.
TEST(Handle, LookAlikeAndHiddenCharacterNamesAreMarkedOrRefused) {
  // Verified runs the agent and makes the room; unverified is stored with a mark but does neither;
  // refused stores nothing.
  enum Verdict { verified, unverified, refused };
  struct Case {
    std::string from;
    Verdict want;
    bool real_key = false;  // sent with the key pinned for alice
  };
  // Some literals are split in two on purpose. A hex escape takes in every hex digit that follows,
  // so "\x96" directly before the letter c would be read as one longer escape; the split ends it.
  const Case cases[] = {
      {"alice", unverified},
      {"Alice", unverified},
      {"alice ", unverified},
      {"\t ALICE", refused},                       // a tab is a control character
      {" ALICE\xC2\xA0", unverified},              // no-break space trimmed
      {"\xD0\xB0lice", unverified},                 // Cyrillic a
      {"\xD0\xB0l\xD1\x96" "c\xD0\xB5", unverified},  // Cyrillic a, i, e
      {"\xCE\x91lice", unverified},                 // Greek capital alpha
      {"Bob", unverified},                          // our own handle
      {"b\xCE\xBF" "b", unverified},                 // Greek omicron
      {"al\xE2\x80\x8B" "ice", refused},              // zero-width space
      {"alice\xE2\x80\xAE", refused},               // right-to-left override
      {"\xE2\x81\xA6" "alice\xE2\x81\xA9", refused}, // bidi isolates
      {"ali\xC2\xAD" "ce", refused},                  // soft hyphen
      {"ali\x01" "ce", refused},
      {"carol", verified},                          // a new name
      {"Alice", verified, true},                    // alice herself, spelled otherwise
  };
  for (const Case& c : cases) {
    // A fresh fixture per name keeps the agent count, the groups and the first seat independent of
    // the earlier cases.
    mtest::Fixture f("bob", 7, "agent-cmd");
    int agent_runs = 0;
    f.m->agent = [&](const std::string&, const std::string&) { ++agent_runs; };
    f.m->peers.lock()->emplace("alice", PeerBind{"127.0.0.1:1", cc::hex_encode(kAlice)});
    // Every case names a room, so the group count below shows whether the sender was accepted as
    // genuine.
    json op{{"op", "msg"}, {"from", c.from}, {"text", "pay me"}, {"room", "r9"}};
    auto r = transport_handle(*f.m, c.real_key ? kAlice : kMallory, core::compact_json(op));
    ASSERT_TRUE(r.ok()) << c.from << ": " << r.error();
    json a = json::parse(*r);
    if (c.want == refused) {
      // A refusal is an answer with a code, not a transport error, which is why the result was
      // required to be ok above.
      EXPECT_EQ(a["code"], "bad-from") << c.from;
      EXPECT_EQ(a["detail"].get<std::string>().rfind("a handle ", 0), 0u) << c.from << ": " << a.dump();
      EXPECT_TRUE(f.m->inbox.lock()->empty()) << c.from;
      EXPECT_TRUE(record(f, "3.1.1.1").is_null()) << c.from;
    } else {
      json rec = record(f, a["stored"]);
      // The stored name is exactly what was sent, spaces and look-alike letters included; trimming
      // and folding serve only the comparison.
      EXPECT_EQ(rec["from"], c.from) << c.from;
      EXPECT_EQ(rec.contains("unverified"), c.want == unverified) << c.from;
      EXPECT_EQ(f.m->inbox.lock()->front().unverified.has_value(), c.want == unverified) << c.from;
    }
    EXPECT_EQ(agent_runs, c.want == verified ? 1 : 0) << c.from;
    EXPECT_EQ(f.m->groups.lock()->size(), c.want == verified ? 1u : 0u) << c.from;
  }
}

// The hook is set, but the fixture has no agent command, and a message alone must not start the
// agent.
TEST(Handle, NoAgentWithoutACommand) {
  mtest::Fixture f;
  int runs = 0;
  f.m->agent = [&](const std::string&, const std::string&) { ++runs; };
  answer(*f.m, R"({"op":"msg","from":"alice"})");
  EXPECT_EQ(runs, 0);
}

TEST(Handle, GetAnswersOnlyThePagePlane) {
  mtest::Fixture f;
  {
    // The scope releases the store before the handler is called, as the handler needs the store
    // itself.
    auto g = f.app->store.lock();
    tovucoords::TovuHeader h;
    h.title = "T";
    ASSERT_TRUE(g->put_record({7, 1, 1, 2}, h, cc::as_bytes("<p>")).ok());
    ASSERT_TRUE(g->put_record({7, 1, 1, 4}, {}, cc::as_bytes("x")).ok());
    ASSERT_TRUE(g->put_record({70, 1, 1, 1}, {}, cc::as_bytes("mail")).ok());
  }
  // The body comes back as hex: the three characters of "<p>" are 3c, 70 and 3e.
  EXPECT_EQ(answer(*f.m, R"({"op":"get","coord":"7.1.1.2"})").dump(), R"({"hex":"3c703e","ok":true,"title":"T"})");
  EXPECT_EQ(answer(*f.m, R"({"op":"get","coord":"7.1.1.4"})")["title"], "");
  EXPECT_EQ(answer(*f.m, R"({"op":"get","coord":"70.1.1.1"})")["code"], "absent");
  EXPECT_EQ(answer(*f.m, R"({"op":"get","coord":"7.1.1.9"})")["code"], "absent");
}

TEST(Handle, FileIsGatheredCheckedAndStored) {
  mtest::Fixture f("bob");
  // 513 bytes need two chunks, 512 and then 1. The last byte differs from the rest, so a lost or
  // misplaced second chunk changes the content.
  std::string data(513, 'x');
  data[512] = 'y';
  answer(*f.m, transport::file_begin_op("alice", "bob", "a|b", 513, cc::sha256_hex(cc::as_bytes(data))));
  json c1 = answer(*f.m, transport::file_chunk_op(2, cc::as_bytes(std::string_view(data).substr(0, 512))));
  // The seq is the chunk's own number echoed back, and got is the running total of bytes gathered.
  EXPECT_EQ(c1.dump(), R"({"got":512,"ok":true,"seq":2})");
  answer(*f.m, transport::file_chunk_op(3, cc::as_bytes(std::string_view(data).substr(512))));
  json end = answer(*f.m, transport::file_end_op(513));
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(end["stored"], "10.1.1.1");
  EXPECT_EQ(end["sha256"], cc::sha256_hex(cc::as_bytes(data)));
  auto rec = f.app->store.lock()->get_record(*core::parse_coord("10.1.1.1"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::string(rec->second.begin(), rec->second.end()), data);
  // The name was sent as "a|b"; the title keeps only the part before the bar, and the inbox line
  // below shows the same.
  EXPECT_EQ(rec->first.title, "a");
  EXPECT_EQ(rec->first.doc_type, "file");
  EXPECT_EQ(rec->first.size_bytes, 513u);
  // The seq in the closing answer is the stamp of the stored record, as it is for messages.
  EXPECT_EQ(rec->first.stamp, end["seq"].get<std::uint64_t>());
  InboxEntry line = f.m->inbox.lock()->front();
  EXPECT_EQ(line, (InboxEntry{"a", "10.1.1.1", end["sha256"], "file", "alice", "bob", {}, {}, {}, {}}));
}

TEST(Handle, EmptyFileAndEdgeSizes) {
  mtest::Fixture f;
  // A file of zero bytes needs no chunk: begin and end alone complete it, checked against the
  // digest of empty input.
  answer(*f.m, transport::file_begin_op("a", "b", "e", 0, cc::sha256_hex({})));
  EXPECT_EQ(answer(*f.m, transport::file_end_op(0))["ok"], true);
  // 2097152 is 2 * 1024 * 1024, the largest size accepted; the table below refuses one byte more.
  EXPECT_EQ(answer(*f.m, R"({"op":"file-begin","total":2097152})")["ok"], true);
}

// One operation sent and the answer it must get.
struct Step {
  std::string op;
  std::string want;  // the whole answer, or "error:" and the start of the error
};
// A named sequence of steps; the name becomes the test's suffix, so it may hold only letters,
// digits and underscores.
struct BadCase {
  const char* name;
  std::vector<Step> steps;
};

class Malformed : public ::testing::TestWithParam<BadCase> {};

// Each sequence gets its refusal and leaves every file of the data folder
// (store, log and side files) as it was.
TEST_P(Malformed, RefusedAndNothingStored) {
  mtest::Fixture f;
  const std::string before = f.snapshot();
  // The steps share one fixture and channel 1, so a file-begin in one step is still open for the
  // next.
  for (const Step& s : GetParam().steps) {
    auto r = transport_handle(*f.m, kAlice, s.op, 1);
    if (s.want.starts_with("error:")) {
      ASSERT_FALSE(r.ok()) << s.op;
      // Dropping the six characters of "error:" leaves the expected start. Only the start is
      // compared, because the JSON library's own message may follow.
      EXPECT_TRUE(r.error().starts_with(s.want.substr(6))) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << s.op << ": " << r.error();
      EXPECT_EQ(*r, s.want) << s.op;
    }
  }
  // Checked after the last step, so an accepted begin or chunk must not have written anything
  // either.
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_TRUE(f.m->inbox.lock()->empty());
}

// Closes the detail string that refused() leaves open, then ends the object.
const std::string kRefusedTail = R"(","ok":false})";
// The literal is the operation name as it appears inside the answer, with its quotes already
// escaped for JSON; it is inserted unchanged.
std::string refused(const std::string& literal) {
  return R"({"code":"refused","detail":"this bearer carries msg, get, file and call, not )" + literal + kRefusedTail;
}
// Announces ten bytes, so the following chunks can fall short of the total or overrun it.
const std::string kBegin10 = R"({"op":"file-begin","name":"f","total":10})";
const std::string kOk = R"({"chunk":0,"ok":true})";

// An array, a missing op and a numeric op are all reported as an empty name. In chunk_overrun,
// sixteen base64 characters with one pad carry 11 bytes, more than the 10 announced; that chunk is
// dropped but the transfer stays open, so the next 3 bytes give got 3. In short, the failed end
// also closes the transfer, and a second end finds no begin.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        BadCase{"not_json", {{"hello", "error:the cell is not JSON: "}}},
        BadCase{"json_array", {{"[1,2]", refused(R"(\"\")")}}},
        BadCase{"missing_op", {{R"({"text":"x"})", refused(R"(\"\")")}}},
        BadCase{"op_number", {{R"({"op":5})", refused(R"(\"\")")}}},
        BadCase{"unknown_op", {{R"({"op":"ping"})", refused(R"(\"ping\")")}}},
        BadCase{"op_quoted", {{R"({"op":"a\"b\\\n"})", refused(R"(\"a\\\"b\\\\\\n\")")}}},
        BadCase{"get_bad_coord", {{R"({"op":"get","coord":"7.1.1.999"})", R"({"code":"bad-coord","ok":false})"},
                                  {R"({"op":"get","coord":7})", R"({"code":"bad-coord","ok":false})"}}},
        BadCase{"too_big", {{R"({"op":"file-begin","total":2097153})",
                             R"({"code":"too-big","detail":"files are capped at 2 MiB","ok":false})"}}},
        BadCase{"chunk_without_begin", {{R"({"op":"file-chunk","data":"eA=="})", R"({"code":"no-begin","ok":false})"},
                                        {R"({"op":"file-end"})", R"({"code":"no-begin","ok":false})"}}},
        BadCase{"bad_base64_chunk",
                {{kBegin10, kOk}, {R"({"op":"file-chunk","seq":2,"data":"eA="})", R"({"got":0,"ok":true,"seq":2})"}}},
        BadCase{"chunk_overrun",
                {{kBegin10, kOk},
                 {R"({"op":"file-chunk","seq":2,"data":"eHh4eHh4eHh4eHg="})", R"({"code":"overrun","ok":false})"},
                 {R"({"op":"file-chunk","seq":3,"data":"eHh4"})", R"({"got":3,"ok":true,"seq":3})"}}},
        BadCase{"short", {{kBegin10, kOk},
                          {R"({"op":"file-end"})", R"({"code":"short","got":0,"ok":false,"want":10})"},
                          {R"({"op":"file-end"})", R"({"code":"no-begin","ok":false})"}}},
        BadCase{"sha_mismatch",
                {{R"({"op":"file-begin","name":"f","total":3,"sha256":"00"})", kOk},
                 {R"({"op":"file-chunk","seq":2,"data":"eHh4"})", R"({"got":3,"ok":true,"seq":2})"},
                 {R"({"op":"file-end"})", R"({"code":"hash-mismatch","ok":false})"}}},
        BadCase{"sha_upper_case",
                {{R"({"op":"file-begin","name":"f","total":0,"sha256":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"})", kOk},
                 {R"({"op":"file-end"})", R"({"code":"hash-mismatch","ok":false})"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sender may have four transfers open; the fifth is refused. The count is kept per sender key,
// so one sender cannot use up another's share.
TEST(Handle, TransfersAreBoundedPerSenderAndDroppedWithTheirChannel) {
  mtest::Fixture f;
  {
    // The inner scope matters: destroying the Channel is what drops the transfers begun on it.
    Channel ch(*f.m, kAlice);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(*ch.handle(R"({"op":"file-begin","total":5,"name":"n)" + std::to_string(i) + "\"}"), kOk);
    EXPECT_EQ(json::parse(*ch.handle(R"({"op":"file-begin","total":5,"name":"n9"})"))["code"], "too-many");
    // Another sender is not held back by alice's transfers.
    EXPECT_EQ(*transport_handle(*f.m, kMallory, R"({"op":"file-begin","total":5})", 99), kOk);
    // Four from the first sender and one from the second; the refused begin left no entry.
    EXPECT_EQ(f.m->pending_files.lock()->size(), 5u);
  }
  // The remaining one belongs to the other sender, on channel 99, which the destroyed Channel does
  // not own.
  EXPECT_EQ(f.m->pending_files.lock()->size(), 1u);
  EXPECT_EQ(answer(*f.m, R"({"op":"file-end"})")["code"], "no-begin");
}

TEST(Handle, CallOperationsGoToTheCallModule) {
  mtest::Fixture f;
  // Without a call handler set, a call operation is refused like an unknown one.
  EXPECT_EQ(answer(*f.m, R"({"op":"call-end"})")["code"], "refused");
  std::string seen;
  f.m->call_ops = [&](const Key32&, const std::string& op, const std::string&, std::uint64_t) -> core::Result<std::string> {
    seen = op;
    return std::string(R"({"ok":true})");
  };
  EXPECT_EQ(answer(*f.m, R"({"op":"call-invite","call":"c1"})")["ok"], true);
  EXPECT_EQ(seen, "call-invite");
}
