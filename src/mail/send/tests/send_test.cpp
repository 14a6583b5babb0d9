// The compose form reader, the recipient list, the outbox and one send on
// its worker (with the SMTP exchange replaced), over a real App and store.
#include <gtest/gtest.h>

#include "gwtest/test_app.h"
#include "mail/accounts.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/drafts.h"
#include "mail/send.h"
#include "sorvaline/records.h"

namespace {

using mail::json;
using tovucoords::Czyx;

// Builds a form body from tuples of field name, file name, content type and data, in that order.
// An empty file name or content type leaves out that parameter or header altogether, so a case can
// post a plain field or a file with no type. Nothing is escaped, and the boundary XyZ is written
// into the text, so it has to stay the same as the one in kType.
std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& parts) {
  std::string b;
  for (const auto& [name, filename, ctype, data] : parts) {
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) b += "; filename=\"" + filename + "\"";
    b += "\r\n";
    if (!ctype.empty()) b += "Content-Type: " + ctype + "\r\n";
    b += "\r\n" + data + "\r\n";
  }
  return b + "--XyZ--\r\n";
}
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(ComposeForm, FieldsAttachmentsAndTypes) {
  // The third "attach" part has no file name, so it has to end up among the fields and not as a
  // fourth attachment. The last one has two control characters in its name, which come out as a
  // single space.
  auto got = mail::compose_form_from(
      kType, multipart({{"to", "", "", "ann@example.org"},
                        {"attach", "notes.txt", "application/octet-stream", "hello"},
                        {"attach", "pic.png", "image/png", "PNG"},
                        {"attach", "", "", "not a file"},
                        {"attach", "a\x01\tb.pdf", "", "%PDF"},
                        {"subject", "", "", "caf\xC3\xA9"}}));
  auto* f = std::get_if<mail::ComposeForm>(&got);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->fields.at("to"), "ann@example.org");
  EXPECT_EQ(f->fields.at("subject"), "caf\xC3\xA9");
  EXPECT_EQ(f->fields.at("attach"), "not a file");
  ASSERT_EQ(f->attachments.size(), 3u);
  // The part was posted as application/octet-stream. That generic type gives way to one that fits
  // notes.txt, while the specific image/png below is kept as sent.
  EXPECT_EQ(f->attachments[0].mime, "text/plain");
  EXPECT_EQ(f->attachments[0].data, "hello");
  EXPECT_EQ(f->attachments[1].mime, "image/png");
  EXPECT_EQ(f->attachments[2].name, "a b.pdf");
  EXPECT_EQ(f->attachments[2].mime, "application/pdf");
}

// Each limit is tried at its edge. Two files of 10 MiB add up to 20,971,520 bytes, exactly 20 MiB,
// and pass; one byte more fails on the total, although each file alone is well under the
// single-file limit.
TEST(ComposeForm, AttachmentLimits) {
  const std::string fifteen(mail::kMaxAttachmentBytes, 'a');
  struct Case {
    std::vector<std::size_t> sizes;
    std::string error;
  } cases[] = {
      {{mail::kMaxAttachmentBytes}, ""},
      {{mail::kMaxAttachmentBytes + 1}, "one attachment is over 15 MiB"},
      {{10u << 20, 10u << 20}, ""},
      {{10u << 20, (10u << 20) + 1}, "attachments total more than 20 MiB"},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> parts;
    for (std::size_t n : c.sizes) parts.emplace_back("attach", "f.bin", "", std::string(n, 'x'));
    auto got = mail::compose_form_from(kType, multipart(parts));
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<mail::ComposeForm>(got));
    } else {
      auto* e = std::get_if<mail::ComposeError>(&got);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text, c.error);
      EXPECT_TRUE(e->too_large);
    }
  }
  // A content type without a boundary cannot be split into parts. It is an error too, but
  // too_large stays false, so a caller can tell a malformed form from an oversized one.
  auto bad = mail::compose_form_from("multipart/form-data", "x");
  ASSERT_TRUE(std::holds_alternative<mail::ComposeError>(bad));
  EXPECT_FALSE(std::get<mail::ComposeError>(bad).too_large);
}

TEST(ComposeForm, KeptDraftAttachmentsComeFirstWithoutTheDropped) {
  mail::Draft d;
  d.attachments = {{"one", "text/plain", {'1'}}, {"two", "text/plain", {'2'}}, {"three", "text/plain", {'3'}}};
  // The number in a drop field counts from zero over the draft's own attachments, so drop1 removes
  // "two". Newly posted files follow the ones that were kept.
  auto out = mail::kept_attachments(d, {{"drop1", "on"}}, {{"new", "text/plain", "4"}});
  std::vector<std::string> names;
  for (const auto& a : out) names.push_back(a.name + "=" + a.data);
  EXPECT_EQ(names, (std::vector<std::string>{"one=1", "three=3", "new=4"}));
  // With no draft there is nothing for drop0 to act on, and the posted file must not be taken for
  // it.
  EXPECT_EQ(mail::kept_attachments(std::nullopt, {{"drop0", ""}}, {{"n", "", "x"}}).size(), 1u);
}

TEST(RecipientList, Table) {
  struct Case {
    std::string to, cc;
    std::vector<std::string> want;
  } cases[] = {
      {"Ann <ann@example.org>, bob@example.org", "", {"ann@example.org", "bob@example.org"}},
      {"a@x.org;b@x.org\tc@x.org\n", "a@x.org", {"a@x.org", "b@x.org", "c@x.org", "a@x.org"}},
      {"Just Names, and more", "", {}},
      {"\"Ann\" <ann@x.org>", "cc@x.org", {"ann@x.org", "cc@x.org"}},
      {"ann@x.org\xC2\xA0" "bob@x.org", "", {"ann@x.org", "bob@x.org"}},  // no-break space
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::recipient_list(c.to, c.cc), c.want) << c.to;
}

TEST(SmtpConfig, FromTheAccount) {
  mail::Account a;
  a.host = "imap.example.org";
  a.user = "me@example.org";
  a.pass = "pw";
  a.smtp_port = 465;
  a.smtp_mode = "ssl";
  // smtp_host is not set yet, so the host falls back to the account's IMAP host.
  auto c = mail::smtp_config(a);
  EXPECT_EQ(c.host, "imap.example.org");
  EXPECT_EQ(c.port, 465);
  EXPECT_EQ(c.mode, "ssl");
  EXPECT_EQ(c.pass, "pw");
  EXPECT_FALSE(c.xoauth2);
  a.smtp_host = "smtp.example.org";
  a.auth = "xoauth2";
  a.token = "tok";
  // With xoauth2 the token travels in the pass field in place of the password, and the xoauth2
  // flag tells the sender how to use it.
  c = mail::smtp_config(a);
  EXPECT_EQ(c.host, "smtp.example.org");
  EXPECT_EQ(c.pass, "tok");
  EXPECT_TRUE(c.xoauth2);
}

mail::Outgoing sample() {
  mail::Outgoing o;
  o.account = "a1";
  o.from = "Me <me@example.org>";
  o.reply_to = "r@example.org";
  o.rcpts = {"ann@example.org", "bob@example.org"};
  o.to_text = "ann@example.org";
  o.subject = "hello";
  o.body = "text\n";
  // The length is given explicitly because the data starts with a NUL byte, and a plain literal
  // would end there and give an empty attachment. The bytes 0, 1 and 0xFF also show whether binary
  // data survives storage.
  o.attachments = {{"a.bin", "application/octet-stream", std::string("\0\x01\xFF", 3)}};
  o.at = 1800000000;
  return o;
}

// gtest builds a new fixture for each test, so every test starts with its own app and store. That
// is why the outbox coordinates below can be written out as fixed values.
class Send : public ::testing::Test {
 protected:
  void SetUp() override { t = gwtest::make_test_app("tok"); }
  shell::App& app() { return *t->app; }
  // Writes the account list straight into the store page, replacing what was there. The lock is
  // released on return, so a test can take it again afterwards.
  void accounts(const json& list) {
    auto s = app().store.lock();
    ASSERT_TRUE(sorvaline::docs::put_page(*s, mail::kAccountsDoc.at, "mail accounts", "mail-accounts",
                                          json{{"accounts", list}}.dump())
                    .ok());
  }
  std::unique_ptr<gwtest::TestApp> t;
};

TEST_F(Send, OutboxRoundTripAndDamagedRecords) {
  auto o = sample();
  // Going through dumped text, not just the json object, proves that the raw attachment bytes can
  // be written as JSON and read back unchanged.
  auto back = mail::outgoing_from_json(json::parse(mail::outgoing_json(o).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  // An absent reply_to must come back absent, not as an empty string, or the comparison fails.
  o.reply_to.reset();
  EXPECT_EQ(*mail::outgoing_from_json(mail::outgoing_json(o)), o);

  auto s = app().store.lock();
  auto a = mail::put_outbox(*s, sample());
  auto b = mail::put_outbox(*s, o);
  ASSERT_TRUE(a.ok() && b.ok());
  // The last number of the coordinate is the seat, handed out from 1 upwards.
  EXPECT_EQ(sorvaline::docs::coord_str(*a), "70.0.1.1");
  EXPECT_EQ(sorvaline::docs::coord_str(*b), "70.0.1.2");
  // An attachment that no longer decodes: the record is not sent (a
  // message without its attachment would go out), and it stays.
  json bad = mail::outgoing_json(sample());
  bad["attachments"][0]["b64"] = "!!";
  ASSERT_TRUE(sorvaline::docs::put_page(*s, {70, 0, 1, 3}, "mail outbox", "mail-outbox", bad.dump()).ok());
  ASSERT_TRUE(sorvaline::docs::put_page(*s, {70, 0, 1, 4}, "mail outbox", "mail-outbox", "not json").ok());
  auto p = mail::pending_outbox(*s);
  // Four records are stored, but only seats 1 and 2 can be read. The damaged attachment and the
  // text that is not JSON are skipped without failing the whole listing.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].second, sample());
  ASSERT_TRUE(mail::clear_outbox(*s, *a).ok());
  EXPECT_EQ(mail::pending_outbox(*s).size(), 1u);
  EXPECT_TRUE(s->get_record({70, 0, 1, 3}).has_value());
  // The freed seat is taken again.
  EXPECT_EQ(sorvaline::docs::coord_str(*mail::put_outbox(*s, o)), "70.0.1.1");
}

TEST_F(Send, ASuccessClearsTheRecordAndLeavesNoNote) {
  accounts(json::array({{{"id", "a1"}, {"user", "me@example.org"}, {"host", "imap.example.org"},
                         {"smtp_host", "smtp.example.org"}, {"pass", "pw"}}}));
  // Declared outside the block so that it outlives the store lock. The lock has to be gone before
  // deliver runs, since deliver gets the app and works on the same store.
  Czyx at;
  {
    auto s = app().store.lock();
    at = *mail::put_outbox(*s, sample());
  }
  std::vector<std::string> seen;
  // The lambda stands in for the SMTP exchange and records what it was given, which shows that
  // deliver looked up account a1 and built the configuration from it.
  mail::deliver(app(), at, sample(), [&](const sorvaline::send::SmtpConfig& c, const mail::Outgoing& o) {
    seen.push_back(c.host + " " + c.pass + " " + o.subject);
    return core::ok();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"smtp.example.org pw hello"}));
  auto s = app().store.lock();
  EXPECT_TRUE(mail::pending_outbox(*s).empty());
  // A failure note would have created an inbox folder, so an empty folder list means that none was
  // written.
  EXPECT_TRUE(mail::folders(*s).value().empty());
}

TEST_F(Send, ARefusalLeavesOneNoteInTheSendingAccountsInbox) {
  // Both accounts have the same name and host, so only the id can lead the note to the right
  // inbox.
  accounts(json::array({{{"id", "a1"}, {"name", "mail"}, {"host", "h"}},
                        {{"id", "b2"}, {"name", "mail"}, {"host", "h"}}}));
  auto o = sample();
  o.account = "b2";
  // With an empty subject, the note's own subject ends right after "Undeliverable: " and its
  // Subject line stays blank.
  o.subject = "";
  Czyx at;
  {
    auto s = app().store.lock();
    at = *mail::put_outbox(*s, o);
  }
  mail::deliver(app(), at, o, [](const sorvaline::send::SmtpConfig&, const mail::Outgoing&) {
    return core::Status(core::fail("smtp h:587: Login denied"));
  });
  auto s = app().store.lock();
  // A refusal empties the outbox just as a success does, so the message is not tried again from
  // there; the copy in Drafts is what remains to resend.
  EXPECT_TRUE(mail::pending_outbox(*s).empty());
  auto rows = mail::folders(*s).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].account, "b2");
  auto msgs = mail::messages(*s, rows[0].index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subject, "Undeliverable: ");
  EXPECT_EQ(msgs[0].from, mail::kDeliverySender);
  EXPECT_EQ(msgs[0].text,
            "This machine could not hand your message to the mail server.\n\nTo: ann@example.org\nSubject: \n\n"
            "smtp h:587: Login denied\n\nThe copy is kept in Sent, and the message waits in Drafts with its "
            "attachments; check the address there and send it again.\n");
  // The refused message went back to Drafts whole, attachment included.
  auto drafts = mail::read_drafts(*s);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].to, "ann@example.org");
  EXPECT_EQ(drafts[0].account, "b2");
  ASSERT_EQ(drafts[0].attachments.size(), 1u);
  EXPECT_EQ(drafts[0].attachments[0].name, "a.bin");
  // These are the same three bytes that sample() put in, now held as a byte vector instead of a
  // string.
  EXPECT_EQ(drafts[0].attachments[0].bytes, (std::vector<std::uint8_t>{0, 1, 0xFF}));
}

TEST_F(Send, ARemovedAccountSendsNothing) {
  // The list is empty, so the a1 named in the queued message matches no account.
  accounts(json::array());
  Czyx at;
  {
    auto s = app().store.lock();
    at = *mail::put_outbox(*s, sample());
  }
  bool called = false;
  mail::deliver(app(), at, sample(), [&](const sorvaline::send::SmtpConfig&, const mail::Outgoing&) {
    called = true;
    return core::ok();
  });
  EXPECT_FALSE(called);
  auto s = app().store.lock();
  // The record is still removed, as it could never be sent, and with no account to own an inbox no
  // note is written either.
  EXPECT_TRUE(mail::pending_outbox(*s).empty());
  EXPECT_TRUE(mail::folders(*s).value().empty());
}

}  // namespace
