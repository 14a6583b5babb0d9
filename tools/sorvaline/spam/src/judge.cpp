/*
 * Decides a message's verdict by a chain of early returns, so a later source is consulted only
 * when the earlier ones gave nothing. The junk decision is a separate step that takes the
 * verdict's source as well as its score.
 */
#include "sorvaline/spam/judge.h"

#include <algorithm>

#include "sorvaline/spam/sender.h"

namespace sorvaline::spam {
namespace {

bool any_weight(std::span<const Finding> findings, double at_least) {
  return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) { return f.weight >= at_least; });
}

bool listed(std::string_view from, std::span<const std::string> entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return sender_match(from, e); });
}

}  // namespace

std::optional<Verdict> judge(const Model& model, const Message& m, const SenderLists& lists, bool trusted) {
  // `trusted` skips only this step; findings and both lists still apply.
  if (!trusted && sender_banned(model, m.from)) return Verdict{1.0, "sender"};
  if (any_weight(m.findings, 0.8)) return Verdict{1.0, "malicious"};
  if (listed(m.from, lists.allowed)) return Verdict{0.0, "allow"};
  if (listed(m.from, lists.blocked)) return Verdict{1.0, "blocked"};
  if (auto h = header_verdict(m.headers)) return h;
  return classify(model, m.text, m.subject);
}

bool is_junk(const Verdict& v, double threshold, Headers headers) {
  // At threshold 0.8, a "bayes" score of 0.9 with passed authentication is not junk, but 0.9 from
  // another source is.
  return v.score >= threshold && !(v.source == "bayes" && auth_pass(headers));
}

bool has_strong_finding(std::span<const Finding> findings) { return any_weight(findings, 0.5); }

}  // namespace sorvaline::spam
