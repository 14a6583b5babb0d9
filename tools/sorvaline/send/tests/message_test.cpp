/*
 * Checks build_message by parsing its bytes again with read_message, so most expectations are
 * about the mail as a reader sees it and a few about the raw bytes. The message tests start from
 * base(), a valid mail with non-ASCII text, and replace just the fields they are about. The last
 * test stands apart and runs parse_content_type over a table.
 */
#include <gtest/gtest.h>

#include "mime_reader.h"
#include "sorvaline/send/message.h"

using namespace sorvaline::send;

namespace {

// One recipient has no display name and the other a non-ASCII one, so both ways of writing an
// address are covered.
Outgoing base() {
  Outgoing m;
  m.from = {"Ann Lee", "ann@example.org"};
  m.to = {{"", "bob@example.org"}, {"Cé Dupont", "ce@example.fr"}};
  m.subject = "Grüße aus Köln";
  m.body = "Hallo,\nschöne Grüße.\n";
  return m;
}

TEST(Message, SingleTextPart) {
  auto bytes = build_message(base());
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_NE(bytes->find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(bytes->find("\n\n"), std::string::npos);  // CRLF throughout
  auto r = read_message(*bytes);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.subject, "Grüße aus Köln");
  // rfind from position 0 can match only at the start, so this asks whether the raw header begins
  // with an encoded word.
  EXPECT_EQ(r.raw["subject"].rfind("=?", 0), 0u) << r.raw["subject"];  // RFC 2047 word
  EXPECT_EQ(r.to, "bob@example.org, Cé Dupont <ce@example.fr>");
  EXPECT_EQ(r.from, "Ann Lee <ann@example.org>");
  EXPECT_TRUE(r.raw.count("date"));
  EXPECT_TRUE(r.raw.count("message-id"));
  // base() sets no message_id, so build_message has to supply one.
  EXPECT_NE(r.raw["message-id"].find("@example.org>"), std::string::npos);
  EXPECT_FALSE(r.raw.count("reply-to"));
  EXPECT_FALSE(r.raw.count("cc"));
  EXPECT_FALSE(r.raw.count("bcc"));
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.top_type, "text/plain");
  EXPECT_EQ(r.parts[0].charset, "utf-8");
  std::string text = r.parts[0].content;
  // The body travels with CRLF line ends but was given with LF, so the CRs go before comparing.
  std::erase(text, '\r');
  EXPECT_EQ(text, "Hallo,\nschöne Grüße.\n");
}

// The line of 1200 characters is plain ASCII, but mail lines may hold at most 998, so it needs an
// encoding that can break lines.
TEST(Message, TransferEncodingFitsTheText) {
  struct Case {
    std::string body, encoding;
  } cases[] = {
      {"plain ascii\n", "7bit"},
      {"", "7bit"},
      {"ümlaut\n", "quoted-printable"},
      {std::string(1200, 'x') + "\n", "quoted-printable"},
  };
  for (const auto& c : cases) {
    Outgoing m = base();
    m.body = c.body;
    auto bytes = build_message(m);
    ASSERT_TRUE(bytes.ok());
    auto r = read_message(*bytes);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].mime_type, "text/plain");
    EXPECT_EQ(r.parts[0].charset, "utf-8");
    // Base64 is a valid pick for text that is mostly not ASCII.
    if (c.encoding == "quoted-printable")
      EXPECT_TRUE(r.parts[0].encoding == "quoted-printable" || r.parts[0].encoding == "base64");
    else
      EXPECT_EQ(r.parts[0].encoding, c.encoding);
  }
}

TEST(Message, AttachmentsInOrderAsBase64) {
  Outgoing m = base();
  // An empty body still makes a text part, hence three parts for two attachments.
  m.body = "";
  m.reply_to = Mailbox{"", "replies@example.org"};
  std::string binary;
  // Every byte value occurs once, NUL, CR and LF included, so a text conversion on the way would
  // show.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  m.attachments = {{"report ü.pdf", "application/pdf", binary},
                   {"notes.txt", "text/plain; charset=utf-8", "line one\nline two\n"}};
  auto bytes = build_message(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto r = read_message(*bytes);
  EXPECT_EQ(r.top_type, "multipart/mixed");
  EXPECT_EQ(r.reply_to, "replies@example.org");
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].mime_type, "text/plain");
  EXPECT_EQ(r.parts[0].content, "");
  EXPECT_EQ(r.parts[1].mime_type, "application/pdf");
  EXPECT_EQ(r.parts[1].encoding, "base64");
  EXPECT_EQ(r.parts[1].disposition, "attachment");
  EXPECT_EQ(r.parts[1].filename, "report ü.pdf");
  EXPECT_EQ(r.parts[1].content, binary);
  EXPECT_EQ(r.parts[2].mime_type, "text/plain");
  // Text is base64 as well; sent as 7bit, its LF line ends would have to become CRLF.
  EXPECT_EQ(r.parts[2].encoding, "base64");
  EXPECT_EQ(r.parts[2].filename, "notes.txt");
  EXPECT_EQ(r.parts[2].content, "line one\nline two\n");  // bytes untouched
}

TEST(Message, AttachmentNameCannotAddHeaders) {
  Outgoing m = base();
  m.attachments = {{"x.txt\r\nBcc: victim@example.org", "text/plain", "x"}};
  auto bytes = build_message(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->find("\r\nBcc:"), std::string::npos);
  auto r = read_message(*bytes);
  EXPECT_FALSE(r.raw.count("bcc"));
  ASSERT_EQ(r.parts.size(), 2u);
  // CR and LF each turn into one space, which gives the two spaces after "x.txt".
  EXPECT_EQ(r.parts[1].filename, "x.txt  Bcc: victim@example.org");
}

TEST(ContentType, Table) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"text/plain", true},          {"application/pdf", true},
      {"text/plain; charset=utf-8", true}, {" image/png ", true},
      {"octetstream", false},        {"/plain", false},
      {"text/", false},              {"te xt/plain", false},
      {"text/plain; charset", false}, {"text/plain\r\nBcc: x", false},
  };
  // Blanks around the type are accepted, but a parameter needs a value: "text/plain; charset"
  // fails.
  for (const auto& c : cases) EXPECT_EQ(parse_content_type(c.text).ok(), c.ok) << c.text;
}

}  // namespace
