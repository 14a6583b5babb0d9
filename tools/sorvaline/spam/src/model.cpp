// Tokens, naive Bayes scoring and in-memory training of the model.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "sorvaline/spam/model.h"
#include "text.h"

namespace sorvaline::spam {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

void bump(std::uint32_t& n, std::uint32_t by) { n = n > kMax - by ? kMax : n + by; }

void count(Model& m, std::string_view text, bool spam, std::uint32_t by) {
  for (auto& t : tokenize(text)) {
    Counts& c = m.tokens[std::move(t)];
    bump(spam ? c.spam : c.good, by);
  }
}

void count_message(Model& m, bool spam) { bump(spam ? m.trained.spam : m.trained.good, 1); }

void escape_part(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '%')
      out += "%25";
    else if (c == ':')
      out += "%3A";
    else
      out += c;
  }
}

}  // namespace

namespace {

// Appends the tokens of `text` from byte `from` on to `out` until it holds
// `cap`: the first tokens of a text do not depend on where the cap falls.
// Returns where it stopped, the end when the text ran out. No word is under
// way when the cap stops it, so a call from there goes on as this one would.
std::size_t tokenize_into(std::vector<std::string>& out, std::string_view text, std::size_t from = 0,
                          std::size_t cap = kMaxTokens) {
  std::string word;
  auto end_word = [&] {
    if (word.size() >= 2) out.push_back(std::move(word));
    word.clear();
  };
  std::size_t i = from;
  while (i < text.size() && out.size() < cap) {
    const char b = text[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      // ASCII, most of a text, goes by runs, without the decoder and the
      // Unicode tables. A word that a multibyte letter took past the cut is
      // no longer cut, as a letter at a time would never meet the cut again.
      if (!base::ascii_alnum(b)) {
        end_word();
        ++i;
        continue;
      }
      if (word.empty()) {
        // A word that ASCII ends (or the text, or the cut) is made in its
        // place in the list, not gathered first and moved there.
        std::size_t j = i;
        while (j < text.size() && j - i < kTokenBytes && base::ascii_alnum(text[j])) ++j;
        if (j == text.size() || static_cast<unsigned char>(text[j]) < 0x80) {
          if (j - i >= 2)
            for (char& ch : out.emplace_back(text.substr(i, j - i))) ch = base::ascii_lower(ch);
          i = j;
          continue;
        }
      }
      const std::size_t room = word.size() < kTokenBytes ? kTokenBytes - word.size() : text.size();
      std::size_t j = i;
      while (j < text.size() && j - i < room && base::ascii_alnum(text[j])) ++j;
      const std::size_t at = word.size();
      word.append(text, i, j - i);
      for (std::size_t k = at; k < word.size(); ++k) word[k] = base::ascii_lower(word[k]);
      i = j;
    } else {
      const auto c = text::decode_at(text, i);
      if (!text::is_alphanumeric(c.cp)) {
        end_word();
        i += c.len;
        continue;
      }
      word.append(text.substr(i, c.len));
      i += c.len;
    }
    if (word.size() == kTokenBytes) out.push_back(std::move(word)), word.clear();
  }
  if (out.size() < cap && word.size() >= 2) out.push_back(std::move(word));
  return i;
}

// A token and what ends it take three bytes at least.
std::size_t token_room(std::size_t bytes) { return std::min(kMaxTokens, bytes / 3 + 1); }

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(token_room(text.size()));
  tokenize_into(out, text);
  return out;
}

std::vector<std::string> tokenize_training(std::string_view subject, std::string_view text) {
  // The line feed ends the subject's last word as its end does, so the
  // tokens are the subject's followed by the text's, up to the cap, made
  // straight into one list.
  std::vector<std::string> out;
  out.reserve(token_room(subject.size() + text.size() + 1));
  tokenize_into(out, subject);
  tokenize_into(out, text);
  return out;
}

std::optional<Verdict> classify(const Model& model, std::string_view first, std::string_view second) {
  if (model.trained.spam < model.min || model.trained.good < model.min) return std::nullopt;
  double ps = 1.0, pg = 1.0;
  std::size_t used = 0;
  auto use = [&](const std::string& token) {
    const auto it = model.tokens.find(token);
    if (it == model.tokens.end()) return;
    const std::uint64_t total = std::uint64_t{it->second.spam} + it->second.good;
    if (total < 2) return;
    const double p = std::clamp(static_cast<double>(it->second.spam) / static_cast<double>(total), 0.01, 0.99);
    ps *= p;
    pg *= 1.0 - p;
    ++used;
  };
  // Each text is tokenized a few tokens at a time, only as far as the 20
  // usable tokens reach: the rest of a long text would be cut into words
  // for nothing.
  constexpr std::size_t kStep = 32;
  std::vector<std::string> tokens;
  tokens.reserve(kStep);
  for (std::string_view t : {first, second}) {
    for (std::size_t pos = 0, taken = 0; used < kClassifyTokens && pos < t.size() && taken < kMaxTokens;) {
      tokens.clear();
      pos = tokenize_into(tokens, t, pos, std::min(kStep, kMaxTokens - taken));
      taken += tokens.size();
      for (std::size_t k = 0; k < tokens.size() && used < kClassifyTokens; ++k) use(tokens[k]);
    }
  }
  return Verdict{used == 0 ? 0.5 : ps / (ps + pg), "bayes"};
}

void learn(Model& model, std::string_view text, std::string_view subject, bool spam) {
  count(model, text, spam, 1);
  count(model, subject, spam, 2);
  count_message(model, spam);
}

void learn_text(Model& model, std::string_view text, bool spam) {
  count(model, text, spam, 1);
  count_message(model, spam);
}

void count_tokens(TrainSums& sums, std::vector<std::string>&& tokens, bool spam) {
  for (auto& t : tokens) {
    TrainSums::Sum& c = sums.tokens[std::move(t)];
    ++(spam ? c.spam : c.good);
  }
}

std::size_t learn_summed(Model& model, const TrainSums& sums) {
  auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kMax)); };
  for (const auto& [key, spam] : sums.keys) {
    count_message(model, spam);
    model.seen.push_back(key);
  }
  // Merged once per distinct token: the ordered table would be searched
  // for every token of every message. Saturating sums do not depend on the
  // order they are taken in.
  for (const auto& [token, sum] : sums.tokens) {
    Counts& c = model.tokens[token];
    if (sum.spam) bump(c.spam, clamp32(sum.spam));
    if (sum.good) bump(c.good, clamp32(sum.good));
  }
  if (model.seen.size() > kMaxSeen) model.seen.erase(model.seen.begin(), model.seen.end() - kMaxSeen);
  return sums.keys.size();
}

std::size_t learn_many(Model& model, std::span<const TrainItem> items) {
  std::unordered_set<std::string_view> seen(model.seen.begin(), model.seen.end());
  TrainSums sums;
  for (const auto& item : items) {
    if (!seen.insert(item.key).second) continue;
    count_tokens(sums, tokenize(item.text), item.spam);
    sums.keys.emplace_back(item.key, item.spam);
  }
  return learn_summed(model, sums);
}

std::string training_key(bool spam, std::string_view account, std::string_view folder, std::uint32_t uid) {
  std::string key = spam ? "j:" : "i:";
  escape_part(key, account);
  key += ':';
  escape_part(key, folder);
  key += ':';
  key += std::to_string(uid);
  return key;
}

}  // namespace sorvaline::spam
