#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sorvaline/spam/token_sums.h"

namespace sorvaline::spam {
namespace {

using Want = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

Want contents(const TokenSums& sums) {
  Want got;
  sums.for_each([&](std::string_view token, const TokenSums::Sum& s) {
    EXPECT_TRUE(got.emplace(std::string(token), std::pair{s.spam, s.good}).second) << "twice: " << token;
  });
  return got;
}

// The table must keep every token apart from every other, whatever bytes
// they share, and lose none as it grows: its contents are checked against
// an ordinary map filled with the same counts.
TEST(TokenSums, CountsEveryTokenApart) {
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("w" + std::to_string(i));
  std::vector<std::string> lengths;  // one byte more each: every tail size, several words
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(std::string(n, 'a'));
  struct Case {
    std::string name;
    std::vector<std::string> tokens;
  } cases[] = {
      {"none", {}},
      {"repeats", {"offer", "ends", "offer", "soon", "offer", "ends"}},
      {"prefixes and lengths", lengths},
      {"same eight bytes, other tails", {"abcdefgh", "abcdefghi", "abcdefghij", "abcdefgh1", "1abcdefgh"}},
      {"zero bytes are bytes", {std::string("ab\0", 3), std::string("ab"), std::string("ab\0\0", 4), std::string(1, '\0')}},
      {"letters beyond ASCII", {"gr\u00fc\u00dfe", "k\u00f6ln", "gr\u00fc\u00dfe", "k\u00f6ln2"}},
      {"past several doublings", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenSums sums;
    Want want;
    for (int round = 0; round < 3; ++round)
      for (std::size_t k = 0; k < c.tokens.size(); ++k) {
        const bool spam = (k + round) % 3 == 0;
        auto& s = sums[c.tokens[k]];
        ++(spam ? s.spam : s.good);
        auto& w = want[c.tokens[k]];
        ++(spam ? w.first : w.second);
      }
    EXPECT_EQ(sums.size(), want.size());
    EXPECT_EQ(contents(sums), want);
  }
}

}  // namespace
}  // namespace sorvaline::spam
