// The model's record through a real sealed store in a temporary directory.
#include <filesystem>

#include <gtest/gtest.h>

#include "sorvaline/spam/sender.h"
#include "sorvaline/spam/store.h"
#include "testsupport/temp_dir.h"

namespace sorvaline::spam {
namespace {

// Exercises the spam model's load, save and training functions against a store image on disk
// instead of a mock. Each test gets a newly opened store, changes the model through those
// functions or plants a raw record, then checks what load or the record itself gives back. An
// unchanged log length serves as proof that a call wrote nothing. A test that reopens the store
// flushes it first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { at_.reset(); }
  void reopen() {
    // The old store is closed before the same image is opened again; otherwise both would be open
    // at once until emplace replaced the first.
    at_.reset();
    auto s = tovustore::durable::DurableStore::open(dir_ + "/store.img");
    ASSERT_TRUE(s.ok()) << s.error().display();
    // The key is the same on every open, so records sealed before a reopen can still be opened
    // after it.
    atrest::Key key{};
    key.fill(7);
    at_.emplace(std::move(s).value(), key);
  }
  atrest::AtRest& store() { return *at_; }
  std::string body() {
    const auto r = at_->get_record(kModelAt);
    return r ? atrest::to_string(r->second) : std::string("<none>");
  }
  // Writes the body directly, bypassing save, so a test can plant text that save would never
  // produce.
  void put_body(std::string_view b) { ASSERT_TRUE(at_->put_record(kModelAt, model_header(b.size()), atrest::view(b)).ok()); }

  // Declaration order matters: dir_ is initialised from tmp_.path, so tmp_ must come first.
  testsupport::TempDir tmp_{"spam-store"};
  std::string dir_ = tmp_.path;
  std::optional<atrest::AtRest> at_;
};

TEST_F(StoreTest, EmptyStoreGivesTheEmptyModel) {
  const Model m = load(store());
  EXPECT_EQ(m, Model{});
  EXPECT_EQ(m.min, 50u);
  EXPECT_EQ(classify(m, "some text", "subject"), std::nullopt);
}

TEST_F(StoreTest, SaveWritesTheRecordWithItsHeaderAndExactKeys) {
  Model m;
  m.tokens["cheap"] = {3, 0};
  m.trained = {1, 0};
  ASSERT_TRUE(save(store(), m).ok());
  const auto rec = store().read_record(kModelAt);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, atrest::BodyState::opened);
  // Comparing the whole text pins the stored format: keys in alphabetical order, and each token's
  // counts as an array with spam first, so {3, 0} becomes [3,0].
  const std::string want =
      R"({"junk_senders":[],"min":50,"seen":[],"tokens":{"cheap":[3,0]},"trained":{"good":0,"spam":1}})";
  EXPECT_EQ(atrest::to_string(rec->body), want);
  EXPECT_EQ(rec->header.title, "spam model");
  EXPECT_EQ(rec->header.doc_type, "mail-spam");
  EXPECT_EQ(rec->header.size_bytes, want.size());
  EXPECT_EQ(rec->header.written_at, std::nullopt);
  EXPECT_EQ(rec->header.flags & tovucoords::kStoredFlagMask, 0);
}

TEST_F(StoreTest, ModelSurvivesReopening) {
  Model m;
  // Differs from the default of 50, so a min lost on the way to disk would show.
  m.min = 3;
  learn(m, "hello world", "greeting", false);
  ASSERT_TRUE(ban_sender(m, "Junk <junk@spam.example>"));
  ASSERT_TRUE(save(store(), m).ok());
  ASSERT_TRUE(store().flush().ok());
  reopen();
  const Model back = load(store());
  EXPECT_EQ(back, m);
  EXPECT_TRUE(sender_banned(back, "junk@spam.example"));
}

TEST_F(StoreTest, TrainAndTrainTextUpdateTheStoredModel) {
  const auto a = train(store(), "cheap pills", "cheap", true);
  ASSERT_TRUE(a.ok()) << a.error();
  // "pills", once in the first text, counts 1 (see the check further down), so of the 3 for
  // "cheap" the second argument gives 2.
  EXPECT_EQ(a->tokens.at("cheap"), (Counts{3, 0}));
  EXPECT_EQ(load(store()), *a);
  ASSERT_TRUE(train_text(store(), "team lunch pills", false).ok());
  const Model b = load(store());
  EXPECT_EQ(b.trained, (Counts{1, 1}));
  EXPECT_EQ(b.tokens.at("pills"), (Counts{1, 1}));
  // Neither call takes a training key, so nothing is recorded as seen.
  EXPECT_TRUE(b.seen.empty());
}

TEST_F(StoreTest, TrainManyWritesOnlyWhenSomethingWasTrained) {
  const std::vector<TrainItem> items = {{training_key(true, "acct", "Junk", 4), "win a prize", true},
                                        {training_key(false, "acct", "INBOX", 4), "see you at lunch", false}};
  const auto n = train_many(store(), items);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  const std::string before = body();
  // Taken after the first run: an equal body alone would not reveal a rewrite of the same content,
  // but a longer log would.
  const auto wal = store().wal_len();
  const auto again = train_many(store(), items);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(store().wal_len(), wal);
  EXPECT_EQ(body(), before);
  // Keys stay in training order, not sorted: "j:" for the spam item comes before "i:" for the good
  // one.
  EXPECT_EQ(load(store()).seen, (std::vector<std::string>{"j:acct:Junk:4", "i:acct:INBOX:4"}));
}

// The sync gathers its own messages' training as sums while it files, then
// adds the stored mail: the stored model must be what training every item
// at once gives, and a second run with nothing new writes nothing.
TEST_F(StoreTest, TrainSummedIsTrainManyOfTheSameItems) {
  const std::vector<TrainItem> run = {{"j:acct:INBOX:1", "win a prize now", true},
                                      {"i:acct:INBOX:2", "lunch at noon, prize draw", false}};
  const std::vector<TrainItem> stored = {{"i:acct:INBOX:9", "minutes of the meeting", false},
                                         {"j:acct:INBOX:1", "win a prize now", true}};  // the run's own: once
  TrainSums sums;
  // Token counts and keys are gathered separately, and both are needed: the keys let train_summed
  // recognise the stored copy of a message already counted here.
  for (const auto& item : run) {
    count_tokens(sums, tokenize_flat(item.text), item.spam);
    sums.keys.emplace_back(item.key, item.spam);
  }
  std::vector<TrainItem> all = run;
  all.insert(all.end(), stored.begin(), stored.end());
  Model expected;
  // Four items go in, but "j:acct:INBOX:1" occurs twice, so three are learnt.
  ASSERT_EQ(learn_many(expected, all), 3u);

  const auto n = train_summed(store(), sums, stored);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(load(store()), expected);

  const auto wal = store().wal_len();
  const auto again = train_summed(store(), TrainSums{}, stored);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(store().wal_len(), wal);
}

TEST_F(StoreTest, StoredTrainingMovesTheVerdict) {
  // As the sync uses it: load, take min from the settings, classify.
  auto verdict = [&](std::string_view text) {
    Model m = load(store());
    // Lowers the threshold on the loaded copy only; the stored model keeps its own min.
    m.min = 2;
    return classify(m, text, "");
  };
  EXPECT_EQ(verdict("claim your prize"), std::nullopt);
  ASSERT_TRUE(train(store(), "claim your prize today", "prize", true).ok());
  ASSERT_TRUE(train(store(), "you won a prize, claim it", "claim", true).ok());
  EXPECT_EQ(verdict("claim your prize"), std::nullopt);  // no good mail learnt yet
  ASSERT_TRUE(train_text(store(), "minutes of the team meeting", false).ok());
  // Training now stands at two spam and two good mails, matching the min of 2, and verdicts begin.
  ASSERT_TRUE(train_text(store(), "meeting notes and your minutes", false).ok());
  const auto junk = verdict("claim your prize");
  const auto fine = verdict("team meeting minutes");
  ASSERT_TRUE(junk && fine);
  EXPECT_EQ(junk->source, "bayes");
  EXPECT_GT(junk->score, 0.9);
  EXPECT_LT(fine->score, 0.1);
}

TEST_F(StoreTest, DamagedRecordsReadAsDefaults) {
  put_body("not json at all");
  EXPECT_EQ(load(store()), Model{});
  // Valid JSON with one field of the wrong shape: tokens is an array, not an object, so it alone
  // falls back to empty while min and seen are kept.
  put_body(R"({"min":3,"tokens":["x"],"seen":["k"]})");
  Model want;
  want.min = 3;
  want.seen = {"k"};
  EXPECT_EQ(load(store()), want);
  // Training over a damaged record starts from what could be read.
  ASSERT_TRUE(train_text(store(), "word", true).ok());
  EXPECT_EQ(load(store()).seen, std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace sorvaline::spam
