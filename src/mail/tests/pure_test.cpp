// The pure pieces of the mail client: text helpers, the folder kinds and
// order, record JSON forms, and the address and flag predicates.
#include <gtest/gtest.h>

#include "mail/folders.h"
#include "mail/predicates.h"
#include "mail/records.h"
#include "mail/text.h"

namespace {

using mail::json;

// The folder kinds table, row by row as the mail client defines it, with
// names that fall under each row.
struct KindRow {
  // Number folder_kind must return for each of the names. In the ordering tests further down a
  // smaller number also sorts earlier within an account.
  int kind;
  // Wording of the rule, used only in the failure message. The check itself rests on names and
  // kind.
  const char* test;
  std::vector<const char*> names;
};
// The rules overlap, so their order matters: "Sent Junk" is kind 1 and not 4, because the "sent"
// rule comes before the "junk" rule. Only kind 0 looks at the whole name, so "Work/INBOX" falls to
// 7. The others look at the part after the last slash: "Archive/Spam" is judged as "Spam", and
// "Junk/" leaves an empty part and gets 7. A dot does not separate parts, so "INBOX.Sent" is 7 as
// well.
const KindRow kKinds[] = {
    {0, "the trimmed whole name equals \"inbox\" ignoring letter case", {"INBOX", " inbox ", "Inbox"}},
    {1, "starts with \"sent\"", {"INBOX/Sent", "Sent Items", "[Server]/Sent Mail", "InboxSent", "Sent Junk"}},
    {2, "starts with \"draft\"", {"Drafts"}},
    {3, "is exactly \"archive\"", {"Archive", "Mail/archive"}},
    {4, "contains \"junk\" or contains \"spam\"", {"Junk E-mail", "Spam", "Archive/Spam"}},
    {5, "starts with \"newsletter\"", {"Newsletters"}},
    {6, "contains \"trash\" or contains \"deleted\"", {"Trash", "Deleted Items"}},
    {7, "none of the above", {"Work/INBOX", "INBOX.Sent", "Archives", "News", "Junk/", "", "Projects"}},
};

TEST(FolderKind, Table) {
  for (const auto& row : kKinds)
    for (const char* name : row.names) EXPECT_EQ(mail::folder_kind(name), row.kind) << row.test << ": '" << name << "'";
}

// Builds a row with just the fields the ordering looks at. What makes a row local is the "Local"
// attribute, not its name or an empty account, so tests can give a server row and a local row the
// same name.
mail::FolderRow row(const char* name, std::uint8_t index, const char* account = "", bool local = false) {
  mail::FolderRow r;
  r.name = name;
  r.index = index;
  r.account = account;
  if (local) r.attrs = {"Local"};
  return r;
}

// The id ties folder rows to the account, while user serves as the label inside local folder names
// such as "Sent (home@x)".
mail::Account acct(const char* id, const char* user) {
  mail::Account a;
  a.id = id;
  a.user = user;
  return a;
}

// Flattens rows to "name#index", so one comparison shows both the order and which of several
// equally named rows survived.
std::vector<std::string> names(const std::vector<mail::FolderRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + "#" + std::to_string(r.index));
  return out;
}

// Accounts follow the order of the account list, not of the rows. Within an account the kind
// decides first, so Newsletters (5) precedes Trash (6), then the name without regard to case. Rows
// with an empty account or one that is not in the list ("zz") come last as one group, again sorted
// by kind and name.
TEST(FolderOrder, AccountsThenKindThenNameThenIndex) {
  std::vector<mail::Account> accts = {acct("a", "ann@x"), acct("b", "bob@x")};
  std::vector<mail::FolderRow> rows = {
      row("Projects", 9, "b"),   row("INBOX", 3, "b"),      row("Trash", 4, "a"),   row("loose", 20, "zz"),
      row("archive-2019", 5, "a"), row("Projects", 6, "a"), row("INBOX", 7, "a"),   row("Sent", 8, "a"),
      row("Imported", 10, ""),   row("Newsletters", 11, "a"), row("Drafts", 12, "a"), row("Archive", 13, "a"),
      row("Spam", 14, "a")};
  EXPECT_EQ(names(mail::order_folders(rows, accts)),
            (std::vector<std::string>{"INBOX#7", "Sent#8", "Drafts#12", "Archive#13", "Spam#14", "Newsletters#11",
                                      "Trash#4", "archive-2019#5", "Projects#6", "INBOX#3", "Projects#9",
                                      "Imported#10", "loose#20"}));
}

TEST(FolderOrder, NoAccountsOrdersByKindNameIndex) {
  // The second "a" repeats the first (same account, same name) and goes.
  std::vector<mail::FolderRow> rows = {row("b", 2), row("INBOX", 9), row("a", 3), row("A", 1), row("Trash", 4)};
  // Of "a" at index 3 and "A" at index 1 the lower index survives, although it stands later in the
  // input.
  EXPECT_EQ(names(mail::order_folders(rows, {})), (std::vector<std::string>{"INBOX#9", "Trash#4", "A#1", "b#2"}));
}

// Names and account ids are both compared without regard to case: "Spam" of account "A" repeats
// "spam" of account "a", and index 2 beats 5. The local "SENT" stays beside the server's "Sent",
// since local rows take no part in dropping duplicates.
TEST(FolderOrder, DuplicatesDroppedUnlessLocal) {
  std::vector<mail::Account> accts = {acct("a", "ann@x")};
  std::vector<mail::FolderRow> rows = {row("sent", 9, "a"), row("Sent", 4, "a"), row("SENT", 12, "a", true),
                                       row("Spam", 5, "A"), row("spam", 2, "a")};
  EXPECT_EQ(names(mail::order_folders(rows, accts)),
            (std::vector<std::string>{"Sent#4", "SENT#12", "spam#2"}));
}

// A local row without an account is tied to one by the label in its name, ignoring case: "Sent
// (work)" belongs to the account whose user is "Work". It is hidden because that account has
// server rows of the sent kind.
TEST(FolderOrder, LocalSentHiddenOnlyBesideAServerSentFolder) {
  std::vector<mail::Account> accts = {acct("w", "Work"), acct("h", "home@x")};
  std::vector<mail::FolderRow> rows = {row("INBOX", 1, "w"), row("Sent Items", 2, "w"), row("Sent (work)", 3, "", true),
                                       row("Sent (home@x)", 4, "", true), row("Sent (Work)", 5, "w")};
  // The local copy folder of Work is hidden; Home's stays; a server row of
  // that name is never hidden.
  EXPECT_EQ(names(mail::order_folders(rows, accts)),
            (std::vector<std::string>{"INBOX#1", "Sent (Work)#5", "Sent Items#2", "Sent (home@x)#4"}));
  // Once no server row of Work names a sent folder, its copies show again.
  rows.erase(rows.begin() + 4);
  // The row at position 4 has to go before this one. In the other order the rows would shift down
  // and position 4 would be past the last element.
  rows.erase(rows.begin() + 1);
  // Both local rows carry no account, so they follow the INBOX of Work and sort by name between
  // themselves.
  EXPECT_EQ(names(mail::order_folders(rows, accts)),
            (std::vector<std::string>{"INBOX#1", "Sent (home@x)#4", "Sent (work)#3"}));
}

// When a local row names its account, that id decides and not the label. Row 2 is hidden because
// a1 has a server "Sent"; row 3 has the same name but stays, since a2 has none.
TEST(FolderOrder, SameLabelAccountsKeepEachOthersLocalSent) {
  // Two accounts share a label; only the first has a server sent folder.
  std::vector<mail::Account> accts = {acct("a1", "me@x"), acct("a2", "me@x")};
  std::vector<mail::FolderRow> rows = {row("Sent", 1, "a1"), row("Sent (me@x)", 2, "a1", true),
                                       row("Sent (me@x)", 3, "a2", true)};
  EXPECT_EQ(names(mail::order_folders(rows, accts)), (std::vector<std::string>{"Sent#1", "Sent (me@x)#3"}));
}

// The read defaults of an account element, one row per key: the value a
// missing key and a wrongly typed key read as.
struct ReadDefault {
  const char* key;
  // Description for the failure message; nothing is compared with it.
  const char* when_missing;
  // Reads one field as text, so strings, ports and switches fit in one table. The lambdas capture
  // nothing, which is what lets them convert to a plain function pointer.
  std::string (*field)(const mail::Account&);
  // Also tells ReadDefaults which rows are text fields, so a new text row with another default
  // than "", "starttls" or "password" needs a change there too.
  std::string expected;
};
// F is for text fields, N for numbers and B for switches. They are undefined right after the table
// so that such short names do not leak into the tests.
#define F(name) [](const mail::Account& a) { return std::string(a.name); }
#define N(name) [](const mail::Account& a) { return std::to_string(a.name); }
#define B(name) [](const mail::Account& a) { return std::string(a.name ? "true" : "false"); }
// There is no row for "id", because an element without a usable id yields no account at all and so
// has no defaults to check.
const ReadDefault kAccountDefaults[] = {
    {"name", "empty", F(name), ""},
    {"host", "empty", F(host), ""},
    {"port", "993; a non-negative integer is clamped to 1..65535 (0 reads as 1, anything above 65535 as 65535); a "
             "negative or fractional number reads as 993",
     N(port), "993"},
    {"user", "empty", F(user), ""},
    {"pass", "empty", F(pass), ""},
    {"tls", "true", B(tls), "true"},
    {"smtp_host", "empty", F(smtp_host), ""},
    {"smtp_port", "587; clamped like \"port\"", N(smtp_port), "587"},
    {"smtp_mode", "\"starttls\", also when the stored text is empty", F(smtp_mode), "starttls"},
    {"smtp_insecure", "false", B(smtp_insecure), "false"},
    {"from_name", "empty", F(from_name), ""},
    {"reply_to", "empty", F(reply_to), ""},
    {"signature", "empty", F(signature), ""},
    {"auth", "\"password\", also when the stored text is empty", F(auth), "password"},
    {"token", "empty", F(token), ""},
    {"oauth_client", "empty", F(oauth_client), ""},
    {"oauth_refresh", "empty", F(oauth_refresh), ""},
    {"oauth_endpoint", "empty; every trailing \"/\" of the stored text is removed on read", F(oauth_endpoint), ""},
};
#undef F
#undef N
#undef B

TEST(AccountJson, ReadDefaults) {
  for (const auto& row : kAccountDefaults) {
    json missing = {{"id", "x"}};
    auto a = mail::account_from_json(missing);
    ASSERT_TRUE(a);
    EXPECT_EQ(row.field(*a), row.expected) << row.key << " missing: " << row.when_missing;
    // Each value is a copy, so the change made for the port keys below lasts for one pass only.
    // The fractional 12.5 counts as wrong for the ports too, since they accept whole numbers only.
    for (json wrong : {json(nullptr), json::array(), json::object(), json("7x"), json(12.5)}) {
      // For the ports the string becomes digits, the harder case: "smtp_port" must still read as
      // 587, which shows that text is not parsed into a number.
      if (std::string(row.key) == "port" || std::string(row.key) == "smtp_port") {
        if (wrong.is_string()) wrong = "993";  // a string is no number
      }
      json el = {{"id", "x"}, {row.key, wrong}};
      auto b = mail::account_from_json(el);
      ASSERT_TRUE(b);
      // Text fields are recognised by their default. Ports and switches have defaults such as
      // "993" or "true", so a string is still tested as a wrong type for them.
      bool text_field = row.expected.empty() || row.expected == "starttls" || row.expected == "password";
      if (wrong.is_string() && text_field) continue;  // a string is the right type
      EXPECT_EQ(row.field(*b), row.expected) << row.key << " = " << wrong.dump();
    }
  }
}

TEST(AccountJson, IdPortsAndTexts) {
  // An account needs an object with a non-empty text id. The four cases are no id, an empty one, a
  // number as id, and something that is not an object.
  EXPECT_FALSE(mail::account_from_json(json::object()));
  EXPECT_FALSE(mail::account_from_json({{"id", ""}}));
  EXPECT_FALSE(mail::account_from_json({{"id", 5}}));
  EXPECT_FALSE(mail::account_from_json(json::array()));
  // Whole numbers from 0 up are clamped into 1..65535, so 0 gives 1 and 70000 gives 65535.
  // Negative, fractional and text values give the default instead.
  struct {
    json v;
    int want;
  } ports[] = {{0, 1}, {70000, 65535}, {-5, 993}, {993.5, 993}, {"993", 993}, {143, 143}, {65535, 65535}};
  for (const auto& p : ports) {
    EXPECT_EQ(mail::account_from_json({{"id", "x"}, {"port", p.v}})->port, p.want) << p.v.dump();
    // A want of 993 means "the default", which is 587 for this key. This holds only while no row
    // stores the plain number 993, which would read as 993 here as well.
    EXPECT_EQ(mail::account_from_json({{"id", "x"}, {"smtp_port", p.v}})->smtp_port, p.want == 993 ? 587 : p.want)
        << p.v.dump();
  }
  // Empty stored texts fall back just as absent ones do, and both trailing slashes of the endpoint
  // go, not just the last.
  auto a = mail::account_from_json({{"id", "x"}, {"smtp_mode", ""}, {"auth", ""}, {"oauth_endpoint", "https://t//"}});
  EXPECT_EQ(a->smtp_mode, "starttls");
  EXPECT_EQ(a->auth, "password");
  EXPECT_EQ(a->oauth_endpoint, "https://t");
  // Written with all nineteen keys, in ascending order, and read back equal.
  mail::Account full = *a;
  full.pass = "p";
  full.port = 1;
  std::string text = mail::compact(mail::account_json(full));
  // Finding the text at position 0 with rfind(..., 0) is a prefix test. The prefix pins the key
  // order and the lack of spaces.
  EXPECT_EQ(text.rfind("{\"auth\":\"password\",\"from_name\":\"\",\"host\":\"\",\"id\":\"x\",", 0), 0u) << text;
  EXPECT_EQ(mail::account_json(full).size(), 19u);
  // Equality holds because every value in full is one that reading leaves alone. An endpoint
  // ending in a slash or a port of 0 would come back changed.
  EXPECT_EQ(*mail::account_from_json(json::parse(text)), full);
}

TEST(FolderRowJson, IndexNameAttrs) {
  // The index is the one required key and must be a whole number from 1 to 255. 256 would no
  // longer fit the eight bits of the field, and 0 is refused too.
  for (json bad : {json(0), json(256), json(-1), json("3"), json(3.5), json(nullptr)})
    EXPECT_FALSE(mail::folder_row_from_json({{"index", bad}, {"name", "x"}})) << bad.dump();
  // With a good index, the other keys cannot make the row fail: a name that is not text becomes
  // "?", such an account becomes empty, and attributes that are not text are left out while the
  // rest keep their order.
  auto r = mail::folder_row_from_json({{"index", 255}, {"name", 7}, {"attrs", {"Local", 3, "\\Sent"}}, {"account", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "?");
  EXPECT_EQ(r->account, "");
  EXPECT_EQ(r->attrs, (std::vector<std::string>{"Local", "\\Sent"}));
  // An empty name is valid text and stays empty; it does not turn into "?".
  EXPECT_EQ(mail::folder_row_from_json({{"index", 1}, {"name", ""}})->name, "");
  EXPECT_EQ(mail::compact(mail::folder_row_json(*r)), "{\"account\":\"\",\"attrs\":[\"Local\",\"\\\\Sent\"],\"index\":255,\"name\":\"?\"}");
}

TEST(RuleJson, EveryElementIsARule) {
  // Field and mode are lowercased on reading. The text "false" is not a boolean, so enabled keeps
  // its default of true.
  auto r = mail::rule_from_json({{"field", "FROM"}, {"mode", "Equals"}, {"enabled", "false"}});
  EXPECT_EQ(r.field, "from");
  EXPECT_EQ(r.mode, "equals");
  EXPECT_TRUE(r.enabled);
  // Unlike accounts and folder rows, a rule is returned by value and reading cannot fail: even a
  // bare number gives an empty, enabled rule.
  auto n = mail::rule_from_json(json(5));
  EXPECT_EQ(n, (mail::Rule{"", "", "", "", "", true}));
  EXPECT_EQ(mail::rules_json({n}), "{\"rules\":[{\"enabled\":true,\"field\":\"\",\"folder\":\"\",\"id\":\"\",\"mode\":\"\",\"pattern\":\"\"}]}");
}

TEST(DraftJson, AtIdAndAttachments) {
  // A draft needs a text id, but in contrast to an account the id may be empty.
  EXPECT_FALSE(mail::draft_from_json({{"id", 3}}));
  EXPECT_EQ(mail::draft_from_json({{"id", ""}})->id, "");
  EXPECT_EQ(mail::draft_from_json({{"id", "d"}, {"at", -5}})->at, -5);
  EXPECT_EQ(mail::draft_from_json({{"id", "d"}, {"at", 1.5}})->at, 0);
  // The number is 2^63, one more than a signed 64-bit integer holds. It reads as 0 instead of
  // wrapping to a negative time. It is parsed from raw text so that the JSON library picks the
  // number type itself.
  EXPECT_EQ(mail::draft_from_json(json::parse(R"({"id":"d","at":9223372036854775808})"))->at, 0);
  // Each element keeps its place, even the unreadable ones: undecodable base64 gives an attachment
  // without bytes, and the number 7 gives a default one, so the count stays at three.
  auto d = mail::draft_from_json(
      {{"id", "d"}, {"attachments", {{{"name", "a"}, {"mime", "text/plain"}, {"b64", "aGk="}}, {{"b64", "aGk"}}, 7}}});
  ASSERT_EQ(d->attachments.size(), 3u);
  EXPECT_EQ(d->attachments[0].bytes, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_TRUE(d->attachments[1].bytes.empty());  // no padding: not canonical
  EXPECT_EQ(d->attachments[2], mail::DraftAttach{});
  EXPECT_EQ(*mail::draft_from_json(mail::draft_json(*d)), *d);
}

TEST(ContactAndListJson, Defaults) {
  // Unknown keys are dropped on reading, so "extra" does not come back when the record is written.
  auto z = mail::zedazur_from_json({{"id", "1"}, {"name", "N"}, {"email", "e@x"}, {"extra", 1}});
  EXPECT_EQ(mail::compact(mail::zedazur_json(z)), "{\"email\":\"e@x\",\"id\":\"1\",\"name\":\"N\"}");
  // Members are trimmed, and blank or non-text entries are left out: of three entries only "a@x"
  // remains.
  auto l = mail::dist_list_from_json({{"members", {"  ", 7, " a@x "}}});
  EXPECT_EQ(l.members, (std::vector<std::string>{"a@x"}));
}

TEST(FormRebuild, DraftRuleAndList) {
  // A form without an id makes a new rule, which starts enabled. With an id, the mere presence of
  // the "enabled" key decides: absent means off, and present means on even with an empty value.
  EXPECT_TRUE(mail::draft_rule({}).enabled);
  EXPECT_FALSE(mail::draft_rule({{"id", "r"}}).enabled);
  EXPECT_TRUE(mail::draft_rule({{"id", "r"}, {"enabled", ""}}).enabled);
  // Empty choices get a usable default here, whereas rule_from_json keeps an empty field or mode
  // as it is.
  EXPECT_EQ(mail::draft_rule({{"field", ""}}).field, "from");
  EXPECT_EQ(mail::draft_rule({{"mode", ""}}).mode, "contains");
  // Commas, semicolons and line breaks all separate members, and the empty pieces between them
  // vanish.
  auto l = mail::draft_list({{"name", " Team "}, {"members", "a@x;; ,\n b@x,\n"}});
  EXPECT_EQ(l.name, "Team");
  EXPECT_EQ(l.members, (std::vector<std::string>{"a@x", "b@x"}));
}

TEST(Predicates, SplitAddrOfEmailish) {
  EXPECT_EQ(mail::split_addrs("a@x;; b@y,\n"), (std::vector<std::string>{"a@x", "b@y"}));
  // The text from the first "<" to the last ">" is taken if it holds an "@", which is why the last
  // case returns "a@b> y <c@d". Without such brackets the word with an "@" is used, and failing
  // that the whole trimmed text, brackets included.
  struct {
    const char* in;
    const char* out;
  } addrs[] = {{"Ann <ann@x.org>", "ann@x.org"},
               {"\"Ann\" ann@x.org", "ann@x.org"},
               {"<ann@x.org>, bob@y", "ann@x.org"},
               {"no address here", "no address here"},
               {"  <noat>  ", "<noat>"},
               {"x <a@b> y <c@d>", "a@b> y <c@d"}};
  for (const auto& a : addrs) EXPECT_EQ(mail::addr_of(a.in), a.out) << a.in;
  // Outer spaces are ignored, but a space inside or angle brackets rule the text out.
  EXPECT_TRUE(mail::emailish(" a@b "));
  EXPECT_FALSE(mail::emailish("a b@c"));
  EXPECT_FALSE(mail::emailish("<a@b>"));
  EXPECT_FALSE(mail::emailish(""));
  // Letter case and leading backslashes, none to two in these cases, do not matter; the third
  // literal is two backslashes and SEEN. Anything after the word does.
  for (const char* f : {"\\Seen", "seen", "\\\\SEEN"}) EXPECT_TRUE(mail::is_seen_flag(f)) << f;
  for (const char* f : {"\\Seenx", "Seen\\", "\\Flagged"}) EXPECT_FALSE(mail::is_seen_flag(f)) << f;
}

TEST(Predicates, ExpandRecipients) {
  // Two lists share the name "Empty" and only the second has members, so the last check shows that
  // a list without members is passed over in favour of a later one.
  std::vector<mail::DistList> lists = {{"1", "Empty", "", {}}, {"2", "Team", "", {"a@x", "b@x"}},
                                       {"3", "Empty", "", {"e@x"}}};
  // A list is found by name in any letter case, with or without "list:", but the prefix itself
  // must be lowercase. Entries that match no list pass through unchanged, and the result is joined
  // with ", " whatever the separators were.
  EXPECT_EQ(mail::expand_with(lists, "list:team, c@x"), "a@x, b@x, c@x");
  EXPECT_EQ(mail::expand_with(lists, "team"), "a@x, b@x");
  EXPECT_EQ(mail::expand_with(lists, "LIST:team"), "LIST:team");
  EXPECT_EQ(mail::expand_with(lists, "list:x; empty"), "list:x, e@x");
}

TEST(Text, PercentCoding) {
  EXPECT_EQ(mail::pct_encode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  // A plus decodes to a space and hex digits may be lowercase. Broken escapes, "%zz" and the
  // cut-off "%4", stay as they are.
  EXPECT_EQ(mail::pct_decode("a+b%2fc%zz%4"), "a b/c%zz%4");
  // A lone FF byte is not valid UTF-8, so it decodes to the replacement character U+FFFD.
  EXPECT_EQ(mail::pct_decode("%FF"), "\xEF\xBF\xBD");
  // The plus must be escaped, since decoding would otherwise turn it into a space.
  EXPECT_EQ(mail::pct_encode("(s)+"), "%28s%29%2B");
  // Round trip over every ASCII character but NUL, followed by a three-byte and a four-byte UTF-8
  // character.
  std::string all;
  for (int i = 1; i < 128; ++i) all += static_cast<char>(i);
  all += "\xE2\x80\x94 \xF0\x9F\x98\x80";
  EXPECT_EQ(mail::pct_decode(mail::pct_encode(all)), all);
}

TEST(Text, ShortDate) {
  // The weekday, the numeric zone, and outer quotes and spaces are removed, but a zone name in
  // brackets stays. What is left is cut to 26 characters, as the last case shows: 10 + 1 + 10 + 1
  // + 4.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"Mon, 05 Mar 2026 14:07:09 +0000", "05 Mar 2026 14:07:09"},
               {"05-Mar-2026 14:07:09 +0000", "05-Mar-2026 14:07:09"},
               {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", "1 Jul 2003 10:52:37 (CEST)"},
               {"", ""},
               {"+0000", ""},
               {" \"Wed,  2 Jan 2019 01:02:03 -0500\" ", "2 Jan 2019 01:02:03"},
               {"abcdefghij abcdefghij abcdefghij abcdefg", "abcdefghij abcdefghij abcd"}};
  for (const auto& c : cases) EXPECT_EQ(mail::short_date(c.in), c.out) << c.in;
}

TEST(Text, SenderLine) {
  mail::Account a;
  a.user = "desk";
  a.from_name = "  Desk ";
  // The name is trimmed before use, and a blank one leaves just the address without angle
  // brackets.
  EXPECT_EQ(mail::sender_line(a), "Desk <desk>");
  a.from_name = " ";
  EXPECT_EQ(mail::sender_line(a), "desk");
  // A sending address stands in for a login that is not one.
  a.address = " desk@example.org ";
  EXPECT_EQ(mail::sender_line(a), "desk@example.org");
  a.from_name = "Desk";
  EXPECT_EQ(mail::sender_line(a), "Desk <desk@example.org>");
}

TEST(Predicates, SendableAddress) {
  // After trimming there must be exactly one "@" with text on both sides, and no inner space or
  // angle brackets. A bare login such as "alice" therefore does not pass.
  const std::pair<const char*, bool> cases[] = {
      {"ann@example.org", true}, {" ann@example.org ", true}, {"alice", false},   {"@example.org", false},
      {"ann@", false},           {"a@b@c", false},            {"a b@c.org", false}, {"<ann@x.org>", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(mail::sendable_address(text), ok) << text;
}

TEST(Text, CertificateAdvice) {
  const std::pair<const char*, bool> cases[] = {
      {"tls: certificate verify failed: unable to get local issuer certificate", true},
      {"smtp h:587: SSL certificate problem: self-signed certificate in certificate chain", true},
      {"smtp h:587: SSL peer certificate or SSH remote key was not OK", true},
      {"login: NO [AUTHENTICATIONFAILED] Authentication failed.", false},
      {"connection refused", false},
  };
  for (const auto& [error, cert] : cases) {
    const std::string out = mail::with_certificate_advice(error);
    // Errors that are not about certificates must come back unchanged, with nothing appended.
    if (!cert) {
      EXPECT_EQ(out, error);
      continue;
    }
    // The advice goes after the original error, which stays whole at the front.
    EXPECT_EQ(out.rfind(error, 0), 0u) << out;
    EXPECT_NE(out.find(". This is a certificate problem"), std::string::npos) << out;
    EXPECT_NE(out.find("SSL_CERT_FILE"), std::string::npos) << out;
  }
}

TEST(Text, GuessMime) {
  // The text after the last dot decides, in any letter case, so "archive.tar.gz" counts as "gz". A
  // name without a dot is looked up whole: "pdf" matches while "README" does not. Endings must
  // match exactly, so "jpe" and "xhtml" get the general type.
  struct {
    const char* name;
    const char* mime;
  } cases[] = {{"a.md", "text/plain"}, {"a.txt", "text/plain"}, {"a.log", "text/plain"}, {"a.htm", "text/html"},
               {"a.html", "text/html"}, {"a.csv", "text/csv"}, {"a.ics", "text/calendar"},
               {"a.eml", "message/rfc822"}, {"a.pdf", "application/pdf"}, {"a.xml", "application/xml"},
               {"a.json", "application/json"}, {"a.zip", "application/zip"}, {"a.gz", "application/gzip"},
               {"a.tgz", "application/gzip"}, {"a.png", "image/png"}, {"a.jpg", "image/jpeg"},
               {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.webp", "image/webp"},
               {"a.svg", "image/svg+xml"}, {"a.doc", "application/msword"}, {"a.xls", "application/vnd.ms-excel"},
               {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
               {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
               {"a.odt", "application/vnd.oasis.opendocument.text"},
               {"a.ods", "application/vnd.oasis.opendocument.spreadsheet"},
               {"Report.PDF", "application/pdf"}, {"archive.tar.gz", "application/gzip"}, {"pdf", "application/pdf"},
               {"README", "application/octet-stream"}, {"", "application/octet-stream"},
               {"trailing.", "application/octet-stream"}, {"image.jpe", "application/octet-stream"},
               {"notes.markdown", "application/octet-stream"}, {"page.xhtml", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mail::guess_mime(c.name), c.mime) << c.name;
}

TEST(Seats, Numbering) {
  // Seats fill rows of 254, and both counts start at 1: seat n has n / 254 + 1 as its third number
  // and n % 254 + 1 as its fourth. So 253 ends the first row, 254 opens the second, and 64769 =
  // 254 * 254 + 253 is the last seat of row 255.
  EXPECT_EQ(*mail::seat_at(3, 0), (tovucoords::Czyx{70, 3, 1, 1}));
  EXPECT_EQ(*mail::seat_at(3, 253), (tovucoords::Czyx{70, 3, 1, 254}));
  EXPECT_EQ(*mail::seat_at(3, 254), (tovucoords::Czyx{70, 3, 2, 1}));
  EXPECT_EQ(*mail::seat_at(3, 64769), (tovucoords::Czyx{70, 3, 255, 254}));
  // 255 rows of 254 make 64770 seats, numbered from 0, so this number is the first without a seat.
  EXPECT_FALSE(mail::seat_at(3, 64770));
  // The inverse of seat_at: (2 - 1) * 254 + (1 - 1) = 254. A fourth number of 255 lies outside a
  // row and gives no seat.
  EXPECT_EQ(*mail::seat_number({70, 3, 2, 1}), 254u);
  EXPECT_FALSE(mail::seat_number({70, 3, 1, 255}));
}

}  // namespace
