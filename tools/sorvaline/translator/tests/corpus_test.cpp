// Walks the fixture corpus: each message's translation must equal its
// hand-written stored JSON, with the kept headers in table order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sorvaline/translator/list_meta.h"
#include "sorvaline/translator/translate.h"
#include "test_util.h"

namespace tr = sorvaline::translator;
using translator_test::read_file;

namespace {

const char* const kCorpus[] = {
    "plain",         "alternative",   "mixed_nested",      "inline_image",    "subjects",
    "latin1",        "cp1252",        "shift_jis",         "iso2022jp",       "list",
    "broken_boundary", "bad_charset", "truncated_base64",  "header_8bit",     "html_only",
    "attachment_only", "not_mime",    "empty_body",
};

class Corpus : public ::testing::TestWithParam<const char*> {};

TEST_P(Corpus, MatchesGolden) {
  const std::string base = std::string("tests/testdata/") + GetParam();
  ASSERT_TRUE(std::filesystem::exists(base + ".eml")) << base;
  ASSERT_TRUE(std::filesystem::exists(base + ".json")) << base;
  const std::string raw = read_file(base + ".eml");
  const auto golden = nlohmann::ordered_json::parse(read_file(base + ".json"));

  const tr::Translated t = tr::translate(raw);
  const nlohmann::json got = tr::translated_json(t);
  EXPECT_EQ(got, nlohmann::json::parse(golden.dump())) << got.dump(2);

  // The header list itself keeps table order (the golden lists them so).
  std::vector<std::string> want_names;
  for (const auto& [name, value] : golden["headers"].items()) want_names.push_back(name);
  std::vector<std::string> got_names;
  for (const auto& [name, value] : t.headers) got_names.push_back(name);
  EXPECT_EQ(got_names, want_names);

  // The stored form must serialise; the sync writes it compactly.
  EXPECT_NO_THROW((void)got.dump());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Corpus, ::testing::ValuesIn(kCorpus),
                         [](const auto& info) { return std::string(info.param); });

// A fixture added to the folder but not to the table would never be checked.
TEST(Corpus, EveryFixtureIsWalked) {
  for (const auto& e : std::filesystem::directory_iterator("tests/testdata")) {
    if (e.path().extension() != ".eml") continue;
    const std::string stem = e.path().stem().string();
    EXPECT_NE(std::find(std::begin(kCorpus), std::end(kCorpus), stem), std::end(kCorpus)) << stem;
  }
}

TEST(Corpus, ListMessageGivesListFacts) {
  const auto t = tr::translate(read_file("tests/testdata/list.eml"));
  const auto meta = tr::list_meta(t.headers);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "Example Announce");
  EXPECT_EQ(meta->address, "announce@lists.example.org");
  EXPECT_EQ(meta->unsubscribe_url, "https://lists.example.org/u/abc");
  EXPECT_EQ(meta->unsubscribe_mailto, "mailto:announce-leave@lists.example.org?subject=unsubscribe");
  EXPECT_TRUE(meta->one_click);

  const auto plain = tr::translate(read_file("tests/testdata/plain.eml"));
  EXPECT_FALSE(tr::list_meta(plain.headers));
}

}  // namespace
