// Translation rules on small built messages: the choice of text and HTML,
// the walk, the kept headers, the attachment collectors and the size cut.
#include <gtest/gtest.h>

#include "sorvaline/translator/translate.h"
#include "test_util.h"

namespace tr = sorvaline::translator;
using translator_test::crlf;

namespace {

// A multipart/mixed message around the given parts (each its own header
// and body lines).
std::string mixed(const std::vector<std::string>& parts, const std::string& type = "multipart/mixed") {
  std::vector<std::string> lines = {"From: a@example.org", "Subject: t", "MIME-Version: 1.0",
                                    "Content-Type: " + type + "; boundary=BB", ""};
  for (const auto& p : parts) {
    lines.push_back("--BB");
    lines.push_back(p);
  }
  lines.push_back("--BB--");
  lines.push_back("");
  return crlf(lines);
}

std::string part(const std::string& headers, const std::string& body) {
  return headers + "\r\n\r\n" + body;
}

struct TranslateCase {
  const char* name;
  std::string raw;
  std::string text;
  std::string html;
  std::string content_type;
};

class Choice : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(Choice, PicksTextAndHtml) {
  const auto t = tr::translate(GetParam().raw);
  EXPECT_EQ(t.text, GetParam().text);
  EXPECT_EQ(t.html, GetParam().html);
  EXPECT_EQ(t.content_type, GetParam().content_type);
}

const std::string kWord = crlf({"From: a@example.org", "Content-Type: text/plain", "", "word"});
const std::string kAttachedPlain = mixed({part("Content-Type: text/plain\r\nContent-Disposition: attachment", "hidden")});

const TranslateCase kChoices[] = {
    {"one_word", kWord, "word", "", "text/plain"},
    {"two_plain_parts",
     mixed({part("Content-Type: text/plain", "A"), part("Content-Type: text/plain", "B")}), "A\n\nB", "",
     "text/plain"},
    {"plain_wins_over_html",
     mixed({part("Content-Type: text/html", "<b>H</b>"), part("Content-Type: text/plain", "P")},
           "multipart/alternative"),
     "P", "<b>H</b>", "text/plain"},
    {"blank_plain_gives_way_to_html",
     mixed({part("Content-Type: text/plain", " \r\n "), part("Content-Type: text/html", "<i>x</i>")}), "x",
     "<i>x</i>", "text/html"},
    // The separator goes in before an HTML piece that converts to nothing.
    {"empty_html_piece_keeps_separator",
     mixed({part("Content-Type: text/html", "<b>x</b>"), part("Content-Type: text/html", "<p></p>")}),
     "x\n\n", "<b>x</b>\n\n<p></p>", "text/html"},
    {"type_case_folded", mixed({part("Content-Type: TEXT/Plain", "up")}), "up", "", "text/plain"},
    {"other_types_add_nothing",
     mixed({part("Content-Type: text/enriched", "rich"), part("Content-Type: text/plain", "p")}), "p", "",
     "text/plain"},
    // An attachment disposition on a container hides all below it.
    {"attached_container_hidden",
     mixed({part("Content-Type: multipart/alternative; boundary=CC\r\nContent-Disposition: attachment",
                 "--CC\r\nContent-Type: text/plain\r\n\r\nhidden\r\n--CC--"),
            part("Content-Type: text/plain", "shown")}),
     "shown", "", "text/plain"},
    // Nothing readable in a container: the whole message becomes the text.
    {"attached_plain_in_container", kAttachedPlain, kAttachedPlain, "", "raw"},
    {"single_attached_plain",
     crlf({"Content-Type: text/plain", "Content-Disposition: attachment; filename=a.txt", "", "body"}), "body",
     "", "raw"},
    {"single_pdf_read_as_text",
     crlf({"Content-Type: application/pdf", "Content-Transfer-Encoding: base64", "", "JVBERi0xLjQK"}),
     "%PDF-1.4\n", "", "raw"},
    {"invalid_utf8_replaced",
     crlf({"Content-Type: text/plain; charset=utf-8", "", "a\xff" "b"}), "a\xEF\xBF\xBD" "b", "", "text/plain"},
    {"empty_input", "", "", "", "raw"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Choice, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeptHeaders, TableOrderFirstOfEachNameEmptyKept) {
  const auto t = tr::translate(crlf({"X-Spam-Flag: YES", "subject: first", "SUBJECT: second", "Subject:",
                                     "From: a@example.org", "Received: dropped", "", "b"}));
  const tr::HeaderList want = {{"from", "a@example.org"}, {"subject", "first"}, {"x-spam-flag", "YES"}};
  EXPECT_EQ(t.headers, want);

  const auto empty = tr::translate(crlf({"Subject:", "From: a@example.org", "", "b"}));
  const tr::HeaderList want_empty = {{"from", "a@example.org"}, {"subject", ""}};
  EXPECT_EQ(empty.headers, want_empty);
}

// Heads a part's header parser refuses are read the way a message parser
// reads them: a mailbox's "From " line and other lines before the first
// header are passed over, and the headers after them kept.
TEST(KeptHeaders, LinesBeforeTheFirstHeaderArePassedOver) {
  const tr::HeaderList want = {{"from", "a@example.org"}, {"subject", "kept"}, {"content-type", "text/plain"}};
  for (const char* lead : {"From a@example.org Tue Dec 15 10:00:00 2026", ">From x"}) {
    SCOPED_TRACE(lead);
    const auto t = tr::translate(
        crlf({lead, "From: a@example.org", "Subject: kept", "Content-Type: text/plain", "", "the body"}));
    EXPECT_EQ(t.headers, want);
    EXPECT_EQ(t.content_type, "text/plain");
    EXPECT_EQ(t.text, "the body");
  }
}

TEST(KeptHeaders, JsonLastValueWins) {
  const tr::HeaderList h = {{"to", "a"}, {"cc", "b"}, {"to", "c"}};
  EXPECT_EQ(tr::headers_json(h).dump(), R"({"cc":"b","to":"c"})");
}

TEST(TranslatedJson, EmptyListsComeFirst) {
  const auto j = tr::translated_json(tr::translate(kWord));
  EXPECT_EQ(j.dump(),
            R"({"attachment_info":[],"attachments":[],"content_type":"text/plain",)"
            R"("headers":{"content-type":"text/plain","from":"a@example.org"},"html":"","text":"word"})");
}

std::string attachment(const std::string& name, const std::string& body) {
  return part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
                  "\"",
              body);
}

TEST(Attachments, AtMostEightInDocumentOrder) {
  std::vector<std::string> parts = {part("Content-Type: text/plain", "body")};
  for (int i = 0; i < 10; ++i) parts.push_back(attachment("f" + std::to_string(i) + ".bin", "data"));
  const auto t = tr::translate(mixed(parts));
  ASSERT_EQ(t.attachments.size(), 8u);
  ASSERT_EQ(t.attachment_info.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(t.attachments[i], "f" + std::to_string(i) + ".bin");
    EXPECT_EQ(t.attachment_info[i].name, t.attachments[i]);
  }
}

TEST(Attachments, NameRules) {
  const auto t = tr::translate(mixed({
      part("Content-Type: text/plain", "body"),
      // inline with a file name: not an attachment
      part("Content-Type: application/pdf\r\nContent-Disposition: inline; filename=in.pdf", "x"),
      // no Content-Disposition at all: not an attachment
      part("Content-Type: application/pdf; name=nodisp.pdf", "x"),
      // name from Content-Type when the disposition has no filename, trimmed
      part("Content-Type: application/pdf; name=\"  ct.pdf  \"\r\nContent-Disposition: attachment", "%PDF-1.4"),
      // filename wins over name
      part("Content-Type: image/png; name=other.png\r\nContent-Disposition: attachment; filename=\" fn.png\"", ""),
      // attachment without any name
      part("Content-Type: application/zip\r\nContent-Disposition: attachment", "PK"),
      // direction override in the name
      attachment("gpj\u202Eexe.scr", "MZ"),
  }));
  const std::vector<std::string> names = {"ct.pdf", "fn.png", "gpj\u202Eexe.scr"};
  EXPECT_EQ(t.attachments, names);
  ASSERT_EQ(t.attachment_info.size(), 3u);
  EXPECT_EQ(t.attachment_info[0], (tr::AttachmentInfo{"ct.pdf", "application/pdf", 8, "pdf"}));
  EXPECT_EQ(t.attachment_info[1], (tr::AttachmentInfo{"fn.png", "image/png", 0, ""}));
  EXPECT_EQ(t.attachment_info[2], (tr::AttachmentInfo{"gpj\u202Eexe.scr", "application/octet-stream", 2, "rlo"}));
}

TEST(Attachments, AttachedMessageIsDescribed) {
  const std::string inner = crlf({"From: b@example.org", "Subject: inner", "", "inner body", ""});
  const auto t = tr::translate(mixed({part("Content-Type: text/plain", "outer"),
                                      part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
                                           "filename=fwd.eml",
                                           inner)}));
  ASSERT_EQ(t.attachment_info.size(), 1u);
  EXPECT_EQ(t.attachment_info[0].name, "fwd.eml");
  EXPECT_EQ(t.attachment_info[0].mime, "message/rfc822");
  EXPECT_GT(t.attachment_info[0].size, 0u);
  EXPECT_EQ(t.attachment_info[0].magic, "text");
  EXPECT_EQ(t.text, "outer");  // an attached message adds no text
}

TEST(SizeLimit, CutsBeforeASplitCharacter) {
  // The byte at offset 262,144 is the second byte of an "é".
  std::string body(tr::kMaxBodyBytes - 1, 'a');
  body += "\xC3\xA9";
  body += std::string(300000 - body.size(), 'b');
  const auto t = tr::translate(crlf({"Content-Type: text/plain; charset=utf-8", "", body}));
  EXPECT_EQ(t.text.size(), tr::kMaxBodyBytes - 1);
  EXPECT_EQ(t.text, body.substr(0, tr::kMaxBodyBytes - 1));

  const std::string html = "<p>" + std::string(300000, 'h') + "</p>";
  const auto h = tr::translate(crlf({"Content-Type: text/html", "", html}));
  EXPECT_EQ(h.html.size(), tr::kMaxBodyBytes);
  EXPECT_EQ(h.text.size(), tr::kMaxBodyBytes);
}

TEST(SizeLimit, PartsAfterAFullTextChangeNothing) {
  const std::string big(300000, 'a');
  const auto t = tr::translate(mixed({part("Content-Type: text/plain", big), part("Content-Type: text/plain", "tail"),
                                      part("Content-Type: text/html", "<p>h</p>")}));
  EXPECT_EQ(t.text, big.substr(0, tr::kMaxBodyBytes));
  EXPECT_EQ(t.html, "<p>h</p>");
  EXPECT_EQ(t.content_type, "text/plain");

  // A long blank first part does not fill the text: the word after it still
  // makes the plain text count, though the cut keeps only white space.
  const std::string spaces(300000, ' ');
  const auto w = tr::translate(mixed({part("Content-Type: text/plain", spaces), part("Content-Type: text/plain", "word")}));
  EXPECT_EQ(w.content_type, "text/plain");
  EXPECT_EQ(w.text, spaces.substr(0, tr::kMaxBodyBytes));
}

TEST(SizeLimit, RefusedInputIsKeptWhole) {
  const std::string raw = "not a header line\r\n" + std::string(300000, 'z');
  const auto t = tr::translate(raw);
  EXPECT_EQ(t.content_type, "raw");
  EXPECT_EQ(t.text, raw);
  EXPECT_TRUE(t.headers.empty());
}

TEST(SizeLimit, RawFallbackIsCut) {
  // Parsed, but nothing readable: the raw text is cut like any other.
  const std::string raw = crlf({"From: a@example.org", "Content-Type: application/octet-stream",
                                "Content-Transfer-Encoding: base64", "", std::string(400000, '=')});
  const auto t = tr::translate(raw);
  EXPECT_EQ(t.content_type, "raw");
  EXPECT_EQ(t.text, raw.substr(0, tr::kMaxBodyBytes));
}

}  // namespace
