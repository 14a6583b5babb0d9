// Tokens, naive Bayes scoring and in-memory training of the model.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "sorvaline/spam/model.h"
#include "text.h"

namespace sorvaline::spam {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

void bump(std::uint32_t& n, std::uint32_t by) { n = n > kMax - by ? kMax : n + by; }

void count(Model& m, std::string_view text, bool spam, std::uint32_t by) {
  const Tokens tokens = tokenize_flat(text);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    Counts& c = m.tokens[std::string(tokens[k])];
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

// For each byte: what a word keeps of it when it is an ASCII letter or
// digit (letters lowered), else 0: every other byte ends an ASCII run.
constexpr std::array<char, 256> kWordByte = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 128; ++c)
    if (base::ascii_alnum(static_cast<char>(c))) t[c] = base::ascii_lower(static_cast<char>(c));
  return t;
}();

char word_byte(char c) { return kWordByte[static_cast<unsigned char>(c)]; }

// Appends the tokens of `text` from byte `from` on to `out` until it holds
// `cap`: the first tokens of a text do not depend on where the cap falls.
// Returns where it stopped, the end when the text ran out. No word is under
// way when the cap stops it, so a call from there goes on as this one would.
std::size_t tokenize_into(Tokens& out, std::string_view text, std::size_t from = 0, std::size_t cap = kMaxTokens) {
  // The buffer is written past its tokens, into room made ahead, and cut
  // to them at the end: `used` bytes are tokens or the word under way, which
  // begins at `start` and is kept as a token, or dropped again.
  std::string& bytes = out.bytes;
  std::size_t used = bytes.size();
  std::size_t start = used;
  auto room = [&](std::size_t n) {
    if (bytes.size() < used + n) bytes.resize(std::max({bytes.size() * 2, used + n, std::size_t{256}}));
    return bytes.data() + used;
  };
  auto keep = [&] {
    out.ends.push_back(used);
    start = used;
  };
  auto end_word = [&] {
    if (used - start >= 2)
      keep();
    else
      used = start;
  };
  std::size_t i = from;
  while (i < text.size() && out.size() < cap) {
    const char b = text[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      if (word_byte(b) == 0) {
        end_word();
        ++i;
        continue;
      }
      // ASCII, most of a text, goes by runs up to the cut, without the
      // decoder and the Unicode tables. A word that a multibyte letter took
      // past the cut is no longer cut, as a letter at a time would never
      // meet the cut again: it is copied a cut's length at a time.
      const std::size_t len = used - start;
      const std::size_t n = std::min(len < kTokenBytes ? kTokenBytes - len : kTokenBytes, text.size() - i);
      char* to = room(n);
      const char* from_text = text.data() + i;
      std::size_t k = 0;
      for (char c; k < n && (c = word_byte(from_text[k])) != 0; ++k) to[k] = c;
      used += k;
      i += k;
    } else {
      const auto c = text::decode_at(text, i);
      if (!text::is_alphanumeric(c.cp)) {
        end_word();
        i += c.len;
        continue;
      }
      std::memcpy(room(c.len), text.data() + i, c.len);
      used += c.len;
      i += c.len;
    }
    if (used - start == kTokenBytes) keep();
  }
  if (out.size() < cap)
    end_word();
  else
    used = start;
  bytes.resize(used);
  return i;
}

// A token and what ends it take three bytes at least; most words take
// fewer than eight.
void reserve_for(Tokens& t, std::size_t text_bytes) {
  t.ends.reserve(std::min(kMaxTokens, text_bytes / 3 + 1));
  t.bytes.reserve(std::min(text_bytes, kMaxTokens * 8));
}

}  // namespace

std::vector<std::string> Tokens::list() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) out.emplace_back((*this)[k]);
  return out;
}

Tokens tokenize_flat(std::string_view text) {
  Tokens t;
  reserve_for(t, text.size());
  tokenize_into(t, text);
  return t;
}

std::vector<std::string> tokenize(std::string_view text) { return tokenize_flat(text).list(); }

Tokens tokenize_training(std::string_view subject, std::string_view text) {
  // The line feed ends the subject's last word as its end does, so the
  // tokens are the subject's followed by the text's, up to the cap, made
  // straight into one buffer.
  Tokens t;
  reserve_for(t, subject.size() + text.size() + 1);
  tokenize_into(t, subject);
  tokenize_into(t, text);
  return t;
}

std::optional<Verdict> classify(const Model& model, std::string_view first, std::string_view second) {
  if (model.trained.spam < model.min || model.trained.good < model.min) return std::nullopt;
  double ps = 1.0, pg = 1.0;
  std::size_t used = 0;
  auto use = [&](std::string_view token) {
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
  Tokens tokens;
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

void count_tokens(TrainSums& sums, const Tokens& tokens, bool spam) {
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    TokenSums::Sum& c = sums.tokens[tokens[k]];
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
  sums.tokens.for_each([&](std::string_view token, const TokenSums::Sum& sum) {
    Counts& c = model.tokens[std::string(token)];
    if (sum.spam) bump(c.spam, clamp32(sum.spam));
    if (sum.good) bump(c.good, clamp32(sum.good));
  });
  if (model.seen.size() > kMaxSeen) model.seen.erase(model.seen.begin(), model.seen.end() - kMaxSeen);
  return sums.keys.size();
}

std::size_t learn_many(Model& model, std::span<const TrainItem> items) {
  std::unordered_set<std::string_view> seen(model.seen.begin(), model.seen.end());
  TrainSums sums;
  for (const auto& item : items) {
    if (!seen.insert(item.key).second) continue;
    count_tokens(sums, tokenize_flat(item.text), item.spam);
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
