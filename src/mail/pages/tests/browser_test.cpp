// The mail pages in headless Chromium over a real gateway and store: the
// browser fills and submits the pages' own forms (compose saved as a
// draft, a rule, a contact, an import upload), and a screenshot of every
// page is kept under the build folder.
//
// Chromium runs one URL per process, so a small driver page of this test,
// on the gateway's own origin, loads the page under test into its document
// and then fills the form and presses the button as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "gwtest/test_app.h"
#include "gateway/gateway.h"
#include "gateway/http.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/module.h"
#include "mail/pages.h"
#include "mail/predicates.h"
#include "mail/reader.h"
#include "mail/rules.h"
#include "mail/send.h"
#include "mail/text.h"
#include "sorvaline/records.h"
#include "testsupport/chromium.h"
#include "testsupport/service.h"

namespace {

using nlohmann::json;
// Handed to the gateway at start and added to each address by url(), since every Chromium run is a
// new process that brings no login with it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool has(const std::string& page, const std::string& what) { return page.find(what) != std::string::npos; }

class Browser : public ::testing::Test {
 protected:
  // The order matters: the account is stored before the gateway starts, and the routes are
  // complete before they are handed to it. The address can only be put together afterwards,
  // because port 0 lets the system choose the port.
  void SetUp() override {
    TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
    shell::ModuleStates modules;
    modules.add(std::make_shared<mail::State>());
    modules.add(std::make_shared<mail::ReaderState>());
    modules.add(std::make_shared<mail::SendState>());
    t = gwtest::make_test_app(kToken, {}, std::move(modules));
    {
      auto store = t->app->store.lock();
      // Written straight into the store page the accounts are read from. Compose shows no form
      // while no account exists, so without this entry there would be nothing to fill in.
      ASSERT_TRUE(sorvaline::docs::put_page(*store, mail::kAccountsDoc.at, "mail accounts", "mail-accounts",
                                          json{{"accounts", json::array({{{"id", "a1"}, {"name", "work"},
                                                                          {"user", "me@example.test"},
                                                                          {"host", "imap.example.test"}}})}}
                                              .dump())
                    .ok());
    }
    auto routes = std::make_shared<gateway::Routes>();
    mail::register_routes(*routes);
    mail::register_reader_routes(*routes);
    mail::register_send_routes(*routes);
    mail::register_page_routes(*routes);
    // A fixed answer saying that no sync is running, so the pages have this address without a real
    // sync behind it.
    routes->get("/mail/sync/state", [](gateway::Ctx& c) { c.json(R"({"progress":"","running":false})"); });
    // The driver: loads `page` into this document, runs `fill` over it.
    routes->get("/__drive", [](gateway::Ctx& c) {
      const std::string page = c.q("page"), fill = c.q("fill");
      // The page address is written as a JSON string, which is also a valid script string; fill is
      // pasted in as code and finds its elements through q. A fill must not contain a closing
      // script tag, since the HTML parser would end the driver's script there.
      std::string js = "fetch(" + json(page).dump() + ").then(r=>r.text()).then(h=>{document.open();document.write(h);"
                       "document.close();var q=s=>document.querySelector(s);" + fill + "});";
      c.page("<!doctype html><title>driver</title><script>" + js + "</script>");
    });
    auto server = gateway::http::Server::listen("127.0.0.1:0");
    ASSERT_TRUE(server.ok());
    auto r = gateway::start(std::move(server.value()), t->app, routes);
    ASSERT_TRUE(r.ok());
    running = *r;
    base = "http://127.0.0.1:" + std::to_string(running.port);
    std::filesystem::create_directories(kArtefacts);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, and t is still empty if that
    // happened before the app was made.
    if (t) running.stop(core::net::Deadline::after(std::chrono::seconds(5)));
  }

  // Appends the token with whichever separator fits: "/mail/drafts" gets "?t=",
  // "/search?q=imported" gets "&t=".
  std::string url(const std::string& path) { return base + path + (has(path, "?") ? "&" : "?") + "t=" + kToken; }

  // The DOM after the driver filled `page` and pressed its button.
  std::string drive(const std::string& page, const std::string& fill) {
    // Both values are percent-encoded so that a "?", "&" or "=" inside them stays part of the
    // value. The five seconds have to cover loading the page, submitting the form and drawing the
    // page that answers it.
    auto dom = testsupport::chromium_dom(url("/__drive?page=" + mail::pct_encode(page) + "&fill=" + mail::pct_encode(fill)),
                                         std::chrono::milliseconds(5000));
    EXPECT_TRUE(dom.ok()) << dom.error();
    // A failed run gives an empty page, so the caller's own checks fail as well instead of reading
    // a missing value.
    return dom.value_or("");
  }

  void screenshot(const std::string& name, const std::string& path) {
    EXPECT_TRUE(testsupport::chromium_screenshot(url(path), kArtefacts + "/mail-" + name + ".png").ok()) << name;
  }

  const std::string kArtefacts = TOVU_ARTEFACT_DIR;
  std::unique_ptr<gwtest::TestApp> t;
  gateway::Running running;
  std::string base;
};

TEST_F(Browser, FormsFilledInTheBrowserReachTheStore) {
  // Compose, saved as a draft: the browser lands on the drafts page.
  auto drafts = drive("/mail/compose",
                      "q('[name=to]').value='ann@example.test';q('[name=subject]').value='from the browser';"
                      "q('[name=body]').value='typed <b>here</b>';q('button[formaction=\"/mail/draft\"]').click();");
  EXPECT_TRUE(has(drafts, "saved as a draft.")) << drafts.substr(0, 2000);
  EXPECT_TRUE(has(drafts, "<h3>from the browser</h3>"));
  {
    // The lock lives only in this block. The next drive() goes through the gateway, whose handlers
    // need the same store.
    auto s = t->app->store.lock();
    auto stored = mail::read_drafts(*s);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].to, "ann@example.test");
    EXPECT_EQ(stored[0].body, "typed <b>here</b>");
    // The script never touched the account field, so this shows that the form sent the only
    // account by itself.
    EXPECT_EQ(stored[0].account, "a1");
  }

  auto rules = drive("/mail/rules", "q('[name=pattern]').value='news';q('[name=folder]').value='Newsletters';"
                                    "q('form[action=\"/mail/rules\"] button[type=submit]').click();");
  EXPECT_TRUE(has(rules, "rule saved.")) << rules.substr(0, 2000);
  auto contacts = drive("/mail/addressbook", "q('[name=email]').value='bob@example.test';q('[name=name]').value='Bob';"
                                             "q('[name=email]').form.querySelector('button').click();");
  EXPECT_TRUE(has(contacts, "bob@example.test saved.")) << contacts.substr(0, 2000);
  // A script cannot set a file input from a path, so it builds a File in memory and hands over the
  // list of a DataTransfer. The doubled backslashes leave \r\n for the script to turn into real
  // line ends, which gives the message proper headers and a body.
  auto imported = drive("/mail/import",
                        "var d=new DataTransfer();d.items.add(new File(['From: Carl <carl@example.test>\\r\\n"
                        "Subject: imported here\\r\\n\\r\\nhello\\r\\n'],'one.eml',{type:'message/rfc822'}));"
                        "q('[name=file]').files=d.files;q('form button[type=submit]').click();");
  EXPECT_TRUE(has(imported, "imported 1 message(s) from 1 file(s)")) << imported.substr(0, 2000);
  {
    auto s = t->app->store.lock();
    auto rs = mail::rules(*s);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].pattern, "news");
    // The script does not touch the enabled box either, so the form has to offer new rules
    // switched on.
    EXPECT_TRUE(rs[0].enabled);
    auto [people, lists] = mail::read_addressbook(*s);
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].email, "bob@example.test");
    // No folder was chosen in the form, so the message belongs in the local folder Imported.
    auto z = mail::folder_z(*s, "Imported");
    ASSERT_TRUE(z.has_value());
    auto msgs = mail::messages(*s, *z);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].subject, "imported here");
  }

  std::string draft_id;
  {
    auto s = t->app->store.lock();
    // Safe to take the first one, as the test has already shown that exactly one draft is stored.
    draft_id = mail::read_drafts(*s).front().id;
  }
  // Taken last, so the pages show the draft, rule, contact and message made above; the search
  // looks for the subject of the imported message.
  const std::vector<std::pair<std::string, std::string>> shots = {
      {"compose", "/mail/compose"},       {"draft", "/mail/compose?draft=" + draft_id},
      {"drafts", "/mail/drafts"},         {"settings", "/mail/settings"},
      {"rules", "/mail/rules"},           {"addressbook", "/mail/addressbook"},
      {"lists", "/mail/lists"},           {"import", "/mail/import"},
      {"search", "/search?q=imported"},
  };
  // Only the making of each picture is checked. What it looks like is left to a person.
  for (const auto& [name, path] : shots) screenshot(name, path);
}

}  // namespace
