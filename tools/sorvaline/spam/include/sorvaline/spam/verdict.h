// The plain inputs and results shared by the spam filter's functions.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sorvaline::spam {

// One kept header of a message: (name, value), as the translator lists them.
using Header = std::pair<std::string, std::string>;
// A message's headers in their order; a std::vector<Header> converts to it.
using Headers = std::span<const Header>;

// A spam verdict: score from 0 to 1 (1 = certainly spam) and the word that
// names what decided it ("server", "auth", "bayes", or the sync's own).
struct Verdict {
  double score = 0.0;
  std::string source;

  bool operator==(const Verdict&) const = default;
};

}  // namespace sorvaline::spam
