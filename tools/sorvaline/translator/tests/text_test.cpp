// UTF-8 repair and trimming, charset conversion, and the virtual-view test.
#include <gtest/gtest.h>

#include "charset.h"
#include "mime.h"
#include "sorvaline/translator/virtual_view.h"
#include "test_util.h"
#include "text_util.h"
#include "walkers.h"

namespace tr = sorvaline::translator;
namespace text = sorvaline::translator::text;

namespace {

// One mark stands for the longest run that could still begin a character. E2 80 is such a run and
// gets one mark; after ED only 80 to 9F may follow, so in ED A0 80 each byte fails alone and gets
// its own. The literals are split because a hex escape would otherwise take in a following letter
// such as "b".
TEST(Utf8Lossy, ReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(text::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(text::utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(text::utf8_lossy("\xE2\x80" "A"), "\uFFFD" "A");   // cut-off sequence: one mark
  EXPECT_EQ(text::utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(text::utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");     // overlong
  EXPECT_EQ(text::utf8_lossy("\xF0\x9F\x98"), "\uFFFD");       // truncated at the end
}

// The number is a limit in bytes, and a cut inside a character moves back to its start. The euro
// sign fills bytes 2 to 4, so limits 3 and 4 both give "ab" and only 5 keeps it.
TEST(CutUtf8, NeverSplitsACharacter) {
  const std::string s = "ab\xE2\x82\xAC";  // a, b, euro sign
  EXPECT_EQ(text::cut_utf8(s, 5), s);
  EXPECT_EQ(text::cut_utf8(s, 4), "ab");
  EXPECT_EQ(text::cut_utf8(s, 3), "ab");
  EXPECT_EQ(text::cut_utf8(s, 2), "ab");
  EXPECT_EQ(text::cut_utf8(s, 1), "a");
}

// Trimming does not repair: the invalid byte FF is not white space and comes through unchanged.
TEST(TrimWs, UnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_ws("\u3000\u00A0 x y\t\u2003\r\n"), "x y");
  EXPECT_EQ(text::trim_ws("\u200Bx"), "\u200Bx");  // zero-width space is no white space
  EXPECT_EQ(text::trim_ws(" \xFF "), "\xFF");
  EXPECT_EQ(text::trim_ws("   "), "");
}

// The bytes are a std::string so that a row can hold NUL bytes, as utf16le does by giving its
// length of 4.
struct CharsetCase {
  const char* name;
  std::string bytes;
  std::string charset;
  std::string want;
};

class Charset : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(Charset, ConvertsToUtf8) {
  EXPECT_EQ(tr::charset::to_utf8(GetParam().bytes, GetParam().charset), GetParam().want);
  // Bytes handed over come out the same, whether or not they are reused.
  EXPECT_EQ(tr::charset::to_utf8(std::string(GetParam().bytes), GetParam().charset), GetParam().want);
}

// With no charset, or one that is unknown or us-ascii, bytes that form valid UTF-8 are taken as
// such and others as Western single-byte text: C3 A9 and a lone E9 both give U+00E9. A label of
// ISO-8859-1 is read as windows-1252, which turns 93 and 94 into curly quotes. A bad byte costs
// one U+FFFD and leaves the characters before it intact.
const CharsetCase kCharsets[] = {
    {"utf8", "caf\xC3\xA9", "UTF-8", "caf\u00E9"},
    {"utf8_invalid", "a\xFF", "utf-8", "a\uFFFD"},
    {"latin1_is_read_as_1252", "\x93x\x94 \xE9", "ISO-8859-1", "\u201Cx\u201D \u00E9"},
    {"cp1252_unassigned_byte", "\x81", "windows-1252", "\u0081"},
    {"undeclared_utf8", "\xC3\xA9", "", "\u00E9"},
    {"undeclared_legacy", "\xE9t\xE9", "", "\u00E9t\u00E9"},
    {"ascii_with_8bit_utf8", "\xE2\x82\xAC", "us-ascii", "\u20AC"},
    {"unknown_charset", "\xE9", "x-no-such-charset", "\u00E9"},
    {"koi8r", "\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "\u041F\u0440\u0438\u0432\u0435\u0442"},
    {"shift_jis", "\x93\xFA\x96\x7B", "Shift_JIS", "\u65E5\u672C"},
    {"shift_jis_bad_byte", "\x93\xFA\xFF", "shift_jis", "\u65E5\uFFFD"},
    {"iso2022jp", "\x1B$BF|K\\\x1B(B", "ISO-2022-JP", "\u65E5\u672C"},
    {"utf16le", std::string("a\0b\0", 4), "UTF-16LE", "ab"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Charset, ::testing::ValuesIn(kCharsets),
                         [](const auto& info) { return std::string(info.param.name); });

// A text part's body is read from the parsed bytes where it lies; it must
// be what writing the part out through GMime's decoding filter gives, in
// every transfer encoding, for well-formed and broken bodies alike.
TEST(TextBody, SameAsTheBodyWrittenOut) {
  const std::string latin = "caf\xE9 \x93quoted\x94\r\n";
  // Each body is tried under each encoding and charset, 10 x 8 x 6 = 480 messages, so most bodies
  // do not fit their declared encoding. Some are broken on purpose: "=ZZ" and a trailing "=" for
  // quoted-printable, spaces and "!!" inside Base64.
  const std::string body_texts[] = {
      "",
      "plain ascii\r\nsecond line\r\n",
      "caf\xC3\xA9 \xE2\x82\xAC\r\n",
      latin,
      "bad \xFF\xC3 utf-8\r\n",
      "soft=\r\nbreak =3D=C3=A9 =ZZ =4 tail=",
      "Y2Fmw6kg4oKsCg==\r\n",
      "Y2Fm w6kg\r\n!!4oKs",
      "QUJD",
      "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n",
  };
  // An empty string here or in charsets leaves the header or parameter out, which is a different
  // case from an unknown value such as "bogus".
  const char* encodings[] = {"", "7bit", "8bit", "binary", "base64", "quoted-printable", "x-uuencode", "bogus"};
  const char* charsets[] = {"", "utf-8", "us-ascii", "iso-8859-1", "koi8-r", "x-unknown"};
  for (const auto& body : body_texts)
    for (const char* enc : encodings)
      for (const char* cs : charsets) {
        // All combinations share one test, so a failure message needs this to say which one it
        // came from.
        SCOPED_TRACE(std::string(enc) + " " + cs + " [" + body + "]");
        std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=B", "", "--B",
                                          std::string("Content-Type: text/plain") + (*cs ? "; charset=" : "") + cs};
        if (*enc) lines.push_back(std::string("Content-Transfer-Encoding: ") + enc);
        // The line break before the closing boundary belongs to the boundary, so the part holds
        // exactly the body text.
        lines.insert(lines.end(), {"", body, "--B--", ""});
        const std::string raw = translator_test::crlf(lines);
        auto msg = tr::mime::parse(raw);
        ASSERT_TRUE(msg);
        int leaves = 0;
        tr::for_each_part(msg.top(), [&](GMimeObject* part) {
          if (GMIME_IS_MULTIPART(part)) {
            EXPECT_FALSE(tr::mime::text_body(part).has_value());
            // True sends the walk on into the container's children; without it the text part would
            // not be reached.
            return true;
          }
          ++leaves;
          auto written = tr::mime::decoded_body(part);
          auto text = tr::mime::text_body(part);
          // An ASSERT cannot be used in this lambda, as it returns no value where a bool is due;
          // the test of both values below guards the dereferences instead.
          EXPECT_TRUE(written && text);
          if (written && text) {
            // decoded_body undoes only the transfer encoding, so its bytes still need the charset
            // conversion that text_body has already made.
            EXPECT_EQ(*text, tr::charset::to_utf8(written->bytes, cs));
          }
          return false;
        });
        // The comparisons run inside the callback, so a walk that missed the part would pass
        // without checking anything; this count catches that.
        EXPECT_EQ(leaves, 1);
      }
}

struct ViewCase {
  const char* name;
  std::string folder;
  std::vector<std::string> attrs;
  bool virtual_view;
};

class VirtualView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(VirtualView, Decides) {
  EXPECT_EQ(tr::is_virtual_view(GetParam().folder, GetParam().attrs), GetParam().virtual_view);
}

// Below "[Gmail]/" or "[Google Mail]/", matched with exact case, the folder name alone decides,
// trimmed and in any case. Elsewhere both a known name and the \All attribute are needed:
// Archive/Starred counts only with \All, and Everything does not count even with it. The attribute
// matches in any case and also with a doubled backslash.
const ViewCase kViews[] = {
    {"gmail_all_mail", "[Gmail]/All Mail", {}, true},
    {"gmail_sent", "[Gmail]/Sent Mail", {}, false},
    {"google_mail_starred", "[Google Mail]/Starred", {"\\HasNoChildren"}, true},
    {"gmail_important_spaces", "[Gmail]/ IMPORTANT ", {}, true},
    {"gmail_chats", "[Gmail]/Chats", {}, true},
    {"archive_starred_plain", "Archive/Starred", {}, false},
    {"archive_starred_all", "Archive/Starred", {"\\All"}, true},
    {"all_attr_any_case", "Starred", {"\\\\ALL"}, true},
    {"all_attr_other_name", "Everything", {"\\All"}, false},
    {"prefix_case_matters", "[gmail]/All Mail", {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, VirtualView, ::testing::ValuesIn(kViews),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
