// Any text, as mail brings it. The tokens must be those of the rules read a
// character at a time (the tokenizer goes by runs and writes ahead into its
// buffer); a training text's tokens, made from its two parts, those of the
// parts joined by a line feed; and the run's table must count them as an
// ordinary map does.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../src/text.h"
#include "sorvaline/spam/model.h"

using namespace sorvaline::spam;

namespace {

std::vector<std::string> plain_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < s.size() && out.size() < kMaxTokens;) {
    const auto c = text::decode_at(s, i);
    if (text::is_alphanumeric(c.cp)) {
      for (std::size_t k = 0; k < c.len; ++k) word += text::ascii_lower(s[i + k]);
      if (word.size() == kTokenBytes) out.push_back(std::move(word)), word.clear();
    } else {
      if (word.size() >= 2) out.push_back(word);
      word.clear();
    }
    i += c.len;
  }
  if (out.size() < kMaxTokens && word.size() >= 2) out.push_back(word);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto want = plain_tokens(all);
  if (tokenize(all) != want) __builtin_trap();

  // The first byte says where the subject ends.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view subject = all.substr(0, cut), body = all.substr(cut);
  const Tokens training = tokenize_training(subject, body);
  if (training.list() != plain_tokens(std::string(subject) + "\n" + std::string(body))) __builtin_trap();

  TrainSums sums;
  count_tokens(sums, training, true);
  count_tokens(sums, tokenize_flat(all), false);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counted, expected;
  for (const auto& t : training.list()) ++expected[t].first;
  for (const auto& t : want) ++expected[t].second;
  sums.tokens.for_each([&](std::string_view t, const TokenSums::Sum& s) { counted[std::string(t)] = {s.spam, s.good}; });
  if (counted != expected || sums.tokens.size() != expected.size()) __builtin_trap();
  return 0;
}
