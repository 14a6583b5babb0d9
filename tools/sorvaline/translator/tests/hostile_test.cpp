// Hostile messages finish with a clear result and never crash: deep
// nesting, huge header lines, huge parts, many parts, and HTML built to
// make naive scanners quadratic. The CTest time-out catches a hang; time
// itself is measured in the benchmark, not asserted here.
#include <gtest/gtest.h>

#include <thread>

#include "sorvaline/translator/html_text.h"
#include "sorvaline/translator/list_meta.h"
#include "sorvaline/translator/parts.h"
#include "sorvaline/translator/translate.h"
#include "test_util.h"

namespace tr = sorvaline::translator;
using translator_test::crlf;
using translator_test::read_file;

namespace {

// For depth 3 the header opens b0, the loop nests containers for b1 and b2, and the text leaf sits
// under b2. No closing boundary is written, so each container ends only with the input. The depth
// must be at least 1, as the leaf uses boundary depth - 1.
std::string nested_multipart(int depth) {
  std::string s = "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < depth; ++i)
    s += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
         "\r\n\r\n";
  s += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  return s;
}

// The rules that hold for a translation of whatever input: one of three content types, a capped
// attachment list and one info record for each name. dump throws on invalid UTF-8, so the last
// check also covers the encoding of the strings.
void expect_sound(const tr::Translated& t) {
  EXPECT_TRUE(t.content_type == "text/plain" || t.content_type == "text/html" || t.content_type == "raw");
  EXPECT_LE(t.attachments.size(), tr::kMaxAttachments);
  EXPECT_EQ(t.attachments.size(), t.attachment_info.size());
  EXPECT_NO_THROW((void)tr::translated_json(t).dump());
}

TEST(Hostile, DeeplyNestedMultipart) {
  const std::string raw = nested_multipart(20000);
  const auto t = tr::translate(raw);
  expect_sound(t);
  EXPECT_LE(t.text.size(), tr::kMaxBodyBytes);
  EXPECT_TRUE(tr::collect_parts(raw).ok());
}

TEST(Hostile, DeeplyNestedMessages) {
  std::string raw;
  // Each level calls itself an attachment, so the body walk goes no deeper than the first one it
  // meets.
  for (int i = 0; i < 20000; ++i) raw += "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=m\r\n\r\n";
  raw += "Subject: innermost\r\n\r\nhi\r\n";
  const auto t = tr::translate(raw);
  expect_sound(t);
  EXPECT_TRUE(tr::collect_parts(raw).ok());
}

TEST(Hostile, HugeHeaderLines) {
  const std::string big(4 << 20, 'x');
  std::string words;
  for (int i = 0; i < 100000; ++i) words += "=?utf-8?q?a=C3=A9?= ";
  const std::string raw = crlf({"Subject: " + big, "From: " + words, "X-Long: " + big, "", "body"});
  const auto t = tr::translate(raw);
  expect_sound(t);
  EXPECT_EQ(t.text, "body");
  // X-Long is not a kept header. The kept ones follow the table's order and not the message's, so
  // "subject" comes second although it is written first.
  ASSERT_EQ(t.headers.size(), 2u);
  EXPECT_EQ(t.headers[1].first, "subject");
  EXPECT_EQ(t.headers[1].second.size(), big.size());
  EXPECT_FALSE(tr::decode_subject(words).empty());
}

TEST(Hostile, TenMebibytePart) {
  const std::string body(10 << 20, 'q');
  const auto t = tr::translate(crlf({"Content-Type: text/plain", "", body}));
  // The body is ASCII, so the cut has no split character to back away from and lands exactly on
  // the limit.
  EXPECT_EQ(t.text.size(), tr::kMaxBodyBytes);

  std::string b64;
  for (std::size_t i = 0; i < (10u << 20) / 76; ++i) b64.append(76, 'A').append("\r\n");
  const std::string raw = crlf({"Content-Type: multipart/mixed; boundary=Z", "", "--Z", "Content-Type: text/plain", "",
                                "hi", "--Z", "Content-Type: application/octet-stream",
                                "Content-Disposition: attachment; filename=zeros.bin",
                                "Content-Transfer-Encoding: base64", "", b64, "--Z--"});
  const auto a = tr::translate(raw);
  ASSERT_EQ(a.attachment_info.size(), 1u);
  // Each line is 76 letters and a CRLF, 78 characters in all, and decodes to 57 zero bytes;
  // 137,970 lines give 7,864,290 bytes.
  EXPECT_EQ(a.attachment_info[0].size, b64.size() / 78 * 57);
  EXPECT_EQ(a.attachment_info[0].magic, "");
  EXPECT_EQ(a.text, "hi");

  const std::string html = crlf({"Content-Type: text/html", "", std::string(10 << 20, '<')});
  expect_sound(tr::translate(html));
}

TEST(Hostile, ManyParts) {
  std::string raw = "Content-Type: multipart/mixed; boundary=M\r\n\r\n";
  for (int i = 0; i < 20000; ++i)
    raw += "--M\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=f" + std::to_string(i % 5) +
           "\r\n\r\nx\r\n";
  raw += "--M--\r\n";
  const auto t = tr::translate(raw);
  expect_sound(t);
  EXPECT_EQ(t.attachments.size(), 5u);  // five distinct names, duplicates dropped
  auto parts = tr::collect_parts(raw);
  ASSERT_TRUE(parts.ok());
  // Unlike the attachment names, collected parts are not merged by name: each of the 20,000 leaves
  // gives one entry.
  EXPECT_EQ(parts->size(), 20000u);
}

TEST(Hostile, QuadraticHtmlStaysLinear) {
  const std::size_t n = 2 << 20;
  // Openers that never close: each "<" is dropped, the words stay.
  std::string scripts, script_words;
  while (scripts.size() < n) scripts += "<script", script_words += "script";
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of megabytes.
  EXPECT_TRUE(tr::html_to_text(scripts) == script_words);
  std::string styles, style_words;
  while (styles.size() < n) styles += "<style x", style_words += "style x";
  EXPECT_TRUE(tr::html_to_text(styles) == style_words);
  EXPECT_TRUE(tr::html_to_text(std::string(n, '<')).empty());
  EXPECT_TRUE(tr::html_to_text(std::string(n, '&')) == std::string(n, '&'));
  // Every "&" looks for the one far ";"; only the last reference resolves.
  std::string refs;
  while (refs.size() < n) refs += "&#65";
  // The last "&#65;" turns from five characters into one "A", so the result is refs.size() + 1 - 5
  // + 1 long.
  EXPECT_EQ(tr::html_to_text(refs + ";").size(), refs.size() - 3);
}

TEST(Hostile, ListMetaOnHugeHeaders) {
  std::string unsub;
  for (int i = 0; i < 100000; ++i) unsub += "<x>,";
  // The only usable link stands behind 100,000 entries without an address, so the search has to
  // get past them all, and the list-id opens brackets that it never closes.
  const tr::HeaderList h = {{"list-unsubscribe", unsub + "<https://u.example/>"}, {"list-id", std::string(1 << 20, '<')}};
  const auto meta = tr::list_meta(h);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->unsubscribe_url, "https://u.example/");
}

TEST(Concurrency, ParallelTranslationsAgree) {
  const std::string raw = read_file("tests/testdata/mixed_nested.eml");
  const auto want = tr::translated_json(tr::translate(raw)).dump();
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector that is never resized, so no lock is needed;
  // the counts are read after the joins.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i)
        if (tr::translated_json(tr::translate(raw)).dump() != want) ++mismatches[k];
    });
  }
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
