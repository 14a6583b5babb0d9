// The verdict ladder of one fetched message, and whether a verdict files it
// as junk: the order in which the sender ban, strong findings, the user's
// allowed and blocked senders, the server's own headers and the Bayes model
// decide.
//
// Pure functions over plain values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorvaline/spam/finding.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/spam/verdict.h"

namespace sorvaline::spam {

struct Message {
  std::string_view from, subject, text;
  Headers headers;
  std::span<const Finding> findings;
};

struct SenderLists {
  std::span<const std::string> allowed, blocked;
};

// The first that applies: a banned sender (not at a trusted provider)
// (1.0, "sender"); a finding of weight >= 0.8 (1.0, "malicious"); an
// allowed sender (0.0, "allow"); a blocked sender (1.0, "blocked"); the
// server's verdict headers; the Bayes model (which may give nothing).
std::optional<Verdict> judge(const Model& model, const Message& m, const SenderLists& lists, bool trusted);

// A verdict files a message as junk at or above the threshold, except a
// Bayes verdict on mail whose authentication passed.
bool is_junk(const Verdict& v, double threshold, Headers headers);

// A finding strong enough (>= 0.5) to keep a message out of good training.
bool has_strong_finding(std::span<const Finding> findings);

}  // namespace sorvaline::spam
