// The file step: every prepared message judged by the spam filter, filed
// by the user's rules, into Newsletters or into Junk, and stored at a free
// seat of its target plane.
#include <algorithm>
#include <cstdio>

#include "sorvaline/spam/judge.h"
#include "sorvaline/spam/sender.h"
#include "sorvaline/translator/list_meta.h"
#include "spam_io.h"
#include "steps.h"
#include "base/ascii.h"

namespace sorvaline::sync::detail {
namespace {

std::string score2(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

core::Status write_record(atrest::AtRest& store, const Prepped& p, const Czyx& at, const std::string& account) {
  tovucoords::TovuHeader h;
  h.title = p.subject;
  h.doc_type = "mail-msg";
  atrest::StoreStatus st;
  if (!p.verdict && !p.sealed.empty()) {
    // The body as prepared: its "spam" is null, as filing left it.
    h.size_bytes = p.body_size;
    h.refresh_flags();
    st = store.put_sealed(at, h, p.sealed);
  } else {
    std::string body = record_body(p, account);
    h.size_bytes = body.size();
    h.refresh_flags();
    st = store.put_record(at, h, atrest::view(body));
  }
  if (!st) return core::fail("store write " + coord_str(at) + " failed: " + st.error().display());
  return core::ok();
}

}  // namespace

core::Result<Filed> file_all(atrest::AtRest& store, const RunContext& ctx, Plan& plan, Seats& seats,
                             std::vector<Prepped>& prepped, Judging&& judging) {
  const SyncRequest& req = ctx.req;
  std::vector<std::string>& lines = ctx.lines;
  Filed out;
  const bool trusted = judging.trusted;
  const SpamSettings& settings = judging.settings;
  out.model = std::move(judging.model);

  bool any_junk = false;
  for (const Prepped& p : prepped)
    if (p.judged && p.judged->score >= settings.threshold) any_junk = true;

  out.junk = find_junk(plan, req.account);
  if (!out.junk && any_junk) out.junk = seat_local_junk(plan, lines);
  out.inbox = find_inbox(plan, req.account);
  std::optional<uint8_t> news;
  if (req.file_list_mail)
    for (const auto& r : plan.rows)
      if (base::ascii_lower(r.name) == "newsletters" && (r.account == req.account || r.account.empty())) {
        news = r.index;
        break;
      }
  std::size_t list_count = 0, rule_count = 0;

  for (std::size_t i = 0; i < prepped.size(); ++i) {
    Prepped& p = prepped[i];
    uint8_t target = p.plane;
    bool to_news = false;
    std::optional<spam::Verdict> recorded;
    if (p.rule) {
      target = p.rule->first;
      if (base::ascii_lower(p.rule->second) == "junk") recorded = spam::Verdict{1.0, "rule"};
    } else if (!trusted && p.judged) {
      const auto& v = *p.judged;
      if (spam::is_junk(v, settings.threshold, p.translated.headers) && out.junk) target = *out.junk;
      recorded = v;
    }
    if (!p.rule && news && *news != p.plane && target == p.plane && target != out.junk.value_or(0) &&
        translator::list_meta(p.translated.headers)) {
      target = *news;
      to_news = true;
    }
    bool to_junk = out.junk && target == *out.junk;
    if (!trusted && to_junk && spam::ban_sender(out.model, p.from)) {
      out.banned = true;
      lines.push_back("marked " + spam::sender_addr(p.from) + " as junk for future mail");
    }
    auto at = seats.take_free(target);
    if (!at) {
      lines.push_back("skip uid " + std::to_string(p.uid) + " of " + p.folder + ": folder plane " +
                           std::to_string(target) + " is full");
      continue;
    }
    p.verdict = to_junk ? recorded : std::nullopt;
    CORE_TRY(write_record(store, p, *at, req.account));
    ++out.stored;
    out.written.insert(at->key());
    out.forms.emplace(at->key(), stored_form(p, *at));
    if (to_news) ++list_count;  // counted once written: what this run filed

    bool strong = spam::has_strong_finding(p.findings);
    std::string text = p.subject + "\n" + p.translated.text;
    if (to_junk) {
      out.items.push_back(spam::TrainItem{train_key(true, p.src, p.uid), text, true});
    } else if (!strong && (!p.judged || p.judged->score < settings.threshold)) {
      out.items.push_back(spam::TrainItem{train_key(false, p.src, p.uid), text, false});
    }

    const PlanRow* tgt = row_by_plane(plan, target);
    std::string tname = tgt ? tgt->name : "";
    std::string coord = coord_str(*at);
    if (p.rule) {
      if (++rule_count <= 3)
        lines.push_back("  " + p.folder + ": rule -> " + tname + " " + coord + " <- uid " + std::to_string(p.uid) +
                             " \u2014 " + p.subject);
    } else if (to_junk && base::ascii_lower(tname) == "junk") {
      if (++out.junk_count <= 3) {
        std::string src = recorded ? recorded->source : "rule";
        double sc = recorded ? recorded->score : 1.0;
        lines.push_back("  " + p.folder + ": junk (" + src + ", " + score2(sc) + ") " + coord + " <- uid " +
                             std::to_string(p.uid) + " \u2014 " + p.subject);
      }
    }
  }
  if (list_count) lines.push_back(std::to_string(list_count) + " list message(s) filed into Newsletters");
  return out;
}

}  // namespace sorvaline::sync::detail
