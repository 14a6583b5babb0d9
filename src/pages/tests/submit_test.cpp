// Form submissions: the target a page may choose, the stored record, and
// that a submission never replaces a record that is not a submission.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/util.h"
#include "fixture.h"
#include "pages/submit.h"

namespace {

using tovucoords::Czyx;

TEST(ChooseTarget, OnlyTheFormPlane) {
  const std::optional<Czyx> form = Czyx{40, 1, 1, 1};
  struct Case {
    std::optional<Czyx> form_target;
    std::optional<std::string> named;
    std::string want;  // a coordinate, or the status of the refusal
  };
  const Case cases[] = {
      {form, std::nullopt, "40.1.1.1"},
      {form, "40.9.9.9", "40.9.9.9"},
      {form, "+40.2.2.2", "40.2.2.2"},
      {form, "not a coord", "40.1.1.1"},
      {form, "40.1.1.256", "40.1.1.1"},
      {form, "70.1.1.1", "403"},
      {form, "7.1.1.3", "403"},
      {std::nullopt, std::nullopt, "400"},
      {std::nullopt, "bad", "400"},
      {std::nullopt, "40.1.1.1", "403"},
  };
  for (const Case& c : cases) {
    auto got = pages::choose_target(c.form_target, c.named);
    // Both outcomes become one string, so a single column can hold a coordinate or a status.
    std::string shown = std::holds_alternative<Czyx>(got)
                            ? core::coord_str(std::get<Czyx>(got))
                            : std::to_string(std::get<pages::TargetRefusal>(got).status);
    EXPECT_EQ(shown, c.want) << c.named.value_or("(none)");
  }
}

TEST(SubmitForm, StoresSortedFieldsAndReplacesOnlySubmissions) {
  ptest::Fixture f({.form_target = Czyx{40, 1, 1, 1}});
  // The record goes to the coordinate passed in, not to the configured form target.
  auto one = pages::submit_form(*f.app, Czyx{40, 9, 9, 9}, {{"b", "2"}, {"a", " 1 "}, {"__x", "kept"}});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->coord, "40.9.9.9");
  auto j = nlohmann::json::parse(f.body(Czyx{40, 9, 9, 9}).value_or("null"));
  // Blanks and names with leading underscores are stored unchanged.
  EXPECT_EQ(j["fields"], (nlohmann::json{{"__x", "kept"}, {"a", " 1 "}, {"b", "2"}}));
  EXPECT_EQ(j["target"], "40.9.9.9");
  EXPECT_EQ(j["type"], "tovu-form");
  EXPECT_NE(f.body(Czyx{40, 9, 9, 9})->find("\n  \"fields\""), std::string::npos);  // pretty

  // A second submission to the same seat replaces the first whole: the old fields are not merged
  // in, and the sequence number grows.
  auto two = pages::submit_form(*f.app, Czyx{40, 9, 9, 9}, {{"c", "3"}});
  ASSERT_TRUE(two.ok());
  EXPECT_GT(two->seq, one->seq);
  EXPECT_EQ(nlohmann::json::parse(*f.body(Czyx{40, 9, 9, 9}))["fields"], (nlohmann::json{{"c", "3"}}));

  // A record of another type holds the seat, so the submission must be denied and its bytes left
  // alone.
  f.put(Czyx{40, 5, 5, 5}, "tovu-message", "{\"text\":\"keep me\"}");
  auto over = pages::submit_form(*f.app, Czyx{40, 5, 5, 5}, {{"a", "1"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.kind(), core::ErrorKind::denied);
  EXPECT_EQ(f.body(Czyx{40, 5, 5, 5}), "{\"text\":\"keep me\"}");
}

}  // namespace
