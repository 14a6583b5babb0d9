/*
 * Checks the kind, size and JSON form of attachments. Short bodies with telling first bytes go
 * straight to content_kind and attachment_kind. Larger ones are built into a two-part mail under
 * several transfer encodings, and three views of the same attachment must agree: the fully decoded
 * body, the 512-byte head with its size, and what translate reports. All inputs are made in the
 * code, so no fixture file is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mime.h"
#include "sorvaline/translator/attachment_info.h"
#include "sorvaline/translator/translate.h"
#include "test_util.h"
#include "walkers.h"

namespace tr = sorvaline::translator;
using translator_test::crlf;

namespace {

struct KindCase {
  const char* name;
  std::string body;
  std::string kind;
};

class ContentKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ContentKind, FromFirstBytes) { EXPECT_EQ(tr::content_kind(GetParam().body), GetParam().kind); }

// Takes ints so that values above 0x7F can be listed without a narrowing error, and pushes them
// one by one so that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The marker starts at byte pad. With 480 its 15-byte doctype ends at byte 495, inside a 512-byte
// sample; with 600 it starts beyond the sample and the body counts as text.
std::string html_after(std::size_t pad) { return std::string(pad, 'x') + "<!DOCTYPE html><p>hi</p>"; }

// An empty kind means that nothing matched. Several rows sit at the edge of a rule: seven of the
// eight OLE bytes give no kind, "%PDF" with nothing after it is text, and the Cyrillic word has no
// printable ASCII byte, so it is not text.
const KindCase kKinds[] = {
    {"empty", "", ""},
    {"one_letter", "a", "text"},
    {"mz_two_bytes", "MZ", "pe"},
    {"mz_program", bytes({'M', 'Z', 0x90, 0x00, 0x03}), "pe"},
    {"elf", bytes({0x7F, 'E', 'L', 'F', 2, 1, 1}), "elf"},
    {"macho_fat", bytes({0xCA, 0xFE, 0xBA, 0xBE}), "macho"},
    {"macho_32", bytes({0xFE, 0xED, 0xFA, 0xCE}), "macho"},
    {"macho_64", bytes({0xFE, 0xED, 0xFA, 0xCF, 0}), "macho"},
    {"macho_le32", bytes({0xCE, 0xFA, 0xED, 0xFE}), "macho"},
    {"macho_le64", bytes({0xCF, 0xFA, 0xED, 0xFE}), "macho"},
    {"ole", bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), "ole"},
    {"ole_too_short", bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}), ""},
    {"zip", bytes({'P', 'K', 3, 4, 20, 0, 0, 0}), "zip"},
    {"pdf", "%PDF-1.7\n", "pdf"},
    {"pdf_too_short_is_text", "%PDF", "text"},
    {"script", "#!/bin/sh\necho hi\n", "script"},
    {"shebang_two_bytes", "#!", "script"},
    {"html_doctype", "<!doctype html><html></html>", "html"},
    {"html_upper", "\n<HTML><BODY>x", "html"},
    {"html_marker_in_sample", html_after(480), "html"},
    {"html_marker_after_sample", html_after(600), "text"},
    {"plain_text", "just some words\r\n", "text"},
    {"binary", bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}), ""},
    {"utf8_script", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""},
    // 95 printable bytes of 100 is text, 94 is not.
    {"threshold_text", std::string(95, 'a') + std::string(5, '\x01'), "text"},
    {"threshold_binary", std::string(94, 'a') + std::string(6, '\x01'), ""},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ContentKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AttachmentKind, DirectionOverrideInNameWins) {
  // The name outranks the bytes: the same body gives "pe" once the override character is gone, and
  // an empty body still gives "rlo".
  EXPECT_EQ(tr::attachment_kind("invoice\u202Etxt.exe", "MZ\x90"), "rlo");
  EXPECT_EQ(tr::attachment_kind("a\u202Db", ""), "rlo");
  EXPECT_EQ(tr::attachment_kind("invoice.exe", "MZ\x90"), "pe");
}

// Each group of three bytes becomes four letters, with "=" standing in for bytes the last group
// lacks: "a" gives "YQ==". A full line of 76 letters carries 57 bytes, and a shorter last line
// gets no line break.
std::string base64_lines(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char matters: a negative char would be sign-extended and set bits that
    // belong to the other letters.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    if ((line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out;
}

// An attachment's length and kind come from its decoded body without
// holding it: they equal what the whole decoded body gives, in every
// transfer encoding (base64 plain or not: padded, line breaks of LF alone,
// short, with stray bytes, spaces or padding inside, cut short), for
// bodies far larger than the kept head, with the kind's marker just inside
// and just outside the first 512 bytes.
TEST(AttachmentInfo, LengthAndKindWithoutHoldingTheBody) {
  std::string noise;
  // A fixed seed gives the same bytes on each run. The unsigned product wraps, and the cast to
  // char keeps bits 23 to 30 of x.
  for (uint32_t x = 7; noise.size() < 150000;) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  // After 505 bytes the six of "<html>" end at byte 511, inside the 512-byte head; after 508 they
  // end at 514, so the head holds only part of the marker.
  const std::string pad(505, 'x'), pad_out(508, 'x');
  auto lf_only = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
    return t;
  };
  const std::string b64_1 = base64_lines(noise.substr(0, 3001));  // one pad
  struct Part {
    std::string type, encoding, body, kind;
  };
  // Bodies of 3000, 3001 and 3002 bytes end in no, two and one "=", which covers each remainder of
  // a division by three. Cutting three characters off the 3001-byte one leaves a single letter in
  // its last group.
  const Part parts[] = {
      {"application/pdf", "base64", base64_lines("%PDF-1.4" + noise), "pdf"},
      {"application/pdf", "base64", base64_lines("%PDF" + noise.substr(0, 2996)), "pdf"},
      {"application/octet-stream", "base64", b64_1, ""},
      {"application/octet-stream", "base64", base64_lines(noise.substr(0, 3002)), ""},
      {"application/zip", "base64", lf_only(base64_lines("PK\x03\x04" + noise.substr(0, 9000))), "zip"},
      {"text/plain", "base64", base64_lines("short"), "text"},
      {"text/plain", "base64", base64_lines(std::string(513, 'a')), "text"},
      {"application/octet-stream", "base64", base64_lines(noise.substr(0, 4097)) + "\r\n!!garbage\r\n", ""},
      {"application/octet-stream", "base64", "QUJD IERF\r\n" + b64_1, ""},
      {"application/octet-stream", "base64", "QQ==\r\n" + b64_1, "text"},  // the decoder stops at the padding
      {"application/octet-stream", "base64", b64_1.substr(0, b64_1.size() - 3), ""},
      {"text/html", "quoted-printable", pad + "<html>=\r\n" + std::string(9000, 'y') + "=3D=41", "html"},
      {"text/html", "8bit", pad_out + "<html>" + std::string(100, 'z'), "text"},
      {"application/zip", "binary", "PK\x03\x04" + std::string(70000, 'q'), "zip"},
      {"application/octet-stream", "7bit", "", ""},
      {"application/octet-stream", "x-uuencode", "begin 644 a.bin\r\n#86)C\r\n`\r\nend", "text"},
      {"message/rfc822", "", "Subject: inner\r\n\r\n<!doctype html>" + std::string(3000, 'w'), "html"},
  };
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    SCOPED_TRACE(i);
    const Part& p = parts[i];
    std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=B", "", "--B", "Content-Type: text/plain",
                                      "", "see attached", "--B", "Content-Type: " + p.type,
                                      "Content-Disposition: attachment; filename=\"f\""};
    // The message/rfc822 row leaves the encoding empty and so gets no such header.
    if (!p.encoding.empty()) lines.push_back("Content-Transfer-Encoding: " + p.encoding);
    lines.insert(lines.end(), {"", p.body, "--B--", ""});
    const std::string raw = crlf(lines);
    auto msg = tr::mime::parse(raw);
    ASSERT_TRUE(msg);
    // Stays empty when no part has an attachment name, so the assertion after the walk shows that
    // the comparison really took place.
    std::optional<std::pair<std::size_t, std::string>> whole;  // from the whole decoded body
    // The visitor returns true for each part, so the container and the plain text part are
    // compared too; where one reader finds no body, the other must find none either.
    tr::for_each_part(msg.top(), [&](GMimeObject* part) {
      auto full = tr::mime::decoded_body(part);
      auto head = tr::mime::body_head(part, 512);
      EXPECT_EQ(full.has_value(), head.has_value());
      if (full && head) {
        EXPECT_EQ(head->size, full->bytes.size());
        EXPECT_EQ(head->head, full->bytes.substr(0, 512));
        if (tr::attachment_name(part)) whole.emplace(full->bytes.size(), tr::attachment_kind("f", full->bytes));
      }
      return true;
    });
    ASSERT_TRUE(whole);
    const auto t = tr::translate(raw);
    ASSERT_EQ(t.attachment_info.size(), 1u);
    EXPECT_EQ(t.attachment_info[0].size, whole->first);
    EXPECT_EQ(t.attachment_info[0].magic, whole->second);
    // The table's kind is checked as well, because the two computed kinds could agree and both be
    // wrong.
    EXPECT_EQ(t.attachment_info[0].magic, p.kind);
  }
}

TEST(AttachmentInfo, JsonHasSortedKeys) {
  // The fields are given name first, yet the dump starts with "magic", since the JSON object
  // orders its keys by name.
  tr::AttachmentInfo info{"a.pdf", "application/pdf", 1234, "pdf"};
  EXPECT_EQ(info.to_json().dump(), R"({"magic":"pdf","mime":"application/pdf","name":"a.pdf","size":1234})");
}

}  // namespace
