// Trains on half of the generated corpus and judges the other half. The
// figures are printed; only a loose floor is asserted, since the point is to
// notice a filter that stopped learning, not to grade the corpus.
#include <cstdio>

#include <gtest/gtest.h>

#include "corpus.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/spam/sender.h"

namespace sorvaline::spam {
namespace {

TEST(Accuracy, HalfTrainedHalfJudged) {
  const auto all = corpus::read("tests/testdata/corpus.jsonl");
  std::vector<const corpus::Message*> spam, good;
  for (const auto& m : all) (m.spam ? spam : good).push_back(&m);
  ASSERT_GE(spam.size(), 100u);
  ASSERT_GE(good.size(), 100u);

  Model model;
  std::vector<TrainItem> items;
  for (const auto* list : {&spam, &good})
    for (std::size_t i = 0; i < list->size(); i += 2) {
      const auto* m = (*list)[i];
      items.push_back({training_key(m->spam, "corpus", m->spam ? "Junk" : "INBOX", static_cast<std::uint32_t>(i)),
                       m->subject + "\n" + m->text, m->spam});
    }
  ASSERT_EQ(learn_many(model, items), items.size());

  const double threshold = 0.9;
  std::size_t caught = 0, kept = 0, flagged = 0;
  for (std::size_t i = 1; i < spam.size(); i += 2) {
    const auto v = classify(model, spam[i]->text, spam[i]->subject);
    ASSERT_TRUE(v);
    if (v->score >= threshold) ++caught;
    // What the sync would also see: a finding of 0.8 or more marks it malicious.
    const auto f = scan(spam[i]->subject, spam[i]->from, spam[i]->headers, spam[i]->text, spam[i]->html,
                        spam[i]->attachments, spam[i]->facts);
    if (!f.empty() && f.front().weight >= 0.8) ++flagged;
  }
  for (std::size_t i = 1; i < good.size(); i += 2) {
    const auto v = classify(model, good[i]->text, good[i]->subject);
    ASSERT_TRUE(v);
    if (v->score < threshold) ++kept;
  }
  const double spam_n = static_cast<double>(spam.size() / 2), good_n = static_cast<double>(good.size() / 2);
  std::printf("spam caught by the model: %zu of %.0f (%.1f%%); good mail kept: %zu of %.0f (%.1f%%); "
              "held spam with a finding of 0.8 or more: %zu\n",
              caught, spam_n, 100.0 * caught / spam_n, kept, good_n, 100.0 * kept / good_n, flagged);
  EXPECT_GE(caught, spam_n * 0.6);
  EXPECT_GE(kept, good_n * 0.9);
}

}  // namespace
}  // namespace sorvaline::spam
