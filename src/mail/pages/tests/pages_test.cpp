// The mail pages through a real gateway over a real store: the compose
// prefill, contacts, rules, settings, newsletter lists with the one-click
// request sent by the program itself, drafts, import, the search panel,
// and hostile text on every page.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gwtest/test_app.h"
#include "gwtest/test_client.h"
#include "gateway/gateway.h"
#include "gateway/http.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/module.h"
#include "mail/pages.h"
#include "mail/send.h"
#include "mail/text.h"
#include "mail/unsub.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/records.h"

namespace {

using nlohmann::json;
const std::string kToken = "tok";

bool has(const std::string& page, const std::string& what) { return page.find(what) != std::string::npos; }

// Joins the fields as a form post does, encoding names and values: {{"a","1"},{"b","2"}} gives
// "a=1&b=2". Fields keep their order, and no fields give an empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + mail::pct_encode(k) + "=" + mail::pct_encode(v);
  return out;
}

// Each test gets its own store and its own running gateway, so nothing one test saves is seen by
// another. Tests either put data straight into the store or send requests, then look at the page
// that comes back.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ModuleStates modules;
    // The fixture keeps its own pointer to the state the gateway uses, so a test can change a
    // switch such as allow_private_unsubscribe while the server is running.
    state = std::make_shared<mail::State>();
    modules.add(state);
    modules.add(std::make_shared<mail::SendState>());
    t = gwtest::make_test_app(kToken, {}, std::move(modules));
    auto routes = std::make_shared<gateway::Routes>();
    mail::register_routes(*routes);
    mail::register_send_routes(*routes);
    mail::register_page_routes(*routes);
    auto server = gateway::http::Server::listen("127.0.0.1:0");
    ASSERT_TRUE(server.ok()) << server.error();
    auto r = gateway::start(std::move(server.value()), t->app, routes);
    ASSERT_TRUE(r.ok());
    running = *r;
    // Set anew for every test, because listening on port 0 gives each gateway a different port.
    gwtest::host_port = running.port;
  }
  void TearDown() override { running.stop(core::net::Deadline::after(std::chrono::seconds(5))); }

  // Adds the token to the address. If no answer arrives the test is marked as failed and an empty
  // answer is returned, so the checks that follow fail too instead of crashing.
  gwtest::Answer get(const std::string& target) {
    auto a = gwtest::roundtrip(running.port, gwtest::get_req(target + (has(target, "?") ? "&" : "?") + "t=" + kToken));
    EXPECT_TRUE(a.has_value()) << target;
    return a.value_or(gwtest::Answer{});
  }
  // The same as get() for a form post. The token goes into the address and not among the fields,
  // so the body is exactly what the test passes in.
  gwtest::Answer post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto a = gwtest::roundtrip(running.port,
                               gwtest::post_req(target + (has(target, "?") ? "&" : "?") + "t=" + kToken,
                                                form_body(fields),
                                                "Content-Type: application/x-www-form-urlencoded\r\n"));
    EXPECT_TRUE(a.has_value()) << target;
    return a.value_or(gwtest::Answer{});
  }

  // Writes the whole list to the one page that holds the accounts; it is not added to an earlier
  // list. The lock ends with the function, before the test sends its next request.
  void put_accounts(const json& list) {
    auto s = t->app->store.lock();
    ASSERT_TRUE(sorvaline::docs::put_page(*s, mail::kAccountsDoc.at, "mail accounts", "mail-accounts",
                                          json{{"accounts", list}}.dump())
                    .ok());
  }
  // Enough of an account for compose to offer its form. It has no signature, so the body of a new
  // mail is not altered by one.
  void one_account() {
    put_accounts(json::array({{{"id", "a1"}, {"name", "work"}, {"user", "me@example.test"}, {"host", "imap.example.test"},
                               {"smtp_host", "smtp.example.test"}, {"pass", "pw"}}}));
  }
  std::string coord(const tovucoords::Czyx& at) {
    return std::to_string(at.c) + "." + std::to_string(at.z) + "." + std::to_string(at.y) + "." + std::to_string(at.x);
  }
  // Stores a message at the next seat of a local folder, past the mail reading and import code.
  // Repeated calls for one folder stay side by side. The place it returns serves for reply links,
  // and its z is the folder number used in page addresses.
  tovucoords::Czyx put_message(const std::string& folder, json msg) {
    auto s = t->app->store.lock();
    auto z = mail::ensure_local(*s, folder);
    EXPECT_TRUE(z.ok());
    auto at = *mail::seat_at(*z, mail::next_seat(*s, *z));
    EXPECT_TRUE(sorvaline::docs::put_page(*s, at, "m", "mail-msg", msg.dump()).ok());
    return at;
  }

  std::shared_ptr<mail::State> state;
  std::unique_ptr<gwtest::TestApp> t;
  gateway::Running running;
};

// A message as the store keeps it, with the same date unless the caller changes it. Tests about
// order therefore have to set the uid or replace the date.
json message(const std::string& from, const std::string& subject, const std::string& text, json headers = json::object(),
             std::uint32_t uid = 1) {
  return {{"uid", uid},   {"from", from},          {"to", "me@example.test"}, {"subject", subject},
          {"date", "Mon, 05 Mar 2026 14:07:09 +0000"}, {"flags", json::array()}, {"text", text},
          {"html", ""},   {"headers", headers},    {"attachments", json::array()}};
}

TEST_F(Pages, ComposePrefillsAReplyAForwardAndADraft) {
  one_account();
  // The body mixes both kinds of line ends on purpose; the quoted reply must show both lines the
  // same way, each behind its own mark.
  auto at = put_message("Inbox", message("Ann <ann@example.test>", "hello", "body one\r\nbody two\n"));
  auto asked = put_message("Inbox", message("Bob <bob@example.test>", "plans", "x",
                                            {{"Reply-To", "Lists <lists@example.test>"}}));
  // Each case opens compose with one query and names pieces the page must contain. The pieces are
  // in escaped form, because the page puts them into attributes and a text area.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"reply=" + coord(at),
       {"value=\"ann@example.test\"", "value=\"Re: hello\"", "On Mon, 05 Mar 2026 14:07:09 +0000, Ann &lt;ann@example.test&gt; wrote:\n&gt; body one\n&gt; body two\n"}},
      // The reply goes where Reply-To says; a subject already "re:" stays.
      {"reply=" + coord(asked) + "&subject=RE%3A%20kept", {"value=\"lists@example.test\"", "value=\"RE: kept\""}},
      {"fwd=" + coord(at),
       {"name=\"to\" value=\"\"", "value=\"Fwd: hello\"",
        "---------- forwarded message ----------\nfrom: Ann &lt;ann@example.test&gt;\ndate: Mon, 05 Mar 2026 "
        "14:07:09 +0000\nsubject: hello\n\nbody one"}},
      // A reply wins over a forward; a coordinate naming nothing changes nothing.
      {"reply=" + coord(at) + "&fwd=" + coord(asked), {"value=\"Re: hello\""}},
      {"reply=70.9.9.9&to=x%40example.test", {"value=\"x@example.test\"", "name=\"subject\" value=\"\""}},
  };
  for (const auto& c : cases) {
    auto a = get("/mail/compose?" + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    // The message names the query and the missing piece, as one loop runs through all cases.
    for (const auto& w : c.want) EXPECT_TRUE(has(a.body, w)) << c.query << " lacks " << w;
  }
}

TEST_F(Pages, ComposeSignsNewMailButLeavesADraftsBodyAlone) {
  // The first account leaves out its sending server, so compose has to fall back to the mail host
  // with port 587 and starttls. Its signature ends in spaces and a line break, which must not show
  // up in the page. The second account sets everything itself.
  put_accounts(json::array({{{"id", "a1"}, {"user", "a@example.test"}, {"host", "h1"}, {"signature", "first sig  \n"}},
                            {{"id", "b2"}, {"user", "b@example.test"}, {"host", "h2"}, {"smtp_host", "smtp.b"},
                             {"smtp_port", 465}, {"smtp_mode", "ssl"}, {"signature", "second sig"}}}));
  std::string id;
  {
    auto s = t->app->store.lock();
    mail::Draft d;
    d.to = "d@example.test";
    d.subject = "kept";
    d.body = "draft text";
    d.account = "b2";
    // One byte and 2048 bytes: the sizes must read 1 KB and 2 KB, so a tiny file is never shown as
    // 0 KB.
    d.attachments = {{"one.txt", "text/plain", {1}}, {"two.bin", "application/octet-stream", std::vector<std::uint8_t>(2048)}};
    id = *mail::save_draft(*s, d);
  }
  // With no account in the address the first one is chosen, and its signature stands below two
  // empty places and the "-- " line.
  auto fresh = get("/mail/compose").body;
  EXPECT_TRUE(has(fresh, "placeholder=\"write the message\">\n\n-- \nfirst sig</textarea>"));
  EXPECT_TRUE(has(fresh, "<option value=\"a1\" selected>"));
  EXPECT_TRUE(has(fresh, "Sending as <b>a@example.test</b> through <code>h1:587</code> (starttls)"));
  auto second = get("/mail/compose?account=b2").body;
  EXPECT_TRUE(has(second, "<option value=\"b2\" selected>"));
  EXPECT_TRUE(has(second, "through <code>smtp.b:465</code> (ssl)"));
  // The address names only the draft, so b2 has to come from the draft itself. Its text must
  // follow the opening tag directly and end the area, which leaves no room for an added signature.
  auto draft = get("/mail/compose?draft=" + id).body;
  EXPECT_TRUE(has(draft, "name=\"draft\" value=\"" + id + "\""));
  EXPECT_TRUE(has(draft, ">draft text</textarea>"));
  EXPECT_TRUE(has(draft, "<option value=\"b2\" selected>"));
  EXPECT_TRUE(has(draft, "kept with this draft:"));
  // The boxes for dropping an attachment are numbered by position, starting at 0.
  EXPECT_TRUE(has(draft, "name=\"drop0\"> one.txt \xC2\xB7 1 KB"));
  EXPECT_TRUE(has(draft, "name=\"drop1\"> two.bin \xC2\xB7 2 KB"));
}

// Even a filled-in recipient does not bring up the form while there is nothing to send from.
TEST_F(Pages, ComposeWithoutAnAccountOffersTheSettingsInstead) {
  auto a = get("/mail/compose?to=a%40b.test");
  EXPECT_TRUE(has(a.body, "No account is configured yet"));
  EXPECT_FALSE(has(a.body, "<form"));
}

TEST_F(Pages, ASavedContactAndAListAreSuggestedInCompose) {
  one_account();
  auto saved = post("/mail/addressbook", {{"action", "save-contact"}, {"name", "Ann"}, {"email", "ann@example.test"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(has(saved.body, "<div class=\"note\">ann@example.test saved.</div>"));
  EXPECT_TRUE(has(saved.body, "contacts <span class=\"cnt\">1</span>"));
  EXPECT_TRUE(has(saved.body, "href=\"/mail/compose?to=ann%40example.test\""));
  post("/mail/addressbook", {{"action", "save-list"}, {"name", "Team"}, {"members", "a@x.test, b@x.test"}});
  // A list without members is saved but must not be suggested, since mail to it would reach
  // nobody.
  post("/mail/addressbook", {{"action", "save-list"}, {"name", "Empty"}, {"members", ""}});
  auto compose = get("/mail/compose").body;
  EXPECT_TRUE(has(compose, "<option value=\"Ann &lt;ann@example.test&gt;\">"));
  EXPECT_TRUE(has(compose, "<option value=\"Team\" label=\"list, 2 members\">"));
  EXPECT_FALSE(has(compose, "value=\"Empty\""));
  // A refused contact comes back as typed, with the error above.
  auto refused = post("/mail/addressbook?folder=3", {{"action", "save-contact"}, {"name", "Bad"}, {"email", "no-at"}});
  EXPECT_TRUE(has(refused.body, "<div class=\"errnote\">"));
  EXPECT_TRUE(has(refused.body, "value=\"no-at\""));
  EXPECT_TRUE(has(refused.body, "action=\"/mail/addressbook?folder=3\""));
}

// Goes through a rule's life on the page: saved, shown in order, opened for editing. The second
// rule is needed because the move buttons depend on a rule's position.
TEST_F(Pages, RulesAreSavedListedAndOpenedForEditing) {
  auto saved = post("/mail/rules", {{"action", "save"}, {"field", "from"}, {"mode", "contains"}, {"pattern", "news"},
                                    {"folder", "Newsletters"}, {"enabled", "on"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(has(saved.body, "<div class=\"note\">rule saved.</div>"));
  EXPECT_TRUE(has(saved.body, "rule order <span class=\"cnt\">1</span>"));
  EXPECT_TRUE(has(saved.body, "<b>if from contains &quot;news&quot; \xE2\x86\x92 Newsletters</b>"));
  EXPECT_TRUE(has(saved.body, "<h2>add a rule</h2>"));
  // Sent without an action and without the enabled field. It is stored all the same, and as a box
  // that is not ticked sends nothing, the rule must be listed as off.
  post("/mail/rules", {{"field", "subject"}, {"mode", "equals"}, {"pattern", "x"}, {"folder", "Archive"}});
  auto page = get("/mail/rules").body;
  // Two rules: the first has no move-up, the last no move-down.
  EXPECT_EQ(page.find("title=\"move up\""), page.rfind("title=\"move up\""));
  // The only move-down belongs to the first rule and the only move-up to the second, so move-down
  // comes first in the page.
  EXPECT_LT(page.find("title=\"move down\""), page.find("title=\"move up\""));
  EXPECT_TRUE(has(page, "<li class=\"offrow\">"));
  EXPECT_TRUE(has(page, "off \xC2\xB7 if subject equals"));
  // Takes the eight characters after the first edit link, which is the id of the first rule. A
  // longer or shorter id would need this number changed.
  auto id_at = page.find("/mail/rules?edit=") + std::string("/mail/rules?edit=").size();
  std::string id = page.substr(id_at, 8);
  auto edit = get("/mail/rules?folder=5&edit=" + id).body;
  EXPECT_TRUE(has(edit, "<h2>edit rule</h2>"));
  EXPECT_TRUE(has(edit, "<input type=\"hidden\" name=\"id\" value=\"" + id + "\">"));
  // Cancel drops the edit value but keeps the folder, so it leads back to the plain list in the
  // same place.
  EXPECT_TRUE(has(edit, "<a class=\"minibtn\" href=\"/mail/rules?folder=5\">cancel</a>"));
  EXPECT_TRUE(has(edit, "action=\"/mail/rules?folder=5\""));
  // An id that matches no rule gives the empty form and no error.
  EXPECT_TRUE(has(get("/mail/rules?edit=nope").body, "<h2>add a rule</h2>"));
}

// Follows one account through the settings page: the empty start, a first save whose sync fails,
// an edit, and a save that is refused. The steps build on each other, as the edit needs the id
// from the page after the first save.
TEST_F(Pages, SettingsStartEmptyAndSaveAnAccount) {
  auto fresh = get("/mail/settings").body;
  EXPECT_TRUE(has(fresh, "No accounts yet \xE2\x80\x94 add the first one below."));
  EXPECT_TRUE(has(fresh, "value=\"993\""));
  EXPECT_TRUE(has(fresh, "value=\"587\""));
  EXPECT_TRUE(has(fresh, "<option value=\"starttls\" selected>"));
  EXPECT_TRUE(has(fresh, "Add an account first \xE2\x80\x94 sealing is set per account."));
  EXPECT_TRUE(has(fresh, "Nothing is stored until you confirm it in the form below."));
  EXPECT_TRUE(has(fresh, "action=\"/mail/settings/auto\""));
  // A new account is saved before its first sync, which fails here (no
  // server), and the page says so.
  auto first = post("/mail/settings", {{"action", "save"}, {"name", "w"}, {"host", "127.0.0.1"}, {"port", "1"},
                                       {"user", "u@example.test"}, {"pass", "pw"}, {"tls", "on"}, {"smtp_mode", "starttls"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(has(first.body, "account u@example.test saved \xE2\x80\x94 the first sync failed")) << first.body;
  auto page = get("/mail/settings?folder=3").body;
  // The id is made by the program, so the test reads it from the edit link: eight characters, as
  // for the rules.
  auto id_at = page.find("/mail/settings?edit=") + std::string("/mail/settings?edit=").size();
  std::string id = page.substr(id_at, 8);
  EXPECT_TRUE(has(page, "127.0.0.1:1 \xC2\xB7 u@example.test \xC2\xB7 password \xC2\xB7 TLS on"));
  EXPECT_TRUE(has(page, "/mail/settings?edit=" + id + "&amp;folder=3"));
  // The id makes this an edit, so no first sync is tried and the answer is just "saved", although
  // there is still no server to reach.
  auto again = post("/mail/settings", {{"action", "save"}, {"id", id}, {"name", "w"}, {"host", "127.0.0.1"},
                                       {"port", "993"}, {"user", "u@example.test"}, {"smtp_mode", "starttls"}});
  EXPECT_TRUE(has(again.body, "<p class=\"note\">account u@example.test saved.</p>"));
  // The stored password is never put back into the edit form.
  auto edit = get("/mail/settings?edit=" + id).body;
  EXPECT_TRUE(has(edit, "<h2>edit account</h2>"));
  EXPECT_FALSE(has(edit, "value=\"pw\""));
  // A refused save keeps what was typed, its password too.
  auto refused = post("/mail/settings", {{"action", "save"}, {"host", ""}, {"user", "v@example.test"}, {"pass", "typed"}});
  EXPECT_TRUE(has(refused.body, "<p class=\"errnote\">"));
  EXPECT_TRUE(has(refused.body, "value=\"typed\""));
}

// A small web server standing in for a mailing list's unsubscribe address. It notes every request
// and answers each with the status it was given, so a test can check what was sent and also that
// nothing was.
class ListServer {
 public:
  explicit ListServer(int status) : status_(status) {
    auto s = gateway::http::Server::listen("127.0.0.1:0");
    // Throws because the ASSERT macros cannot be used in a constructor.
    if (!s.ok()) throw std::runtime_error("listen");
    server_ = std::move(s.value());
    port = server_->port();
    auto st = server_->serve([this](gateway::http::Request req) {
      {
        std::lock_guard<std::mutex> g(mu_);
        auto body = req.read_body(4096);
        // One line per request, such as "POST /u/1?x=y List-Unsubscribe=One-Click"; a body that
        // could not be read shows as "?". It is noted before the answer goes out, so once the
        // program has its answer the entry is there to be checked.
        seen_.push_back(req.method() + " " + req.target() + " " + body.value_or("?"));
      }
      gateway::http::Response a;
      a.status = static_cast<std::uint16_t>(status_);
      req.respond(std::move(a));
    });
    if (!st.ok()) throw std::runtime_error("serve");
  }
  // Stops serving before the members go away, since the handler uses the lock and the list.
  ~ListServer() { server_->stop(core::net::Deadline::after(std::chrono::seconds(5))); }
  // Returns a copy made under the lock, because the handler may be adding to the list on another
  // thread.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::uint16_t port = 0;

 private:
  int status_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::unique_ptr<gateway::http::Server> server_;
};

// A message with both ways to leave, a web address and a mailto. The List-Unsubscribe-Post header
// is what allows the one-click request of RFC 8058.
json newsletter(const std::string& url) {
  return message("News <news@lists.example.test>", "issue 1", "read me",
                 {{"List-Id", "Weekly News <news.lists.example.test>"},
                  {"List-Unsubscribe", "<" + url + ">, <mailto:leave@lists.example.test?subject=stop>"},
                  {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}});
}

// Reads the recorded unsubscribes from the store itself, so the tests do not rely on what the page
// claims.
std::map<std::string, mail::UnsubState> ledger(shell::App& app) {
  auto s = app.store.lock();
  return mail::unsub_states(*s);
}

TEST_F(Pages, OneClickIsSentByTheProgramAndRecordedOnlyAfterA2xx) {
  ListServer ok(200), broken(500);
  // The path carries a query, so the test can show that the whole address is sent and not just its
  // path.
  const std::string ok_url = "http://127.0.0.1:" + std::to_string(ok.port) + "/u/1?x=y";
  put_message("Newsletters", newsletter(ok_url));
  auto lists = get("/mail/lists").body;
  EXPECT_TRUE(has(lists, "chip on\">one-click"));
  EXPECT_TRUE(has(lists, "<span class=\"chip\">POST</span><span class=\"chip\">mailto</span>"));
  auto start = lists.find("/mail/lists/one?l=");
  ASSERT_NE(start, std::string::npos);
  // 18 is the length of "/mail/lists/one?l=", and the key runs up to the closing quote. It is
  // still encoded as the page wrote it, so it can go into the next addresses unchanged.
  std::string key = lists.substr(start + 18, lists.find('"', start) - start - 18);
  auto one = get("/mail/lists/one?l=" + key).body;
  // The page posts to the gateway, never to the header's URL itself.
  EXPECT_FALSE(has(one, "action=\"http://"));
  EXPECT_TRUE(has(one, "action=\"/mail/lists/unsub?l="));
  EXPECT_TRUE(has(one, "<h3>mailto</h3>"));
  const std::string unsub = "/mail/lists/unsub?l=" + key + "&m=one-click";

  // Off by default: a loopback target is refused and nothing reaches it.
  auto refused = post(unsub, {});
  EXPECT_EQ(refused.status, 303);
  EXPECT_TRUE(has(refused.header("location").value_or(""), "err=1"));
  EXPECT_TRUE(ok.seen().empty());
  EXPECT_TRUE(ledger(*t->app).empty());

  // Takes effect on the running gateway through the shared state, so the same address that was
  // just refused can now be reached.
  state->allow_private_unsubscribe = true;
  auto sent = post(unsub + "&u=" + mail::pct_encode("http://127.0.0.1:1/elsewhere"), {});
  EXPECT_EQ(sent.status, 303);
  EXPECT_TRUE(has(sent.header("location").value_or(""), "err=0"));
  // The list's own URL got the RFC 8058 body; the u the request named was ignored.
  ASSERT_EQ(ok.seen().size(), 1u);
  EXPECT_EQ(ok.seen()[0], "POST /u/1?x=y List-Unsubscribe=One-Click");
  auto entries = ledger(*t->app);
  // One entry holding the list's own address; the earlier refused try must have left nothing
  // behind.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.method, "one-click");
  EXPECT_EQ(entries.begin()->second.to, ok_url);
  // The page knows about the request now and offers to send it again.
  EXPECT_TRUE(has(get("/mail/lists").body, "send again"));
}

// The other half of the rule tested above: the request goes out, but an answer of 500 must leave
// no record, or the list would look left when it is not.
TEST_F(Pages, AOneClickTheListRefusesIsNotRecorded) {
  ListServer broken(500);
  put_message("Newsletters", newsletter("http://127.0.0.1:" + std::to_string(broken.port) + "/u"));
  state->allow_private_unsubscribe = true;
  // The key here is written by hand: it is the address in the list's mailto link.
  auto r = post("/mail/lists/unsub?l=" + mail::pct_encode("leave@lists.example.test") + "&m=one-click", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(has(mail::pct_decode(r.header("location").value_or("")), "answered HTTP 500"));
  // One request in total, so a refusal is not tried again.
  EXPECT_EQ(broken.seen().size(), 1u);
  EXPECT_TRUE(ledger(*t->app).empty());
}

TEST_F(Pages, MailtoAndSubjectButtonsOpenComposeFilledIn) {
  one_account();
  put_message("Newsletters", newsletter("https://lists.example.test/u"));
  // This list has no List-Unsubscribe header, only an address for posting, so its page has to
  // offer the way of writing a mail with a subject line.
  put_message("Newsletters",
              message("Club <club@example.test>", "hi", "x", {{"List-Id", "Club <club.example.test>"},
                                                             {"List-Post", "<mailto:club@example.test>"}}));
  // The address is in capitals on purpose; looking up a list must not depend on case.
  auto news = get("/mail/lists/one?l=" + mail::pct_encode("LEAVE@lists.example.test")).body;
  auto club = get("/mail/lists/one?l=" + mail::pct_encode("club@example.test")).body;
  EXPECT_TRUE(has(club, "<h3>subject line</h3>")) << club;
  for (const auto& page : {news, club}) {
    auto at = page.find("href=\"/mail/lists/compose?");
    ASSERT_NE(at, std::string::npos);
    // 6 is the length of href=" in front of the link, which ends at the next quote.
    std::string link = page.substr(at + 6, page.find('"', at + 6) - at - 6);
    std::string target;
    // In "a&amp;b" the match at index 1 adds "&" and moves i to 5; the loop's own step then lands
    // on "b" at 6.
    for (std::size_t i = 0; i < link.size(); ++i)  // undo the HTML escape of "&"
      target += link.compare(i, 5, "&amp;") == 0 ? (i += 4, '&') : link[i];
    auto compose = get(target).body;
    EXPECT_TRUE(has(compose, "<form method=\"post\" action=\"/mail/send\"")) << target;
    if (&page == &news) {
      EXPECT_TRUE(has(compose, "name=\"to\" value=\"leave@lists.example.test\""));
      EXPECT_TRUE(has(compose, "name=\"subject\" value=\"stop\""));
    }
  }
  // The same page opened with a mailto address directly: the address becomes the recipient and its
  // subject value the subject.
  auto sub = get("/mail/lists/compose?u=" + mail::pct_encode("mailto:club@example.test?subject=unsubscribe")).body;
  EXPECT_TRUE(has(sub, "name=\"to\" value=\"club@example.test\""));
  EXPECT_TRUE(has(sub, "name=\"subject\" value=\"unsubscribe\""));
}

TEST_F(Pages, DraftsAndImportPages) {
  EXPECT_TRUE(has(get("/mail/drafts").body, "No drafts. Anything you save from a compose page lands here."));
  {
    auto s = t->app->store.lock();
    mail::Draft d;
    // A subject of spaces only has to be listed as "(no subject)", just like an empty one.
    d.subject = "  ";
    d.body = "first\r\nsecond";
    ASSERT_TRUE(mail::save_draft(*s, d).ok());
  }
  // The note comes from the address and err=1 alone makes it look like an error, whatever its
  // words say.
  auto drafts = get("/mail/drafts?note=saved%20as%20a%20draft.&err=1").body;
  EXPECT_TRUE(has(drafts, "<p class=\"errnote\">saved as a draft.</p>"));
  EXPECT_TRUE(has(drafts, "<h3>(no subject)</h3><div class=\"meta\">to:  \xC2\xB7 "));
  // The preview shows the first line only, and without the \r that ends it.
  EXPECT_TRUE(has(drafts, "color:var(--dim)\">first</p>"));
  EXPECT_EQ(mail::utc_minute(0), "1970-01-01 00:00 UTC");
  // 86399 is the last second of the day, 23:59:59; seconds are dropped and not rounded up. A time
  // before 1970 is shown as the start of 1970.
  EXPECT_EQ(mail::utc_minute(86399), "1970-01-01 23:59 UTC");
  EXPECT_EQ(mail::utc_minute(-5), "1970-01-01 00:00 UTC");

  // The folder name holds "<" and "&" so that the option text has to be escaped, while its value
  // is the plain number.
  auto z = put_message("A<&b", message("x", "y", "z")).z;
  auto import = get("/mail/import?folder=" + std::to_string(z)).body;
  EXPECT_TRUE(has(import, "<option value=\"\">Imported (local)</option>"));
  EXPECT_TRUE(has(import, "<option value=\"" + std::to_string(z) + "\" selected>A&lt;&amp;b</option>"));
  EXPECT_TRUE(has(import, "href=\"/mail?folder=" + std::to_string(z) + "\""));
  // A folder number that does not exist selects nothing, which leaves the first choice, Imported,
  // in force.
  EXPECT_FALSE(has(get("/mail/import?folder=200").body, " selected"));
}

TEST_F(Pages, SearchFindsMailByItsFieldsNewestFirst) {
  one_account();
  // Both messages have the same date, so only the uids 7 and 9 can decide their order.
  put_message("Inbox", message("Ann <ann@example.test>", "hello", "body one", json::object(), 7));
  put_message("Inbox", message("Desk <desk@example.test>", "  ", "cc only", json::object(), 9));
  auto a = get("/search?q=hello").body;
  EXPECT_TRUE(has(a, "1 message matches.")) << a;
  EXPECT_TRUE(has(a, "<b>Ann &lt;ann@example.test&gt;</b> \xE2\x80\x94 hello"));
  // The query is trimmed before its length is checked, so " h " counts as one character and is too
  // short. Case does not matter, as " DESK " finds the sender Desk.
  struct Case {
    std::string q, want;
  } cases[] = {
      {"", "type at least two characters to search mail."},
      {"%20h%20", "type at least two characters to search mail."},
      {"%20DESK%20", "1 message matches."},
      {"nothing-here", "nothing in mail matches."},
      {"example.test", "2 messages match, newest first."},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(get("/search?q=" + c.q).body, c.want)) << c.q;
  auto both = get("/search?q=example.test").body;
  EXPECT_LT(both.find("Desk &lt;"), both.find("Ann &lt;"));  // same date: uid 9 before uid 7
  // The second message's subject is only spaces, and the result line must not end in nothing.
  EXPECT_TRUE(has(both, "</b> \xE2\x80\x94 (no subject)"));
}

// Uids count per folder: an import's large uids on old mail must not put
// it before the newest mail of another folder, and the 100 kept are the
// newest by date.
TEST_F(Pages, SearchOrdersMailOfSeveralFoldersByDate) {
  // The dates are written in different forms and the old messages have the large uids, so sorting
  // by uid or by the date's text gives a wrong order. "09:00 +0100" is 08:00 UTC, one minute after
  // the 07:59 message.
  struct Msg {
    const char* folder;
    std::uint32_t uid;
    const char* date;
    const char* subject;
  } msgs[] = {
      {"Imported", 500, "Sat, 01 Nov 2025 10:00:00 +0000", "tomatoes old a"},
      {"Imported", 501, "Sun, 2 Nov 2025 10:00 GMT", "tomatoes old b"},
      {"Inbox", 2, "10-Dec-2026 07:59:00 +0000", "tomatoes second"},
      {"Inbox", 3, "Thu, 10 Dec 2026 09:00:00 +0100 (CET)", "tomatoes newest"},
      {"Inbox", 900, "not a date", "tomatoes undated"},
  };
  for (const Msg& m : msgs) {
    json body = message("Ann <ann@example.test>", m.subject, "x", json::object(), m.uid);
    body["date"] = m.date;
    put_message(m.folder, body);
  }
  const std::string page = get("/search?q=tomatoes").body;
  EXPECT_TRUE(has(page, "5 messages match, newest first.")) << page;
  std::size_t last = 0;
  // The subjects are listed newest first, and each must stand further down the page than the one
  // before. The message without a readable date comes last in spite of its uid 900.
  for (const char* want : {"tomatoes newest", "tomatoes second", "tomatoes old b", "tomatoes old a", "tomatoes undated"}) {
    const std::size_t at = page.find(want);
    ASSERT_NE(at, std::string::npos) << want;
    EXPECT_GT(at, last) << want << " is out of order";
    last = at;
  }
  // 101 more old ones with larger uids: the newest two still lead and the
  // line says only the newest were kept.
  for (std::uint32_t i = 0; i < 101; ++i) {
    json body = message("Bulk <bulk@example.test>", "tomatoes bulk", "x", json::object(), 1000 + i);
    body["date"] = "Mon, 03 Mar 2025 10:00:00 +0000";
    put_message("Imported", body);
  }
  const std::string capped = get("/search?q=tomatoes").body;
  EXPECT_TRUE(has(capped, "the 100 newest matching messages, newest first.")) << capped;
  EXPECT_TRUE(has(capped, "tomatoes newest"));
  EXPECT_TRUE(has(capped, "tomatoes old a"));
  EXPECT_FALSE(has(capped, "tomatoes undated"));
}

// The same moment written in several ways must give the same number: 15:07:09 +0100 and 09:07:09
// EST are both 14:07:09 UTC. The text without seconds is 9 less, 1772719620 against 1772719629.
// "Mon" is the wrong weekday for that date, so the name of the day must not matter. Text with no
// day, or with day 32, gives no value.
TEST(MailText, DateSecsReadsTheFormsMailUses) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
      {"Mon, 05 Mar 2026 14:07:09 +0000", 1772719629},
      {"05-Mar-2026 14:07:09 +0000", 1772719629},
      {"5 Mar 2026 15:07:09 +0100 (CET)", 1772719629},
      {"Mon, 5 Mar 26 09:07:09 EST", 1772719629},
      {"\"Mon, 05 Mar 2026 14:07 +0000\"", 1772719620},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Mar 2026", std::nullopt},
      {"32 Mar 2026 10:00:00 +0000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mail::date_secs(c.text), c.want) << c.text;
}

// Every text from mail or a form goes through html_escape on every page.
struct Hostile {
  std::string raw;        // put into every stored field and query value
  std::string forbidden;  // what must never reach a page as it stands
  std::string shown;      // how the escaped text reads in the page
};

// Pages is already a GoogleTest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HostilePages : public Pages, public ::testing::WithParamInterface<Hostile> {};

// Stores the text wherever the pages take data from, opens every page in the list and checks the
// result. A new page or a new stored field should be added here as well.
TEST_P(HostilePages, TextFromMailAndFormsIsEscapedOnEveryPage) {
  const std::string bad = GetParam().raw;
  put_accounts(json::array({{{"id", "a1"}, {"name", bad}, {"user", bad}, {"host", bad}, {"from_name", bad},
                             {"smtp_mode", bad}, {"signature", bad}, {"reply_to", bad}}}));
  {
    auto s = t->app->store.lock();
    mail::Draft d;
    d.to = bad;
    d.subject = bad;
    d.body = bad;
    d.attachments = {{bad, "text/plain", {1}}};
    ASSERT_TRUE(mail::save_draft(*s, d).ok());
    ASSERT_TRUE(sorvaline::sync::save_spam_settings(*s, {50, 0.7, {bad}, {}}).ok());
  }
  post("/mail/addressbook", {{"action", "save-contact"}, {"name", bad}, {"email", "a@b.test"}});
  post("/mail/addressbook", {{"action", "save-list"}, {"name", bad}, {"members", "a@b.test"}, {"note", bad}});
  post("/mail/rules", {{"pattern", bad}, {"folder", "F" + bad}, {"field", "from"}, {"mode", "contains"}});
  // The folder has the same name the rule above points to. List-Post carries a harmless address,
  // which is the key that opens this list's page below.
  auto at = put_message("F" + bad, message(bad, bad, bad, {{"List-Id", bad + " <x.example.test>"},
                                                           {"List-Post", "<mailto:x@example.test>"}}));
  {
    auto s = t->app->store.lock();
    // The record's free texts are hostile too, since the list pages draw from it.
    ASSERT_TRUE(mail::record_unsub(*s, "x@example.test", bad, bad).ok());
  }
  std::string draft_id;
  {
    auto s = t->app->store.lock();
    draft_id = mail::read_drafts(*s).front().id;
  }
  // Encoded for the address, so the gateway decodes it back to exactly the raw text before the
  // page is built.
  const std::string q = mail::pct_encode(bad);
  // Pages without the text in their address get it from the store: the reply, the draft, the
  // account and the list were all filled with it above.
  const std::vector<std::string> pages = {
      "/mail/compose?to=" + q + "&cc=" + q + "&subject=" + q,
      "/mail/compose?reply=" + coord(at),
      "/mail/compose?draft=" + draft_id,
      "/mail/drafts?note=" + q,
      "/mail/import?note=" + q,
      "/mail/rules?note=" + q,
      "/mail/settings?edit=a1",
      "/mail/addressbook?note=" + q,
      "/mail/lists?note=" + q,
      "/mail/lists/one?l=x%40example.test",
      "/mail/lists/compose?u=" + mail::pct_encode("mailto:" + bad),
      "/search?q=" + q,
  };
  for (const auto& p : pages) {
    auto a = get(p);
    EXPECT_EQ(a.status, 200) << p;
    // Both checks are needed. A page that simply left the text out would pass this one, so the
    // next one asks for the escaped form as well.
    EXPECT_FALSE(has(a.body, GetParam().forbidden)) << p;
    // The unsubscribe page shows only the list's name and address, which
    // the header parser cuts at angle brackets.
    if (p.rfind("/mail/lists/one", 0) != 0) {
      EXPECT_TRUE(has(a.body, GetParam().shown)) << p << " does not show the text";
    }
  }
}

// Each string tries a different way out: a plain tag, the end of a double-quoted value, the end of
// a single-quoted value, and the end of a text area or title. The last one already looks escaped
// and has to be escaped again, "&amp;" becoming "&amp;amp;", or the reader would see other
// characters than were sent.
INSTANTIATE_TEST_SUITE_P(
    Strings, HostilePages,
    ::testing::Values(Hostile{"<script>alert(1)</script>", "<script>alert", "&lt;script&gt;alert(1)"},
                      Hostile{"\"><img src=x onerror=alert(2)>", "<img src=x", "&quot;&gt;&lt;img src=x"},
                      Hostile{"'><svg onload=alert(3)>", "<svg onload", "&#39;&gt;&lt;svg onload"},
                      Hostile{"</textarea></title><b>bold", "<b>bold", "&lt;/textarea&gt;&lt;/title&gt;"},
                      Hostile{"a&amp;b&lt;i&gt;", "a&amp;b&lt;i&gt;", "a&amp;amp;b&amp;lt;i&amp;gt;"}));

}  // namespace
