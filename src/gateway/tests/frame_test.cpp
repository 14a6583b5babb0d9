/*
 * Checks the HTML of the page head, the brand line and the groups bar, by substrings where only a
 * part matters and by exact text elsewhere. The mail counter and the messaging view are installed
 * through setters that take no app, so they outlast a single test. Each test therefore clears what
 * it set, and the groups bar test relies on starting with no view.
 */
#include "gateway/frame.h"

#include <gtest/gtest.h>

#include "gwtest/test_app.h"

namespace gateway {
namespace {

std::size_t count(const std::string& s, const std::string& n) {
  std::size_t k = 0;
  for (std::size_t p = s.find(n); p != std::string::npos; p = s.find(n, p + 1)) ++k;
  return k;
}

TEST(Frame, HeadTabsAndShortcuts) {
  auto t = gwtest::make_test_app(std::string(64, 'a'));
  // The two counts differ, so swapping lists and rules would fail the checks below.
  set_mail_shortcut_counter([](shell::App&, atrest::AtRest&) { return MailShortcutCounts{4, 2}; });
  std::string mail = groups_head(*t->app, "mail");
  EXPECT_EQ(mail.rfind("<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width,"
                       "initial-scale=1\"><meta name=color-scheme content=\"dark light\">"
                       "<title>mail \xE2\x80\x94 TOVU Zedazur</title><script>",
                       0),
            0u);
  EXPECT_NE(mail.find("<a class=\"active\" href=\"/mail\">mail</a> <a href=\"/\">chat</a>"), std::string::npos);
  EXPECT_EQ(count(mail, "class=\"active\""), 1u);
  EXPECT_NE(mail.find("lists<b>4</b>"), std::string::npos);
  EXPECT_NE(mail.find("rules<b>2</b>"), std::string::npos);
  EXPECT_NE(mail.find("</a>\n             <a href=\"/mail/lists\""), std::string::npos);
  // The closing tags are 6 + 9 = 15 characters, so this requires the head to end exactly there.
  EXPECT_EQ(mail.substr(mail.size() - 15), "</nav></header>");
  set_mail_shortcut_counter(nullptr);

  // "relay" matches no tab, so no link may be active and the mail shortcuts must be missing.
  std::string relay = groups_head(*t->app, "relay");
  EXPECT_EQ(count(relay, "class=\"active\""), 0u);
  EXPECT_EQ(relay.find("mailacts\">"), std::string::npos);
  // An empty title stands for the chat page, whose tab must then be the active one.
  EXPECT_NE(groups_head(*t->app, "").find("<a class=\"active\" href=\"/\">chat</a>"), std::string::npos);
  EXPECT_NE(groups_head(*t->app, "").find("<title> \xE2\x80\x94 TOVU Zedazur</title>"), std::string::npos);
  // The title is inserted into HTML, so it must come out escaped.
  EXPECT_NE(groups_head(*t->app, "a<b").find("<title>a&lt;b \xE2\x80\x94"), std::string::npos);
  EXPECT_NE(relay.find("<a href=\"/call\">call</a> <button type=\"button\" id=\"themebtn\" class=\"themebtn\" "
                       "title=\"light / dark\" aria-label=\"toggle light or dark theme\">\xE2\x97\x90</button>"),
            std::string::npos);
  // Dark as the default and as the chosen theme, light in the media query
  // and as the chosen theme.
  EXPECT_EQ(count(relay, "--bg:#0b0d10;"), 2u);
  EXPECT_EQ(count(relay, "--bg:#f3f5f8;"), 2u);
  EXPECT_NE(relay.find(":root[data-theme=dark]{--bg:#0b0d10;"), std::string::npos);
}

TEST(Frame, BrandLineAndGroupsBar) {
  auto t = gwtest::make_test_app(std::string(64, 'a'));
  EXPECT_NE(groups_bar(*t->app).find("no groups yet \xE2\x80\x94 <a href=\"/groups\">start one</a>"), std::string::npos);
  MessagingView view;
  view.received = [](shell::App&) { return std::size_t{3}; };
  // The samples need different escaping: the name "crew <1>" is escaped as HTML text, while the
  // '&' in the id "g&2" has to become "%26", or it would end the id parameter in the link.
  view.groups = [](shell::App&) { return std::vector<GroupLink>{{"g1", "crew <1>"}, {"g&2", "two"}}; };
  set_messaging_view(view);
  EXPECT_EQ(brand_line(*t->app),
            "<h1>TOVU Zedazur <span class=\"msgline\">chat messages received: <span class=\"n\">3</span></span></h1>");
  EXPECT_EQ(groups_bar(*t->app),
            "<div class=\"groupsbar\">groups: <a href=\"/room?id=g1\">crew &lt;1&gt;</a> "
            "<a href=\"/room?id=g%262\">two</a> <a href=\"/groups\">+</a></div>");
  // Puts back an empty view, so the callbacks set here do not serve later tests.
  set_messaging_view({});
}

}  // namespace
}  // namespace gateway
