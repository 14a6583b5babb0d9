/*
 * Pins the model from cutting text into tokens, through counting and scoring, to the JSON it is
 * stored as. Many tests set counts directly, so that the expected score can be worked out by hand.
 * Others run two routes to the same result and compare them: batches or sums against learning one
 * message at a time, and classify against a plain version that reads every token. The JSON tests
 * fix the exact bytes written and what a damaged document is read as.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "sorvaline/spam/model.h"
#include "sorvaline/spam/sender.h"

namespace sorvaline::spam {
namespace {

using Tokens = std::vector<std::string>;

// Length is measured in bytes: the letter a is too short, while é has two bytes and stays. The
// alphabet loses its z because the cut after 25 leaves one letter over. In the case with 25 a's,
// éé takes 4 bytes and 21 b's fill the token to 25, so 5 of the 26 b's remain.
TEST(Model, Tokenize) {
  struct Case {
    std::string text;
    Tokens want;
  } cases[] = {
      {"", {}},
      {"a bc DE", {"bc", "de"}},
      {"Win $1000 NOW!!", {"win", "1000", "now"}},
      {"abcdefghijklmnopqrstuvwxyz", {"abcdefghijklmnopqrstuvwxy"}},
      {std::string(50, 'x'), {std::string(25, 'x'), std::string(25, 'x')}},
      {"\u00e9 caf\u00e9", {"\u00e9", "caf\u00e9"}},
      // Capitals outside ASCII stay as they are.
      {"\u00c9T\u00c9", {"\u00c9t\u00c9"}},
      // 24 ASCII letters and one 2-byte letter step over 25 and are not cut.
      {std::string(24, 'a') + "\u00e9b", {std::string(24, 'a') + "\u00e9b"}},
      // ... and once past it a word is not cut again, however long.
      {std::string(24, 'a') + "\u00e9" + std::string(30, 'b') + " z9",
       {std::string(24, 'a') + "\u00e9" + std::string(30, 'b'), "z9"}},
      // A cut word goes on in the next token, in either script.
      {std::string(25, 'a') + "\u00e9\u00e9" + std::string(26, 'B'),
       {std::string(25, 'a'), "\u00e9\u00e9" + std::string(21, 'b'), "bbbbb"}},
      {"Ab\u00e9Cd9 x1Y", {"ab\u00e9cd9", "x1y"}},
      {"snake_case and-dash", {"snake", "case", "and", "dash"}},
      // A byte that is not UTF-8 ends a word like any other non-letter.
      {"ab\xff" "cd", {"ab", "cd"}},
      {"\xe2\x82", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(Model, TokenizeStopsAfter500) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "w" + std::to_string(i) + " ";
  const auto t = tokenize(text);
  ASSERT_EQ(t.size(), 500u);
  // Numbering starts at w0, so the 500th token is w499.
  EXPECT_EQ(t.back(), "w499");
  // Exactly 500 tokens with the last one ended by the end of the text.
  std::string exact;
  // No blank follows the last word, so it is finished only by the end of the text and must still
  // be counted.
  for (int i = 0; i < 500; ++i) exact += (i ? " t" : "t") + std::to_string(i);
  EXPECT_EQ(tokenize(exact).size(), 500u);
}

// A training item's tokens, taken from its two parts, are those of the
// parts joined by a line feed.
TEST(Model, TrainingTokensAreThoseOfTheJoinedText) {
  std::string many, long_word(30, 'x');
  // 600 words exceed the cap of 500, so as a subject this leaves no room for a token of the text.
  for (int i = 0; i < 600; ++i) many += "w" + std::to_string(i) + " ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Cheap Pills", "buy now"},
      {"a", "b c"},                    // one-letter words on either side
      {"ends with ab", "cd starts"},   // no word runs across the line feed
      {long_word, long_word},          // words cut at 25 bytes
      {many, "text"},                  // the subject alone fills the cap
      {"subject", many},               // the text fills the rest
      {"Grüße", "aus Köln"},
  };
  for (const auto& [subject, text] : cases) {
    SCOPED_TRACE(subject.substr(0, 20) + " / " + text.substr(0, 20));
    EXPECT_EQ(tokenize_training(subject, text).list(), tokenize(subject + "\n" + text));
  }
}

// Gives both classes the same number of trained messages and no tokens. With 50 it just reaches
// the default minimum, so classify answers.
Model trained_model(std::uint32_t each) {
  Model m;
  m.trained = {each, each};
  return m;
}

// Both classes must reach the minimum: 50 and 49 give no verdict, 50 and 50 do. That verdict is a
// neutral 0.5, as no token is known. With a minimum of 0 even an untrained model answers, for
// empty text too.
TEST(Model, ClassifyWaitsForMinPerClass) {
  Model m;
  EXPECT_EQ(classify(m, "anything", ""), std::nullopt);
  m.trained = {50, 49};
  EXPECT_EQ(classify(m, "anything", ""), std::nullopt);
  m.trained = {50, 50};
  EXPECT_EQ(classify(m, "anything", ""), (Verdict{0.5, "bayes"}));
  m.min = 0;
  m.trained = {0, 0};
  EXPECT_TRUE(classify(m, "", "").has_value());
}

// A token needs two sightings to be used, so once has no effect however often the text repeats it.
// viagra has the share 5/5, held to 0.99, and meeting 0/5, held to 0.01. Repeats in the text
// count: viagra viagra meeting gives 0.009801 / (0.009801 + 0.000099) = 0.99.
TEST(Model, ClassifyScores) {
  Model m = trained_model(50);
  m.tokens["viagra"] = {5, 0};
  m.tokens["meeting"] = {0, 5};
  m.tokens["once"] = {1, 0};
  m.tokens["even"] = {3, 3};
  struct Case {
    const char* text;
    const char* subject;
    double want;
  } cases[] = {
      {"unknown words only", "", 0.5},
      {"once once", "", 0.5},
      {"viagra", "", 0.99},
      {"meeting", "", 0.01},
      {"even", "", 0.5},
      {"viagra viagra meeting", "", 0.99},
      {"", "viagra", 0.99},
  };
  for (const auto& c : cases) {
    const auto v = classify(m, c.text, c.subject);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->source, "bayes");
    EXPECT_NEAR(v->score, c.want, 1e-12) << c.text;
  }
}

// Text tokens use up the 20 places before the subject is looked at. In the second check one good
// and three bad give 0.00970299 against 0.00000099, a score of about 0.9999.
TEST(Model, ClassifyUsesOnlyTwentyTokens) {
  Model m = trained_model(50);
  m.tokens["good"] = {0, 9};
  m.tokens["bad"] = {9, 0};
  std::string text;
  for (int i = 0; i < 20; ++i) text += "good ";
  // The subject's tokens come after 20 usable text tokens and never count.
  EXPECT_NEAR(classify(m, text, "bad bad bad bad")->score, 0.0, 1e-9);
  EXPECT_GT(classify(m, "good", "bad bad bad")->score, 0.99);
}

TEST(Model, LearnCountsTextOnceAndSubjectTwice) {
  Model m;
  learn(m, "Cheap pills cheap", "pills", true);
  // cheap stands twice in the text and makes 2. pills makes 3: one from the text and two from the
  // subject.
  EXPECT_EQ(m.tokens["cheap"], (Counts{2, 0}));
  EXPECT_EQ(m.tokens["pills"], (Counts{3, 0}));
  EXPECT_EQ(m.trained, (Counts{1, 0}));
  learn(m, "", "", false);
  // An empty message adds no tokens but still counts as a trained one.
  EXPECT_EQ(m.trained, (Counts{1, 1}));
  EXPECT_EQ(m.tokens.size(), 2u);
  // Neither learn nor learn_text takes a key, so only the batch calls fill the seen list.
  EXPECT_TRUE(m.seen.empty());
  learn_text(m, "pills", false);
  EXPECT_EQ(m.tokens["pills"], (Counts{3, 1}));
  EXPECT_EQ(m.trained, (Counts{1, 2}));
}

TEST(Model, CountsStopAtTheMaximum) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  Model m;
  // The subject adds 2 to max - 1, which would wrap to 0 in 32 bits; trained would wrap likewise
  // with 1 more.
  m.tokens["top"] = {kMax - 1, 0};
  m.trained = {kMax, 0};
  learn(m, "", "top", true);
  EXPECT_EQ(m.tokens["top"].spam, kMax);
  EXPECT_EQ(m.trained.spam, kMax);
}

TEST(Model, TrainingMovesTheVerdict) {
  Model m;
  // Three messages of each class are enough here; before they are learned there is no verdict.
  m.min = 3;
  const char* spam[] = {"cheap pills online now", "buy cheap watches online", "cheap loans approved now"};
  const char* good[] = {"lunch meeting on tuesday", "the project notes for tuesday", "meeting moved to friday"};
  EXPECT_EQ(classify(m, "cheap pills now", ""), std::nullopt);
  for (auto* s : spam) learn(m, s, "", true);
  for (auto* g : good) learn(m, g, "", false);
  const auto junk = classify(m, "cheap pills now", "");
  const auto fine = classify(m, "meeting on tuesday", "");
  ASSERT_TRUE(junk && fine);
  EXPECT_GT(junk->score, 0.9);
  EXPECT_LT(fine->score, 0.1);
  // Marking the other way pulls the same text back.
  for (int i = 0; i < 6; ++i) learn(m, "cheap pills now", "", false);
  EXPECT_LT(classify(m, "cheap pills now", "")->score, 0.5);
}

// A key repeated inside one batch is learned once, just like a key from an earlier batch. The
// second run must leave the whole model unchanged, counts included.
TEST(Model, LearnManySkipsSeenKeys) {
  Model m;
  const std::vector<TrainItem> items = {{"j:a", "spam words", true}, {"j:a", "spam words", true}, {"i:b", "good words", false}};
  EXPECT_EQ(learn_many(m, items), 2u);
  EXPECT_EQ(m.seen, (std::vector<std::string>{"j:a", "i:b"}));
  EXPECT_EQ(m.tokens["words"], (Counts{1, 1}));
  EXPECT_EQ(m.trained, (Counts{1, 1}));
  const Model before = m;
  EXPECT_EQ(learn_many(m, items), 0u);
  EXPECT_EQ(m, before);
}

// Learning many at once, or from sums gathered message by message, counts
// exactly what learning them one by one counts, saturation at the 32-bit
// limit included.
TEST(Model, LearnManyCountsAsOneAtATime) {
  // One below the limit, so that the saturating case, with three buy in spam and two in good mail,
  // passes it in both classes.
  const std::uint32_t near = std::numeric_limits<std::uint32_t>::max() - 1;
  struct Case {
    std::string name;
    decltype(Model::tokens) start;
    std::vector<TrainItem> items;
  };
  const std::vector<Case> cases = {
      {"repeats across messages and classes",
       {},
       {{"j:1", "buy buy cheap Pills", true}, {"i:2", "meeting buy notes", false}, {"j:3", "cheap cheap", true}}},
      {"tokens already known", {{"buy", Counts{3, 4}}}, {{"i:1", "buy more", false}, {"j:2", "buy", true}}},
      {"saturates", {{"buy", Counts{near, near}}}, {{"j:1", "buy buy buy", true}, {"i:2", "buy buy", false}}},
      {"letters beyond ASCII", {}, {{"i:1", "Grüße aus Köln, grüße", false}, {"j:2", "Köln", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model many, one, summed;
    many.tokens = one.tokens = summed.tokens = c.start;
    EXPECT_EQ(learn_many(many, c.items), c.items.size());
    TrainSums sums;
    for (const auto& item : c.items) {
      learn_text(one, item.text, item.spam);
      // learn_text gets no key, so it is added by hand; otherwise the seen lists would differ. The
      // sums need their keys added for the same reason.
      one.seen.push_back(item.key);
      count_tokens(sums, tokenize_flat(item.text), item.spam);
      sums.keys.emplace_back(item.key, item.spam);
    }
    EXPECT_EQ(many, one);
    // The result counts messages, not tokens.
    EXPECT_EQ(learn_summed(summed, sums), c.items.size());
    EXPECT_EQ(summed, one);
  }
}

// The counts a training stores for mail as users get it, pinned token by
// token: the sync's path (the training text's tokens, summed, merged) and
// training item by item must both store exactly these.
TEST(Model, TrainingCountsOfRealLookingMail) {
  // The subject Weekly digest takes 2 of the 500 places. The other 498 hold 166 rounds of the
  // three words, hence the 166 in the expected counts, and Unsubscribe lies beyond the cap and
  // must not appear.
  std::string digest = "Offer ends soon. ";
  for (int i = 0; i < 8; ++i) digest += digest;  // 768 words, past the cap
  digest += "Unsubscribe";
  struct Msg {
    std::string subject, text;
    bool spam;
  };
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    decltype(Model::tokens) want;
  };
  // Each item is the subject, a line feed and the text, so a subject word counts once here, not
  // twice as in learn: q3 has one sighting in each part and makes 2. Kraftfahrzeughaftpflicht has
  // 24 letters and the ü steps from 24 to 26 bytes, so that word stays whole.
  const std::vector<Case> cases = {
      {"an office note and a reply",
       {{"Re: Q3 report", "Hi Anna,\n\nthe report (Q3-2026) is at https://example.org/r?id=42.\nThanks!", false},
        {"Report", "Your REPORT is ready: click https://example.org/r", true}},
       {{"re", {0, 1}},       {"q3", {0, 2}},   {"report", {2, 2}}, {"hi", {0, 1}},    {"anna", {0, 1}},
        {"the", {0, 1}},      {"2026", {0, 1}}, {"is", {1, 1}},     {"at", {0, 1}},    {"https", {1, 1}},
        {"example", {1, 1}},  {"org", {1, 1}},  {"id", {0, 1}},     {"42", {0, 1}},    {"thanks", {0, 1}},
        {"your", {1, 0}},     {"ready", {1, 0}}, {"click", {1, 0}}}},
      {"letters beyond ASCII, their capitals kept",
       {{"Grüße aus Köln", "ÜBER 8 Straßenbahnen fährt — Straßenbahnen!", false}},
       {{"grüße", {0, 1}}, {"aus", {0, 1}}, {"köln", {0, 1}}, {"Über", {0, 1}}, {"straßenbahnen", {0, 2}},
        {"fährt", {0, 1}}}},
      {"words past the cut",
       {{"", "Donaudampfschifffahrtsgesellschaftskapitän a3f9c2e7b1d4f6a8c0e2b4d6f8a1c3e5 "
             "Kraftfahrzeughaftpflichtüberprüfung",
         true}},
       {{"donaudampfschifffahrtsges", {1, 0}},
        {"ellschaftskapitän", {1, 0}},
        {"a3f9c2e7b1d4f6a8c0e2b4d6f", {1, 0}},
        {"8a1c3e5", {1, 0}},
        {"kraftfahrzeughaftpflichtüberprüfung", {1, 0}}}},
      {"a newsletter past the cap",
       {{"Weekly digest", digest, true}, {"digest", "offer", false}},
       {{"weekly", {1, 0}}, {"digest", {1, 1}}, {"offer", {166, 1}}, {"ends", {166, 0}}, {"soon", {166, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model one, summed;
    TrainSums sums;
    std::vector<TrainItem> items;
    for (const auto& m : c.msgs) {
      // The number of items so far makes each key new, so no message is skipped as already seen.
      const std::string key = "k" + std::to_string(items.size());
      items.push_back({key, m.subject + "\n" + m.text, m.spam});
      count_tokens(sums, tokenize_training(m.subject, m.text), m.spam);
      sums.keys.emplace_back(key, m.spam);
    }
    ASSERT_EQ(learn_many(one, items), c.msgs.size());
    EXPECT_EQ(one.tokens, c.want);
    ASSERT_EQ(learn_summed(summed, sums), c.msgs.size());
    EXPECT_EQ(summed, one);
  }
}

// The texts are empty because only the keys matter. Key 2001 pushes out k0, the oldest. After that
// k0 counts as new and is learned again, while k1 is still remembered, so the second batch learns
// one message.
TEST(Model, SeenKeepsTheNewest2000) {
  Model m;
  std::vector<TrainItem> items;
  for (int i = 0; i < 2001; ++i) items.push_back({"k" + std::to_string(i), "", i % 2 == 0});
  EXPECT_EQ(learn_many(m, items), 2001u);
  ASSERT_EQ(m.seen.size(), 2000u);
  EXPECT_EQ(m.seen.front(), "k1");
  const std::vector<TrainItem> again = {{"k0", "", true}, {"k1", "", true}};
  EXPECT_EQ(learn_many(m, again), 1u);
  EXPECT_EQ(m.seen.back(), "k0");
}

// The key joins a letter for the class, the account, the folder and the uid with colons. A colon
// in a name becomes %3A. The percent sign is escaped too, as %25, so a name that really holds %3A
// is not taken for one with a colon.
TEST(Model, TrainingKeysKeepFoldersAndAccountsApart) {
  const std::string a = training_key(true, "acct-1", "INBOX", 17);
  EXPECT_EQ(a, "j:acct-1:INBOX:17");
  EXPECT_NE(a, training_key(true, "acct-1", "Archive", 17));
  EXPECT_NE(a, training_key(true, "acct-2", "INBOX", 17));
  EXPECT_NE(a, training_key(false, "acct-1", "INBOX", 17));
  // Separators inside the names cannot make two messages meet.
  EXPECT_NE(training_key(true, "a:b", "c", 1), training_key(true, "a", "b:c", 1));
  EXPECT_EQ(training_key(false, "a:b%", "x", 2), "i:a%3Ab%25:x:2");
  // The same uid in two folders trains twice; the same message once.
  Model m;
  const std::vector<TrainItem> items = {{training_key(false, "acct", "INBOX", 5), "hello there", false},
                                        {training_key(false, "acct", "Archive", 5), "hello there", false},
                                        {training_key(false, "acct", "INBOX", 5), "hello there", false}};
  EXPECT_EQ(learn_many(m, items), 2u);
}

// Tokens are ordered by their bytes: Z (5A) comes before h (68), and é (C3 A9) last. A token's
// pair is spam then good, while trained names its two counts and sorts good first.
TEST(ModelJson, ExactDocument) {
  Model m;
  m.seen = {"i:a:INBOX:1"};
  m.junk_senders = {"x@y.example"};
  m.tokens["hello"] = {2, 1};
  m.tokens["\u00e9t\u00e9"] = {0, 3};
  m.tokens["Zebra"] = {1, 0};
  m.trained = {1, 2};
  const auto body = model_to_json(m);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body,
            "{\"junk_senders\":[\"x@y.example\"],\"min\":50,\"seen\":[\"i:a:INBOX:1\"],"
            "\"tokens\":{\"Zebra\":[1,0],\"hello\":[2,1],\"\u00e9t\u00e9\":[0,3]},\"trained\":{\"good\":2,\"spam\":1}}");
  EXPECT_EQ(model_from_json(*body), m);
  // An empty model still writes each member, with the default minimum of 50.
  EXPECT_EQ(*model_to_json(Model{}),
            "{\"junk_senders\":[],\"min\":50,\"seen\":[],\"tokens\":{},\"trained\":{\"good\":0,\"spam\":0}}");
}

TEST(ModelJson, RoundTripOfATrainedModel) {
  Model m;
  // A value other than the default, so a minimum lost on the way would be noticed.
  m.min = 7;
  learn(m, "Ünïcödé words, numbers 12345 and MIXED case", "subject line", true);
  learn_many(m, std::vector<TrainItem>{{"j:acct:Junk:9", "more text", true}});
  m.junk_senders.push_back("a@b.example");
  const auto body = model_to_json(m);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(model_from_json(*body), m);
}

// A body that is no JSON object gives a default model. Inside an object the damage stays local: a
// member or element of the wrong type falls back or is skipped, and the rest is kept.
TEST(ModelJson, DefensiveReading) {
  struct Case {
    const char* name;
    const char* body;
    Model want;
  };
  Model min3;
  min3.min = 3;
  Model kept;
  kept.seen = {"a"};
  kept.trained = {4, 5};
  // A bad count reads as 0 and its neighbour survives: [-1,7] gives 0 and 7. A value that is no
  // array at all still leaves the token in place, with both counts 0.
  Model partial;
  partial.tokens["t"] = {0, 7};
  partial.tokens["u"] = {0, 0};
  partial.tokens["v"] = {2, 0};
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1. 18446744073709551616 is 2^64, too large for a
  // 64-bit integer, and reads as 0.
  Model low;
  low.min = 1;
  low.tokens["w"] = {1, 0};
  Model strings;
  strings.seen = {"x", "y"};
  strings.junk_senders = {"s@x.example"};
  const Case cases[] = {
      {"empty", "", Model{}},
      {"not json", "{nope", Model{}},
      {"an array", "[1,2]", Model{}},
      {"min 3", R"({"min":3})", min3},
      {"min negative", R"({"min":-3})", Model{}},
      {"min fraction", R"({"min":2.5})", Model{}},
      {"min string", R"({"min":"3"})", Model{}},
      {"tokens as an array keeps the rest", R"({"tokens":["a"],"seen":["a"],"trained":{"spam":4,"good":5}})", kept},
      {"bad token values", R"({"tokens":{"t":[-1,7],"u":"x","v":[2]}})", partial},
      {"low 32 bits", R"({"min":4294967297,"tokens":{"w":[4294967297,18446744073709551616]}})", low},
      {"wrong elements skipped", R"({"seen":["x",1,null,"y"],"junk_senders":[{"a":1},"s@x.example"]})", strings},
      {"trained wrong type", R"({"trained":[1,2]})", Model{}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_from_json(c.body), c.want) << c.name;
}

TEST(ModelJson, TextsThatAreNotUtf8StillSave) {
  Model m;
  // The byte FF cannot occur in UTF-8. Saving replaces it with U+FFFD (EF BF BD) instead of
  // failing, so this text does not come back as it was.
  m.junk_senders = {"bad\xff@x.example"};
  const auto body = model_to_json(m);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(model_from_json(*body).junk_senders, std::vector<std::string>{"bad\xef\xbf\xbd@x.example"});
}

}  // namespace
}  // namespace sorvaline::spam

namespace sorvaline::spam {
namespace {

// The later member replaces the earlier one and is not merged with it, even when it is of the
// wrong type: min 3 and then "x" gives the default 50, not 3. In [[5],7,9] the nested array takes
// the first place and reads as 0, 7 is the good count and the third value is ignored. A document
// that breaks off or has text behind it is dropped whole, so its min of 3 is lost too.
TEST(ModelJson, LaterDuplicateMembersReplaceEarlierOnes) {
  struct Case {
    const char* name;
    const char* body;
    std::string want;  // the document the reading encodes to
  } cases[] = {
      {"min twice", R"({"min":3,"min":4})", R"({"junk_senders":[],"min":4,"seen":[],"tokens":{},"trained":{"good":0,"spam":0}})"},
      {"min then a string", R"({"min":3,"min":"x"})", R"({"junk_senders":[],"min":50,"seen":[],"tokens":{},"trained":{"good":0,"spam":0}})"},
      {"tokens replaced", R"({"tokens":{"a":[1,1]},"tokens":{"b":[2,2]}})",
       R"({"junk_senders":[],"min":50,"seen":[],"tokens":{"b":[2,2]},"trained":{"good":0,"spam":0}})"},
      {"tokens then not an object", R"({"tokens":{"a":[1,1]},"tokens":[]})",
       R"({"junk_senders":[],"min":50,"seen":[],"tokens":{},"trained":{"good":0,"spam":0}})"},
      {"token twice", R"({"tokens":{"a":[1,1],"a":{"x":1}}})",
       R"({"junk_senders":[],"min":50,"seen":[],"tokens":{"a":[0,0]},"trained":{"good":0,"spam":0}})"},
      {"nested values skipped", R"({"tokens":{"a":[[5],7,9]},"seen":["x",["y"],{"z":"w"},"v"],"other":{"min":9}})",
       R"({"junk_senders":[],"min":50,"seen":["x","v"],"tokens":{"a":[0,7]},"trained":{"good":0,"spam":0}})"},
      {"trained replaced", R"({"trained":{"spam":4,"good":2},"trained":{"good":1}})",
       R"({"junk_senders":[],"min":50,"seen":[],"tokens":{},"trained":{"good":1,"spam":0}})"},
      {"trailing garbage", R"({"min":3} x)", R"({"junk_senders":[],"min":50,"seen":[],"tokens":{},"trained":{"good":0,"spam":0}})"},
      {"truncated", R"({"min":3,"tokens":{"a":[1,)", R"({"junk_senders":[],"min":50,"seen":[],"tokens":{},"trained":{"good":0,"spam":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*model_to_json(model_from_json(c.body)), c.want) << c.name;
}

TEST(ModelJson, EscapedTextsRoundTrip) {
  Model m;
  m.seen = {"quote\" back\\slash", "tab\tnew\nline\x01", "\u00fc/\u4e2d"};
  const auto body = model_to_json(m);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find(R"("quote\" back\\slash")"), std::string::npos);
  EXPECT_NE(body->find(R"("tab\tnew\nline\u0001")"), std::string::npos);
  EXPECT_EQ(model_from_json(*body), m);
  // Parsing and dumping with the JSON library must give back the same bytes, which ties the key
  // order and the escapes to the library's own.
  EXPECT_EQ(nlohmann::json::parse(*body).dump(), *body);
}

}  // namespace
}  // namespace sorvaline::spam

#include "corpus.h"

namespace sorvaline::spam {
namespace {

// classify as the rules say it: every token of the first text, then of the
// second, the first 20 usable ones counted.
std::optional<Verdict> plain_classify(const Model& m, std::string_view first, std::string_view second) {
  if (m.trained.spam < m.min || m.trained.good < m.min) return std::nullopt;
  double ps = 1.0, pg = 1.0;
  std::size_t used = 0;
  for (std::string_view t : {first, second})
    for (const auto& token : tokenize(t)) {
      const auto it = m.tokens.find(token);
      // Once 20 tokens are used the rest are passed over without leaving the loop. Tokens seen
      // fewer than twice do not use up a place.
      if (used == kClassifyTokens || it == m.tokens.end() || it->second.spam + it->second.good < 2) continue;
      // The clamp keeps both products above zero. Without it, one pure spam token and one pure
      // good token would make the score 0/0.
      const double p = std::clamp(double(it->second.spam) / double(it->second.spam + it->second.good), 0.01, 0.99);
      ps *= p;
      pg *= 1.0 - p;
      ++used;
    }
  // With no usable token the score is neutral.
  return Verdict{used == 0 ? 0.5 : ps / (ps + pg), "bayes"};
}

// classify reads a text only as far as its usable tokens reach; the score
// must be the one of reading every token, wherever the usable tokens sit:
// deep in a long text, across the places its reading pauses, in words cut
// at 25 bytes, past the 500-token cap, or only in the second text.
TEST(Model, ClassifyReadingAsFarAsNeededScoresAsReadingAll) {
  Model m = trained_model(50);
  // cheap, win, meeting and garden reach two sightings and become usable; pills and prize stay at
  // one. The 30 z's are cut into 25 and 5, and each part is seen once per class, so cut words are
  // usable too, with a share of 0.5.
  learn_many(m, std::vector<TrainItem>{{"j:1", "cheap pills now win prize", true},
                                       {"i:1", "meeting notes agenda garden", false},
                                       {"j:2", "cheap cheap win " + std::string(30, 'z'), true},
                                       {"i:2", "meeting garden caf\u00e9 " + std::string(30, 'z'), false}});
  // Forty unknown words, which put the usable ones deep into the text without taking any of the 20
  // places.
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "w" + std::to_string(i) + " ";
  std::string beyond_cap;
  // 520 words go past the cap of 500, so the cheap behind them never counts. The cap holds for
  // each text by itself, so the subject is still read.
  for (int i = 0; i < 520; ++i) beyond_cap += "u" + std::to_string(i) + " ";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"cheap pills", "meeting"},
      {filler + "cheap " + filler + "meeting", "win"},
      {filler + filler + std::string(60, 'z') + " cheap", "garden"},
      {beyond_cap + "cheap cheap cheap", "meeting meeting"},
      {filler, "cheap pills win prize meeting"},
      {"caf\u00e9 " + filler + "caf\u00e9", ""},
  };
  std::string many;
  // Each round adds one usable token, 30 in all. The limit of 20 falls inside the text, and garden
  // in the subject must have no effect.
  for (int i = 0; i < 30; ++i) many += (i % 3 ? "cheap " : "w1 meeting ");
  cases.push_back({many, "garden"});
  // If the corpus cannot be read, this adds nothing and only the cases above are checked.
  for (const auto& msg : corpus::read("tests/testdata/corpus.jsonl")) cases.push_back({msg.text, msg.subject});
  for (const auto& [text, subject] : cases) {
    const auto got = classify(m, text, subject);
    const auto want = plain_classify(m, text, subject);
    ASSERT_TRUE(got && want);
    // The comparison is exact, with no tolerance, so classify must multiply the same shares in the
    // same order as the plain version.
    ASSERT_EQ(got->score, want->score) << text.substr(0, 60) << " / " << subject;
  }
}

}  // namespace
}  // namespace sorvaline::spam
