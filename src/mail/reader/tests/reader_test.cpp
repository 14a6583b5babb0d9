// The reader page and pane over a real store: what a load writes, how a
// folder is listed, how an opened message is shown and marked seen.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "gwtest/gateway_fixture.h"
#include "gwtest/test_app.h"
#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/module.h"
#include "mail/reader.h"
#include "sorvaline/records.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

struct Reader : ::testing::Test {
  std::unique_ptr<gwtest::TestApp> t = gwtest::make_test_app("tok");
  shell::App& app() { return *t->app; }

  std::uint8_t local_folder(const std::string& name) {
    auto store = app().store.lock();
    auto z = mail::ensure_local(*store, name);
    EXPECT_TRUE(z.ok());
    return *z;
  }

  tovucoords::Czyx put(std::uint8_t z, std::uint32_t seat, json msg) {
    auto store = app().store.lock();
    auto at = mail::seat_at(z, seat);
    EXPECT_TRUE(at.has_value());
    auto st = sorvaline::docs::put_page(*store, *at, "msg", "mail-msg", msg.dump());
    EXPECT_TRUE(st.ok());
    return *at;
  }

  json stored(const tovucoords::Czyx& at) {
    auto store = app().store.lock();
    auto rec = store->get_record(at);
    if (!rec) return nullptr;
    return json::parse(rec->second.begin(), rec->second.end(), nullptr, false);
  }

  std::string folder_table() {
    auto store = app().store.lock();
    auto rec = store->get_record({70, 0, 0, 1});
    return rec ? std::string(rec->second.begin(), rec->second.end()) : std::string();
  }
};

json message(std::uint32_t uid, const std::string& subject, json flags = json::array()) {
  return {{"uid", uid}, {"from", "Ann <ann@example.test>"}, {"subject", subject},
          {"date", "Mon, 05 Mar 2026 14:07:09 +0000"}, {"flags", flags}, {"text", "see https://a.test/x."},
          {"html", ""}, {"headers", json::object()}, {"attachments", json::array()}};
}

TEST_F(Reader, EmptyStoreGetsArchiveAndNewslettersOnceAndShowsItsEmptyStates) {
  auto page = mail::render_mail(app(), {});
  std::string first = folder_table();
  auto rows = json::parse(first);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "Archive");
  EXPECT_EQ(rows[0]["index"], 1);
  EXPECT_EQ(rows[1], json::parse(R"({"attrs":["Local"],"index":2,"name":"Newsletters"})"));
  // No account yet: the way to add one, not an empty folder.
  EXPECT_NE(page.html.find("<b>no mail account yet</b>"), std::string::npos) << page.html;
  EXPECT_NE(page.html.find("<a href=\"/mail/settings?folder=1\">add one in mail accounts</a>"), std::string::npos)
      << page.html;
  EXPECT_EQ(page.html.find("this folder is empty."), std::string::npos);
  EXPECT_NE(page.html.find("messages open here once an account has synced."), std::string::npos);
  EXPECT_NE(page.html.find(">Archive</a> <span class=\"cnt\">0</span>"), std::string::npos);
  EXPECT_EQ(page.html.find("action=\"/mail/sync\""), std::string::npos);
  (void)mail::render_mail(app(), {});
  EXPECT_EQ(folder_table(), first);
}

// The whole folder is listed on one page, as the reader promises: no cap
// and no paging, 10,000 rows for 10,000 messages.
TEST_F(Reader, ListsEveryMessageOfALargeFolder) {
  std::uint8_t z = local_folder("Big");
  {
    auto store = app().store.lock();
    for (std::uint32_t n = 0; n < 10000; ++n) {
      json m = message(n + 1, "message " + std::to_string(n), n % 3 ? json::array({"\\Seen"}) : json::array());
      ASSERT_TRUE(sorvaline::docs::put_page(*store, *mail::seat_at(z, n), "m", "mail-msg", m.dump()).ok());
    }
  }
  mail::ReaderArgs args;
  args.folder = z;
  auto page = mail::render_mail(app(), args);
  EXPECT_EQ(count(page.html, "<li class=\"mrow\">"), 10000u);
  EXPECT_EQ(count(page.html, "class=\"msgrow unread\""), 3334u);
  EXPECT_NE(page.html.find("10000 messages \xC2\xB7 3334 unread"), std::string::npos);
  // newest (highest uid) first
  EXPECT_LT(page.html.find(">message 9999<"), page.html.find(">message 0<"));
}

TEST_F(Reader, HtmlMessageIsCleanedAndItsPicturesWaitForTheUser) {
  std::uint8_t z = local_folder("Hostile");
  json m = message(7, "hi <b>there</b>");
  m["html"] =
      "<p onclick=\"fetch('/x')\">hello</p><img src=\"http://127.0.0.1:9/p.png\" alt=\"p\">"
      "<div style=\"background:image-set('/open?u=x' 1x)\">s</div><script>alert(1)</script>";
  auto at = put(z, 0, m);
  mail::ReaderArgs args;
  args.folder = z;
  args.msg = at;
  auto page = mail::render_mail(app(), args);
  EXPECT_NE(page.html.find("<h1>hi &lt;b&gt;there&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.html.find("<div class=\"htmlemail\"><p>hello</p><img alt=\"p\"><div>s</div></div>"), std::string::npos);
  EXPECT_NE(page.html.find("class=\"on\" href=\"/mail?folder=" + std::to_string(z) + "&msg=70." + std::to_string(z) +
                           ".1.1&view=html\">full HTML"),
            std::string::npos);
  std::string load = "href=\"/mail?folder=" + std::to_string(z) + "&msg=70." + std::to_string(z) + ".1.1&view=html&images=1\"";
  EXPECT_NE(page.html.find("1 remote picture held back"), std::string::npos);
  EXPECT_NE(page.html.find(load), std::string::npos);
  // The line under the message agrees with the link: the picture waits for it.
  const std::string coord_line = "<p class=\"empty\">";
  EXPECT_NE(page.html.find(coord_line + "remote pictures are held back until you press load images.</p>"),
            std::string::npos);
  EXPECT_EQ(page.html.find("/mail/img"), std::string::npos);
  // The page's policy: no inline script but its own, no picture from anywhere.
  EXPECT_NE(page.csp.find("script-src 'sha256-"), std::string::npos);
  EXPECT_EQ(page.csp.find("'unsafe-inline' 'sha"), std::string::npos);
  EXPECT_EQ(page.csp.find("script-src 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(page.csp.find("img-src data:;"), std::string::npos);
  EXPECT_NE(page.csp.find("default-src 'none'"), std::string::npos);

  args.images = true;
  auto shown = mail::render_mail(app(), args);
  EXPECT_NE(shown.html.find("<img src=\"/mail/img?u=http%3A%2F%2F127.0.0.1%3A9%2Fp.png\" alt=\"p\">"), std::string::npos);
  EXPECT_NE(shown.csp.find("img-src data: 'self';"), std::string::npos);
  EXPECT_NE(shown.html.find(coord_line + "remote pictures were asked for; they load through this app.</p>"),
            std::string::npos);

  args.view = "plain";
  auto plain = mail::render_mail(app(), args);
  EXPECT_EQ(plain.html.find("<div class=\"htmlemail\">"), std::string::npos);
  EXPECT_NE(plain.html.find(coord_line + "remote content is loaded only when you ask for it.</p>"), std::string::npos);
  for (const auto* p : {&page, &shown, &plain}) EXPECT_EQ(p->html.find("never loaded"), std::string::npos);
  EXPECT_NE(plain.html.find("<pre class=\"mailbody\">see <a href=\"/open?u=https%3A%2F%2Fa.test%2Fx\" rel=\"noopener "
                            "noreferrer\">https://a.test/x</a>.</pre>"),
            std::string::npos);
}

TEST_F(Reader, PaneOfALocalMessage) {
  std::uint8_t z = local_folder("Sent");
  json m = message(0, "");
  m["from"] = "";
  m["to"] = "bo@example.test";
  m["cc"] = "cy@example.test";
  m["attachments"] = json::array({"a.exe", "b.zip"});
  m["attachment_info"] = json::array({{{"name", "a.exe"}, {"magic", "pe"}}, {{"name", "b.zip"}, {"magic", "zip"}}});
  m["scan"] = json::array({{{"kind", "k"}, {"detail", "d0.4"}, {"weight", 0.4}},
                           {{"kind", "k"}, {"detail", "d0.85"}, {"weight", 0.85}},
                           {{"kind", "k"}, {"detail", "d0.6"}, {"weight", 0.6}},
                           {{"kind", "k"}, {"detail", "d0.7"}, {"weight", 0.7}},
                           {{"kind", "k"}, {"detail", "d0.9"}, {"weight", 0.9}}});
  m["spam"] = {{"score", 0.93}, {"source", "bayes"}};
  auto at = put(z, 0, m);
  mail::ReaderArgs args;
  args.folder = z;
  args.msg = at;
  auto page = mail::render_mail(app(), args);
  EXPECT_NE(page.html.find("<h1>(no subject)</h1><div class=\"addr\">(unknown sender)</div>"), std::string::npos);
  EXPECT_NE(page.html.find("<div class=\"addr sent-to\">to bo@example.test<br>cc cy@example.test</div>"), std::string::npos);
  EXPECT_EQ(page.html.find(" \xC2\xB7 uid "), std::string::npos);
  EXPECT_EQ(page.html.find("+addr"), std::string::npos);
  EXPECT_NE(page.html.find("attachments: a.exe <b class=\"warn\">(really a program)</b> \xC2\xB7 b.zip <span "
                           "class=\"empty\">(archive/office)</span> \xE2\x80\x94 stored name only, this folder is local"),
            std::string::npos);
  EXPECT_NE(page.html.find("looks dangerous: d0.85 \xC2\xB7 d0.6 \xC2\xB7 d0.7. Nothing"), std::string::npos);
  EXPECT_NE(page.html.find("filed as junk \xE2\x80\x94 your local training says so (score 0.93)."), std::string::npos);
  // the file-into list offers neither this folder nor the Archive, Newsletters first and selected
  auto sel = page.html.find("<select name=\"to\"");
  ASSERT_NE(sel, std::string::npos);
  std::string opts = page.html.substr(sel, page.html.find("</select>", sel) - sel);
  EXPECT_NE(opts.find(">Newsletters</option>"), std::string::npos);
  EXPECT_NE(opts.find(" selected>Newsletters"), std::string::npos);
  EXPECT_EQ(opts.find(">Archive<"), std::string::npos);
  EXPECT_EQ(opts.find(">Sent<"), std::string::npos);
}

TEST_F(Reader, LongBodiesAndOtherScripts) {
  std::uint8_t z = local_folder("Long");
  json cut = message(1, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x93\xA8");
  cut["text"] = std::string(262144, 'a');
  json whole = message(2, "x");
  whole["text"] = std::string(262143, 'b');
  whole["html"] = "<meta charset=\"iso-8859-1\"><p>caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC</p>";
  auto a = put(z, 0, cut), b = put(z, 1, whole);
  const std::string note = "body cut at the 256 KiB cap";
  mail::ReaderArgs args;
  args.folder = z;
  args.msg = a;
  auto first = mail::render_mail(app(), args);
  EXPECT_NE(first.html.find(note), std::string::npos);
  EXPECT_NE(first.html.find("<h1>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x93\xA8</h1>"),
            std::string::npos);
  args.msg = b;
  auto second = mail::render_mail(app(), args);
  EXPECT_EQ(second.html.find(note), std::string::npos);
  EXPECT_NE(second.html.find("<div class=\"htmlemail\"><p>caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC</p></div>"),
            std::string::npos);
  // the cut note stands in the HTML view too
  args.msg = a;
  args.view = "html";
  EXPECT_NE(mail::render_mail(app(), args).html.find(note), std::string::npos);
}

TEST_F(Reader, OpeningMarksSeenOnceAndKeepsEveryOtherKey) {
  std::uint8_t z = local_folder("Local");
  json m = message(12, "s");
  m["extra"] = {{"kept", true}};
  auto at = put(z, 0, m);
  mail::auto_mark_seen(app(), at);
  json after = stored(at);
  EXPECT_EQ(after["flags"], json::array({"\\Seen"}));
  EXPECT_EQ(after["extra"], m["extra"]);
  after.erase("flags");
  m.erase("flags");
  EXPECT_EQ(after, m);
  mail::auto_mark_seen(app(), at);
  EXPECT_EQ(stored(at)["flags"], json::array({"\\Seen"}));
  // no record, or a body that is not JSON: nothing is written
  mail::auto_mark_seen(app(), {70, z, 1, 9});
  EXPECT_TRUE(stored({70, z, 1, 9}).is_null());
}

}  // namespace

namespace {

std::vector<std::string> listed_subjects(const std::string& html) {
  static const std::regex subj("class=\"subj\">([^<]*)<");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), subj); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// A page is written into the memory the last page left behind: whatever
// text that memory held never reaches the new page, which is the page a
// fresh string gives, and the room kept is the largest one handed back.
TEST(ReaderRoom, APageInKeptMemoryIsThePageFreshMemoryGives) {
  shell::ModuleStates states;
  auto reader = std::make_shared<mail::ReaderState>();
  states.add(reader);
  states.add(std::make_shared<mail::State>());
  auto t = gwtest::make_test_app("tok", {}, std::move(states));
  shell::App& app = *t->app;
  std::uint8_t z = 0;
  {
    auto store = app.store.lock();
    z = *mail::ensure_local(*store, "Box");
    for (std::uint32_t n = 0; n < 3; ++n)
      ASSERT_TRUE(sorvaline::docs::put_page(*store, *mail::seat_at(z, n), "m", "mail-msg",
                                            message(n + 1, "m" + std::to_string(n)).dump())
                      .ok());
  }
  mail::ReaderArgs args;
  args.folder = z;
  const std::string fresh = mail::render_mail(app, args).html;
  const std::string stale = "<li class=\"mrow\">stale</li></ul></section></body></html>";
  struct {
    const char* what;
    std::string kept;
  } cases[] = {
      {"no room kept", ""},
      {"a smaller page's room", [&] { std::string s = stale; s.reserve(64); return s; }()},
      {"a larger page's room full of old text", [&] {
         std::string s;
         while (s.size() < 4 * fresh.size()) s += stale;
         return s;
       }()},
  };
  for (auto& c : cases) {
    mail::give_back_room(reader->room, std::move(c.kept));
    auto page = mail::render_mail(app, args);
    EXPECT_EQ(page.html, fresh) << c.what;
    EXPECT_EQ(page.html.find("stale"), std::string::npos) << c.what;
    mail::give_back_room(reader->room, std::move(page.html));
  }
  // The largest handed back stays; a smaller one does not replace it.
  std::string taken = mail::take_room(reader->room);
  EXPECT_TRUE(taken.empty());
  const std::size_t largest = taken.capacity();
  EXPECT_GE(largest, 4 * fresh.size());
  mail::give_back_room(reader->room, std::move(taken));
  mail::give_back_room(reader->room, std::string(16, 'x'));
  EXPECT_EQ(mail::take_room(reader->room).capacity(), largest);
  // Made room holds what was asked and more, and reads as empty.
  mail::make_room(reader->room, 3u << 20);
  std::string made = mail::take_room(reader->room);
  EXPECT_TRUE(made.empty());
  EXPECT_GE(made.capacity(), (3u << 20) + (3u << 19));
  EXPECT_TRUE(mail::take_room(reader->room).empty());
}

// With the module states in place the listing is kept between loads and
// caught up from the records written since; after every kind of write it
// lists what a fresh read of the folder lists, in the same order.
TEST(ReaderListing, FollowsEveryWriteToTheFolderItShows) {
  shell::ModuleStates states;
  states.add(std::make_shared<mail::ReaderState>());
  states.add(std::make_shared<mail::State>());
  auto t = gwtest::make_test_app("tok", {}, std::move(states));
  shell::App& app = *t->app;
  std::uint8_t z = 0, other = 0;
  {
    auto store = app.store.lock();
    z = *mail::ensure_local(*store, "Box");
    other = *mail::ensure_local(*store, "Other");
  }
  auto put = [&](std::uint8_t plane, std::uint32_t seat, const json& m) {
    auto store = app.store.lock();
    ASSERT_TRUE(sorvaline::docs::put_page(*store, *mail::seat_at(plane, seat), "m", "mail-msg", m.dump()).ok());
  };
  for (std::uint32_t n = 0; n < 5; ++n) put(z, n, message(10 + n, "m" + std::to_string(n)));
  mail::ReaderArgs args;
  args.folder = z;
  struct {
    const char* what;
    std::function<void()> write;
  } steps[] = {
      {"none", [] {}},
      {"a newer message", [&] { put(z, 5, message(99, "newest")); }},
      {"an older message", [&] { put(z, 6, message(1, "oldest")); }},
      {"a subject rewritten", [&] { put(z, 2, message(12, "renamed")); }},
      {"read -> unread", [&] { put(z, 3, message(13, "m3", json::array({"\\Seen"}))); }},
      {"a delete", [&] {
         auto store = app.store.lock();
         ASSERT_TRUE(store->delete_record(*mail::seat_at(z, 0)).ok());
       }},
      {"another folder", [&] { put(other, 0, message(500, "elsewhere")); }},
      {"a checkpoint, then a write", [&] {
         {
           auto store = app.store.lock();
           ASSERT_TRUE(store->checkpoint().ok());
         }
         put(z, 1, message(11, "after checkpoint"));
       }},
  };
  for (const auto& s : steps) {
    s.write();
    auto page = mail::render_mail(app, args);
    std::vector<std::string> want;
    {
      auto store = app.store.lock();
      for (const auto& m : mail::messages(*store, z)) want.push_back(m.subject);
    }
    EXPECT_EQ(listed_subjects(page.html), want) << s.what;
  }
  // A look at the other folder and back: the cache follows the folder.
  args.folder = other;
  EXPECT_EQ(listed_subjects(mail::render_mail(app, args).html), std::vector<std::string>{"elsewhere"});
}

// The list lines straight from the store and from a cache, over a store
// that can be closed and opened again.
struct ListingStore : StoreFixture {
  static constexpr std::uint8_t kZ = 4;
  void put(const tovucoords::Czyx& at, std::uint32_t uid, const std::string& subject, bool seen = false) {
    json m = message(uid, subject, seen ? json::array({"\\Seen"}) : json::array());
    put_json(at, m.dump());
  }
  std::vector<mail::ListedRow> fresh() { return *mail::folder_listing(nullptr, *store, kZ); }
  std::vector<mail::ListedRow> cached(mail::ReaderState& st) { return *mail::folder_listing(&st, *store, kZ); }
  // The cache's saved form, with the store flushed up to it.
  std::string saved() {
    mail::ReaderState st;
    (void)cached(st);
    auto text = mail::listing_text(st, *store);
    EXPECT_TRUE(store->flush().ok());
    return text.value_or("");
  }
};

// A page holds its lines while a write brings the cache on: the lines it
// was given stay as they were, the next load gets the new ones.
TEST_F(ListingStore, APageKeepsItsLinesWhileTheCacheCatchesUp) {
  for (std::uint8_t x = 1; x <= 3; ++x) put({70, kZ, 1, x}, x, "m" + std::to_string(x));
  mail::ReaderState st;
  auto held = mail::folder_listing(&st, *store, kZ);
  EXPECT_EQ(mail::folder_listing(&st, *store, kZ), held);  // a reload shares the lines
  put({70, kZ, 1, 9}, 50, "newest");
  auto now = mail::folder_listing(&st, *store, kZ);
  ASSERT_EQ(held->size(), 3u);
  EXPECT_EQ(held->front().subject, "m3");
  EXPECT_EQ(*now, fresh());
  EXPECT_EQ(now->front().subject, "newest");
}

// After an import or a sync the lines of the folder concerned are current
// and room is made for its page; a sync before any folder was listed reads
// none.
TEST_F(ListingStore, WritesFollowedBeforeThePageAsksForThem) {
  constexpr std::uint8_t kOther = kZ + 1;
  struct Case {
    const char* what;
    bool listed_before;             // the page of kZ was shown before the writes
    std::optional<std::uint8_t> z;  // an import names its plane, a sync none
    std::optional<std::uint8_t> cached;  // the folder then held, current
  } cases[] = {
      {"a sync, nothing listed yet", false, std::nullopt, std::nullopt},
      {"a sync into the folder shown", true, std::nullopt, kZ},
      {"an import into another folder", true, kOther, kOther},
      {"an import, nothing listed yet", false, kZ, kZ},
  };
  std::uint8_t seat = 1;
  for (const auto& c : cases) {
    mail::ReaderState st;
    if (c.listed_before) (void)cached(st);
    for (std::uint8_t plane : {kZ, kOther}) put({70, plane, 1, seat}, seat, "m" + std::to_string(seat));
    ++seat;
    mail::follow_writes(st, *store, c.z);
    if (!c.cached) {
      EXPECT_FALSE(st.listing.rows) << c.what;
      EXPECT_EQ(mail::take_room(st.room).capacity(), std::string().capacity()) << c.what;
      continue;
    }
    ASSERT_TRUE(st.listing.rows) << c.what;
    EXPECT_EQ(st.listing.z, *c.cached) << c.what;
    EXPECT_EQ(st.listing.seq, store->store().last_seq()) << c.what;
    EXPECT_EQ(*st.listing.rows, *mail::folder_listing(nullptr, *store, *c.cached)) << c.what;
    EXPECT_GE(mail::take_room(st.room).capacity(), mail::page_bytes(mail::kHeadAllowance, st.listing.rows->size()))
        << c.what;
  }
}

// The saved list is taken up only for the store exactly as it was saved;
// anything else reads the folder again, and the lines are right either way.
TEST_F(ListingStore, SavedListingIsTakenOnlyForTheStoreAsSaved) {
  auto seed = [&] {
    for (std::uint8_t x = 1; x <= 4; ++x) put({70, kZ, 1, x}, 10 + x, "m" + std::to_string(x), x % 2);
    put({70, kZ + 1, 1, 1}, 99, "elsewhere");
  };
  auto edited = [&](const std::function<void(json&)>& edit) {
    auto t = json::parse(saved());
    edit(t);
    reopen(key_a());
    return t.dump();
  };
  struct Case {
    const char* what;
    std::function<std::string()> between;  // after the save; returns the text to offer
    bool taken;
  } cases[] = {
      {"unchanged", [&] { auto t = saved(); reopen(key_a()); return t; }, true},
      {"written after the reopen", [&] {
         auto t = saved();
         reopen(key_a());
         put({70, kZ, 1, 1}, 11, "rewritten", true);
         put({70, kZ, 2, 1}, 60, "new");
         EXPECT_TRUE(store->delete_record({70, kZ, 1, 2}).ok());
         return t;
       }, true},
      {"more writes, then a close", [&] {
         auto t = saved();
         put({70, kZ, 1, 1}, 11, "rewritten");
         reopen(key_a());
         return t;
       }, false},
      {"another history, same number", [&] {
         auto t = saved();
         EXPECT_TRUE(store->delete_record({70, kZ, 1, 4}).ok());
         put({70, kZ, 1, 9}, 70, "other");
         auto moved = json::parse(t);
         moved["seq"] = store->store().last_seq();
         reopen(key_a());
         return moved.dump();
       }, false},
      {"not JSON", [&] { reopen(key_a()); return std::string("{\"seq\":"); }, false},
      {"a line lost", [&] { return edited([](json& t) { t["rows"].erase(0); }); }, false},
      {"a line twice", [&] { return edited([](json& t) { t["rows"].push_back(t["rows"][0]); }); }, false},
      {"a line of another folder", [&] {
         return edited([](json& t) { t["rows"][0][0] = tovucoords::Czyx{70, kZ + 1, 1, 1}.key(); });
       }, false},
      {"out of order", [&] {
         return edited([](json& t) { std::swap(t["rows"][0], t["rows"][1]); });
       }, false},
      {"a field of another type", [&] { return edited([](json& t) { t["rows"][0][2] = 1; }); }, false},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    seed();
    std::string text = c.between();
    mail::ReaderState st;
    EXPECT_EQ(mail::take_listing(st, *store, text), c.taken) << c.what;
    EXPECT_EQ(cached(st), fresh()) << c.what;
  }
}

// A copy in an account's server Sent folder that the program made itself
// (uid 0, no server source): its attachment is served from the bytes kept
// with it, or said plainly not to be kept; no server fetch is tried.
class SentCopyAttachments : public gwtest::GatewayFixture {
 protected:
  void add_routes(gateway::Routes& routes) override { mail::register_reader_routes(routes); }
};

TEST_F(SentCopyAttachments, KeptBytesOrAPlainRefusal) {
  std::uint8_t z = 0;
  tovucoords::Czyx bare{}, kept{};
  {
    auto store = t->app->store.lock();
    mail::Account a;
    a.id = "a1";
    a.name = "work";
    a.host = "127.0.0.1";
    a.port = 1;
    a.user = "me";
    ASSERT_TRUE(mail::save_account(*store, a).ok());
    json row = {{"account", "a1"}, {"attrs", json::array()}, {"index", 3}, {"name", "Sent"}};
    ASSERT_TRUE(mail::write_folder_table(*store, {row}).ok());
    z = 3;
    json m = message(0, "report");
    m["attachments"] = json::array({"report.txt"});
    bare = *mail::seat_at(z, 0);
    kept = *mail::seat_at(z, 1);
    ASSERT_TRUE(sorvaline::docs::put_page(*store, bare, "msg", "mail-msg", m.dump()).ok());
    m[mail::kKeptPartsKey] = mail::kept_parts_json({{"report.txt", "text/plain", "the report\n"}});
    ASSERT_TRUE(sorvaline::docs::put_page(*store, kept, "msg", "mail-msg", m.dump()).ok());
  }
  auto refused = get("/mail/attach?msg=" + tovucoords::to_text(bare) + "&i=0", gwtest::kOwn);
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(refused.body.find("its bytes are not kept with this copy"), std::string::npos) << refused.body;
  auto served = get("/mail/attach?msg=" + tovucoords::to_text(kept) + "&i=0", gwtest::kOwn);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "the report\n");

  mail::ReaderArgs args;
  args.folder = z;
  args.msg = bare;
  auto page = mail::render_mail(*t->app, args);
  EXPECT_NE(page.html.find("report.txt \xE2\x80\x94 stored name only, the bytes are not kept here"),
            std::string::npos);
  EXPECT_EQ(page.html.find("/mail/attach?msg=" + tovucoords::to_text(bare)), std::string::npos);
  EXPECT_EQ(page.html.find("fetched from the server on click"), std::string::npos);
}

}  // namespace
