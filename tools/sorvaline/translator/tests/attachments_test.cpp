#include <gtest/gtest.h>

#include "sorvaline/translator/attachment_info.h"

namespace tr = sorvaline::translator;

namespace {

struct KindCase {
  const char* name;
  std::string body;
  std::string kind;
};

class ContentKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ContentKind, FromFirstBytes) { EXPECT_EQ(tr::content_kind(GetParam().body), GetParam().kind); }

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string html_after(std::size_t pad) { return std::string(pad, 'x') + "<!DOCTYPE html><p>hi</p>"; }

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
  EXPECT_EQ(tr::attachment_kind("invoice\u202Etxt.exe", "MZ\x90"), "rlo");
  EXPECT_EQ(tr::attachment_kind("a\u202Db", ""), "rlo");
  EXPECT_EQ(tr::attachment_kind("invoice.exe", "MZ\x90"), "pe");
}

TEST(AttachmentInfo, JsonHasSortedKeys) {
  tr::AttachmentInfo info{"a.pdf", "application/pdf", 1234, "pdf"};
  EXPECT_EQ(info.to_json().dump(), R"({"magic":"pdf","mime":"application/pdf","name":"a.pdf","size":1234})");
}

}  // namespace
