/*
 * Checks two readers of raw mail: collect_parts, which returns a message's named parts with their
 * transfer encoding undone, and decode_subject, which turns a raw subject value into UTF-8.
 * Messages are built line by line with crlf, so the parser sees real mail line ends. Results of
 * collect_parts are tested for success before they are read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sorvaline/translator/parts.h"
#include "test_util.h"

namespace tr = sorvaline::translator;
using translator_test::crlf;

namespace {

// The body text has no name and is left out; an inline image with a name is kept. A blank filename
// on the PNG falls back to the Content-Type name, blank.png, while the zip with a blank filename
// is left out. Contents are compared decoded: "=3D" becomes "=", so "%PDF=3D1" is expected as
// "%PDF=1".
TEST(CollectParts, NamedLeavesInDocumentOrder) {
  const std::string raw = crlf({
      "Content-Type: multipart/mixed; boundary=P",
      "",
      "--P",
      "Content-Type: text/plain",
      "",
      "body text",
      "--P",
      "Content-Type: image/gif; name=dot.gif",
      "Content-Disposition: inline",
      "Content-Transfer-Encoding: base64",
      "",
      "R0lGODlh",
      "--P",
      "Content-Type: application/pdf",
      "Content-Disposition: attachment; filename=\"doc.pdf\"",
      "Content-Transfer-Encoding: quoted-printable",
      "",
      "%PDF=3D1",
      "--P",
      "Content-Type: image/png; name=blank.png",
      "Content-Disposition: attachment; filename=\"  \"",
      "",
      "png",
      "--P",
      "Content-Type: application/zip; name=blank.zip",
      "Content-Disposition: attachment; filename=\" \"",
      "",
      "zip",
      "--P",
      "Content-Type: image/jpeg; name=\"\"",
      "",
      "jpg",
      "--P--",
      "",
  });
  auto parts = tr::collect_parts(raw);
  ASSERT_TRUE(parts.ok()) << parts.error();
  const std::vector<tr::FetchedPart> want = {
      {"dot.gif", "image/gif", "GIF89a"},
      {"doc.pdf", "application/pdf", "%PDF=1"},
      {"blank.png", "image/png", "png"},
      {"", "image/jpeg", "jpg"},  // an image keeps even a blank Content-Type name
  };
  EXPECT_EQ(*parts, want);
}

// The name keeps its outer spaces, and a part whose content decodes to nothing is still listed,
// with empty bytes.
TEST(CollectParts, UntrimmedNameAndDamagedBase64) {
  const std::string raw = crlf({
      "Content-Type: application/octet-stream",
      "Content-Disposition: attachment; filename=\" spaced.bin \"",
      "Content-Transfer-Encoding: base64",
      "",
      "!!!*",
  });
  auto parts = tr::collect_parts(raw);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, " spaced.bin ");
  // Characters outside the Base64 alphabet are skipped, as MIME asks of
  // decoders; what remains here is nothing.
  EXPECT_EQ((*parts)[0].bytes, "");
}

TEST(CollectParts, RefusedBytesFail) {
  auto parts = tr::collect_parts("not a message at all");
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error(), "the message is not MIME");
}

struct SubjectCase {
  const char* name;
  std::string raw;
  std::string want;
};

class DecodeSubject : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(DecodeSubject, Decodes) { EXPECT_EQ(tr::decode_subject(GetParam().raw), GetParam().want); }

// White space between two adjacent encoded words is dropped, so they join as "ab", but it stays
// between a word and plain text. Unfolding removes only the line break and keeps the space after
// it. Raw bytes that are not valid UTF-8, such as a lone E9, are read as a legacy charset.
const SubjectCase kSubjects[] = {
    {"plain_ascii", "Re: [list] status, 100% done", "Re: [list] status, 100% done"},
    {"empty", "", ""},
    {"b_word", "=?UTF-8?B?w4lsw6h2ZQ==?=", "\u00C9l\u00E8ve"},
    {"q_word_underscore", "=?iso-8859-1?q?caf=E9_cr=E8me?=", "caf\u00E9 cr\u00E8me"},
    {"adjacent_words_join", "=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
    {"words_and_text", "Re: =?koi8-r?B?8NLJ18XU?= !", "Re: \u041F\u0440\u0438\u0432\u0435\u0442 !"},
    {"folded", "first\r\n second", "first second"},
    {"raw_utf8", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\u00FC\u00DFe"},
    {"raw_latin1", "caf\xE9", "caf\u00E9"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeSubject, ::testing::ValuesIn(kSubjects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeSubjectOutput, AlwaysValidUtf8) {
  // The length is given because the input holds a NUL byte, at which a plain literal would end.
  // The encoded word decodes to the single byte FF, which is not valid UTF-8.
  const std::string s = tr::decode_subject(std::string("=?utf-8?b?/w==?= \x80\x81 x\0y", 22));
  EXPECT_FALSE(s.empty());
  // With its default settings dump throws on invalid UTF-8, so a call that does not throw proves
  // the subject valid.
  EXPECT_NO_THROW((void)nlohmann::json(s).dump());
}

}  // namespace
