// The chat, inbox, groups and room pages over a real messaging state: every
// text a peer controls shows escaped on every page that shows it, the
// orders and empty states, and how a new group's members are read.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "core/util.h"
#include "mtest/fixture.h"
#include "messaging/pages.h"

namespace {

using messaging::GroupRecord;
using messaging::InboxEntry;

const char* const kHostile[] = {"<script>alert(1)</script>", "a&b", "q\"uote", "it's", "</textarea><b>x</b>"};

// `raw` never shows as it is; its escaped form does.
void expect_escaped(const std::string& page, const std::string& raw, const std::string& where) {
  EXPECT_EQ(page.find(raw), std::string::npos) << where << " shows " << raw << " unescaped";
  EXPECT_NE(page.find(core::html_escape(raw)), std::string::npos) << where << " lacks " << raw;
}

InboxEntry line(const std::string& kind, const std::string& text, std::uint64_t ts,
                std::optional<std::string> room = std::nullopt) {
  InboxEntry e;
  e.title = kind == "file" ? text : "message";
  e.coord = "3.1.1." + std::to_string(ts);
  e.sha256 = std::string(64, 'a');
  e.kind = kind;
  e.from = "alice";
  e.to = "bob";
  e.ts = ts;
  e.text = text;
  e.room = std::move(room);
  return e;
}

// A peer's text, name and room holding every C0 byte, and bytes that are no
// UTF-8: each page is valid UTF-8, keeps tab, LF and CR, shows U+FFFD for
// the rest, and loses nothing after them. The verdict kept beside a name
// shows as the marking.
TEST(Pages, ControlBytesBecomeReplacementCharacters) {
  std::string c0;
  for (int b = 0; b < 0x20; ++b) c0 += char(b);
  const std::string raw = "start" + c0 + "\xFF\xC0 end";
  mtest::Fixture f("bob");
  {
    auto inbox = f.m->inbox.lock();
    InboxEntry in = line("in", raw, 1, "r" + c0);
    in.from = "alice" + c0;
    in.unverified = "key 0123456789abcdef\xE2\x80\xA6";
    InboxEntry file = line("file", raw, 2);
    *inbox = {file, in};
  }
  const GroupRecord g{"r" + c0, "team" + c0, {"alice" + c0, "bob"}};
  f.m->groups.lock()->push_back(g);
  const std::string fffd = "\xEF\xBF\xBD";
  for (const auto& [page, name] : {std::pair{messaging::render_chat(*f.m), "chat"},
                                   std::pair{messaging::render_inbox(*f.m), "inbox"},
                                   std::pair{messaging::render_groups(*f.m, std::nullopt), "groups"},
                                   std::pair{messaging::render_room(*f.m, g, std::nullopt), "room"}}) {
    EXPECT_TRUE(base::valid_utf8(page)) << name;
    for (char ch : page) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_FALSE(b < 0x20 && b != '\t' && b != '\n' && b != '\r') << name << " carries byte " << int(b);
    }
    if (std::string(name) != "groups") {
      // 29 stray controls and two bad bytes, each one U+FFFD, then the rest.
      std::string text = "start";
      for (int b = 0; b < 0x20; ++b) text += (b == '\t' || b == '\n' || b == '\r') ? std::string(1, char(b)) : fffd;
      EXPECT_NE(page.find(text + fffd + fffd + " end"), std::string::npos) << name;
    }
  }
  EXPECT_NE(messaging::render_inbox(*f.m).find(" (unverified key 0123456789abcdef\xE2\x80\xA6)"), std::string::npos)
      << "the marking is not shown";
}

TEST(Pages, PeerTextIsEscapedOnEveryPageThatShowsIt) {
  for (const std::string h : kHostile) {
    mtest::Fixture f("bob");
    const std::string id = "g" + h;  // a room id a peer chose
    {
      auto inbox = f.m->inbox.lock();
      InboxEntry in = line("in", "text " + h, 1, id);
      in.from = "from " + h;
      InboxEntry sent = line("sent", "sent " + h, 2, id);
      sent.to = "to " + h;
      InboxEntry file = line("file", "file " + h, 3);
      *inbox = {file, sent, in};
    }
    const GroupRecord g{id, "group " + h, {"member " + h, "bob"}};
    f.m->groups.lock()->push_back(g);

    const std::string chat = messaging::render_chat(*f.m);
    const std::string inbox = messaging::render_inbox(*f.m);
    const std::string groups = messaging::render_groups(*f.m, "note " + h);
    const std::string room = messaging::render_room(*f.m, g, std::nullopt);
    for (const auto& [page, name] : {std::pair{chat, "chat"}, std::pair{inbox, "inbox"}}) {
      for (const std::string& field : {"text " + h, "from " + h, "sent " + h, "to " + h, "file " + h})
        expect_escaped(page, field, name);
    }
    for (const std::string& field : {"group " + h, "member " + h, "note " + h}) expect_escaped(groups, field, "groups");
    for (const std::string& field : {"group " + h, "member " + h, "text " + h, "from " + h, "sent " + h, "to " + h, id})
      expect_escaped(room, field, "room");
    // The id reaches the link percent-encoded, so it cannot end the query.
    EXPECT_NE(groups.find("/room?id=" + core::pct_encode(id) + "\""), std::string::npos) << h;
  }
}

// Only a published page opens in the page view; a received file's line
// leads to its bytes, since the page view refuses anything else.
TEST(Pages, FileLinesLeadToTheFileAndPageLinesToThePageView) {
  mtest::Fixture f("bob");
  InboxEntry page = line("page", "", 4);
  page.title = "garden";
  page.coord = "7.1.1.2";
  *f.m->inbox.lock() = {line("file", "notes.html", 5), page};
  for (const std::string& shown : {messaging::render_chat(*f.m), messaging::render_inbox(*f.m)}) {
    EXPECT_NE(shown.find("<a href=\"/file?coord=3.1.1.5\">notes.html</a>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<a href=\"/page?coord=7.1.1.2\">garden</a>"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("/page?coord=3.1.1.5"), std::string::npos) << shown;
  }
}

TEST(Pages, OrdersAndEmptyStates) {
  mtest::Fixture f("bob");
  EXPECT_NE(messaging::render_chat(*f.m).find("nothing yet \xE2\x80\x94 send a message or publish a page"),
            std::string::npos);
  EXPECT_NE(messaging::render_inbox(*f.m).find("nothing yet \xE2\x80\x94 publish a page or compose a message"),
            std::string::npos);
  EXPECT_NE(messaging::render_chat(*f.m).find("form target <code>none</code>"), std::string::npos);
  *f.m->inbox.lock() = {line("in", "CCC", 3), line("in", "BBB", 2), line("sent", "AAA", 1)};  // newest first
  const std::string chat = messaging::render_chat(*f.m), inbox = messaging::render_inbox(*f.m);
  EXPECT_LT(chat.find("AAA"), chat.find("BBB"));
  EXPECT_LT(chat.find("BBB"), chat.find("CCC"));
  EXPECT_LT(inbox.find("CCC"), inbox.find("BBB"));
  EXPECT_LT(inbox.find("BBB"), inbox.find("AAA"));
  EXPECT_EQ(chat.find("class=\"empty\""), std::string::npos);

  // Room: ascending time, equal times in inbox order, no time first.
  InboxEntry untimed = line("in", "untimed", 0, "r1");
  untimed.ts.reset();
  *f.m->inbox.lock() = {line("in", "msg-late", 9, "r1"), line("in", "tie-newer", 5, "r1"), line("in", "tie-older", 5, "r1"),
                        untimed, line("in", "elsewhere", 1, "r2")};
  const std::string room = messaging::render_room(*f.m, GroupRecord{"r1", "crew", {}}, std::nullopt);
  EXPECT_LT(room.find("untimed"), room.find("tie-newer"));
  EXPECT_LT(room.find("tie-newer"), room.find("tie-older"));
  EXPECT_LT(room.find("tie-older"), room.find("msg-late"));
  EXPECT_EQ(room.find("elsewhere"), std::string::npos);
  EXPECT_NE(messaging::render_room(*f.m, GroupRecord{"r3", "quiet", {}}, std::nullopt)
                .find("no messages in this group yet"),
            std::string::npos);
}

TEST(Pages, MembersWithoutARelayHaveUnknownDots) {
  mtest::Fixture f("bob");
  EXPECT_EQ(messaging::members_html(*f.m, {"alice", "bob"}),
            "<span class=\"dot dotunk\"></span>alice, <span class=\"dot dotunk\"></span>bob");
  EXPECT_EQ(messaging::members_html(*f.m, {}), "");
}

TEST(Pages, GroupMembersAsTyped) {
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"alice", {"alice", "bob"}},
      {"alice, carol;dave\tez", {"alice", "carol", "dave", "ez", "bob"}},
      {"alice,alice,carol,alice", {"alice", "carol", "alice", "bob"}},  // only adjacent repeats go
      {"bob, alice", {"bob", "alice"}},                                 // own handle kept where typed
      {" ,; \xE2\x80\x83", {"bob"}},                                   // em space separates too
      {"", {"bob"}},
  };
  for (const Case& c : cases) EXPECT_EQ(messaging::group_members(c.typed, "bob"), c.want) << c.typed;
}

}  // namespace
