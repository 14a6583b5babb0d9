// The Bayes model: per-token spam and good counts learnt from the user's
// marks. This header holds the pure part: tokens, scoring, training in
// memory and the exact JSON document kept in the store (see store.h for the
// thin layer that loads and saves it). A Model is a plain value; functions
// that change one need the caller's exclusive use of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "sorvaline/spam/token_sums.h"
#include "sorvaline/spam/verdict.h"

namespace sorvaline::spam {

struct Counts {
  std::uint32_t spam = 0;
  std::uint32_t good = 0;

  bool operator==(const Counts&) const = default;
};

inline constexpr std::size_t kMaxSeen = 2000;
inline constexpr std::size_t kMaxJunkSenders = 400;
inline constexpr std::size_t kMaxTokens = 500;
inline constexpr std::size_t kTokenBytes = 25;
inline constexpr std::size_t kClassifyTokens = 20;
inline constexpr std::uint32_t kDefaultMin = 50;

struct Model {
  std::vector<std::string> seen;          // keys trained by train_many, oldest first
  std::vector<std::string> junk_senders;  // banned sender addresses, oldest first
  std::map<std::string, Counts, std::less<>> tokens;  // ordered by the tokens' bytes; found by view
  Counts trained;                         // messages trained per class
  std::uint32_t min = kDefaultMin;        // messages per class before classify answers

  bool operator==(const Model&) const = default;
};

// One message to learn from: a key that identifies it for good, its text and
// its class.
struct TrainItem {
  std::string key;
  std::string text;
  bool spam = false;
};

// Words of letters and digits (ASCII capitals lowered), 2 to 25 bytes in the
// usual case, at most 500, in order with repeats.
std::vector<std::string> tokenize(std::string_view text);

// A text's tokens back to back in one buffer, in order with repeats: token k
// ends at ends[k] and starts where token k-1 ends. Two allocations for a
// message instead of one string per token.
struct Tokens {
  std::string bytes;
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::size_t from = k == 0 ? 0 : ends[k - 1];
    return std::string_view(bytes.data() + from, ends[k] - from);
  }
  std::vector<std::string> list() const;
  void clear() {
    bytes.clear();
    ends.clear();
  }
};
// tokenize's tokens, in one buffer.
Tokens tokenize_flat(std::string_view text);
// tokenize of the subject, a line feed and the text (a training item's
// text), without joining them first.
Tokens tokenize_training(std::string_view subject, std::string_view text);

// (score, "bayes") from the first 20 usable tokens of `first` then `second`;
// nothing while either class has fewer than `min` trained messages.
std::optional<Verdict> classify(const Model& model, std::string_view first, std::string_view second);

// In-memory training. learn: text tokens count 1, subject tokens 2, and the
// class's message count goes up by one. learn_text: text tokens only.
// learn_many: items whose key is already in `seen` (or earlier in the list)
// are skipped; returns how many were trained. Counts stop at 2^32-1.
void learn(Model& model, std::string_view text, std::string_view subject, bool spam);
void learn_text(Model& model, std::string_view text, bool spam);
std::size_t learn_many(Model& model, std::span<const TrainItem> items);

// Training gathered message by message and merged into a model at once:
// the keys in the order they were taken, and every token's counts summed
// over them (saturating only when merged). learn_summed over a TrainSums
// built from items with distinct, unseen keys gives the model learn_many
// gives for those items.
struct TrainSums {
  std::vector<std::pair<std::string, bool>> keys;  // (key, spam)
  TokenSums tokens;
};
// Counts one message's tokens into the sums.
void count_tokens(TrainSums& sums, const Tokens& tokens, bool spam);
// Merges the sums into the model: each key is appended to `seen` and its
// class's message count goes up; returns how many keys there were.
std::size_t learn_summed(Model& model, const TrainSums& sums);

// The key of a message for train_many. It names the account and the folder
// as well as the uid, so equal uids in other folders or accounts stay apart:
// "j:" (junk) or "i:" (good), then account, folder and uid joined by ':',
// with '%' and ':' inside account and folder written as %25 and %3A.
std::string training_key(bool spam, std::string_view account, std::string_view folder, std::uint32_t uid);

// The model from the stored document; anything unreadable gives defaults.
Model model_from_json(std::string_view body);
// The stored document: compact JSON, keys "junk_senders", "min", "seen",
// "tokens", "trained" ({"good","spam"}). Fails only with "encode model: ...".
core::Result<std::string> model_to_json(const Model& model);

}  // namespace sorvaline::spam
