// The file step: every prepared message judged by the spam filter, filed
// by the user's rules, into Newsletters or into Junk, and stored at a free
// seat of its target plane.
#include <algorithm>
#include <cstdio>
#include <utility>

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

// A stored message's plain header, for a body of `size` bytes.
tovucoords::TovuHeader record_header(const Prepped& p, std::size_t size) {
  tovucoords::TovuHeader h;
  h.title = p.subject;
  h.doc_type = docs::kMessageKind;
  h.size_bytes = size;
  h.refresh_flags();
  return h;
}

core::Status write_failed(const Czyx& at, const atrest::StoreError& e, const std::string& more = "") {
  return core::fail("store write " + coord_str(at) + " failed: " + e.display() + more);
}

// A body filing changed (its verdict recorded) is sealed again and written
// on its own.
core::Status write_record(atrest::AtRest& store, const Prepped& p, const Czyx& at, const std::string& account) {
  std::string body = record_body(p, account);
  auto st = store.put_record(at, record_header(p, body.size()), atrest::view(body));
  if (!st) return write_failed(at, st.error());
  return core::ok();
}

}  // namespace

Filer::Filer(atrest::AtRest& store, const RunContext& ctx, Plan& plan, const Held& held, Seats& seats,
             const Judging& judging)
    : store_(store),
      ctx_(ctx),
      plan_(plan),
      held_(held),
      seats_(seats),
      trusted_(judging.trusted),
      settings_(judging.settings),
      trainer_(judging.model.seen) {
  const SyncRequest& req = ctx.req;
  out_.junk = find_junk(plan, req.account);
  junk_tried_ = out_.junk.has_value();
  out_.inbox = find_inbox(plan, req.account);
  if (req.file_list_mail)
    for (const auto& r : plan.rows)
      if (base::ascii_lower(r.name) == "newsletters" && (r.account == req.account || r.account.empty())) {
        news_ = r.index;
        break;
      }
}

core::Status Filer::file(Prepped& p) {
  const SyncRequest& req = ctx_.req;
  std::vector<std::string>& lines = lines_;
  Filed& out = out_;
  const bool trusted = trusted_;
  const SpamSettings& settings = settings_;
  // A local Junk folder is seated for the first verdict that calls for
  // one; the messages before it had none, so nothing filed so far changes.
  if (!junk_tried_ && p.judged && p.judged->score >= settings.threshold) {
    junk_tried_ = true;
    out.junk = seat_local_junk(plan_, seat_lines_);
  }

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
  if (!p.rule && news_ && *news_ != p.plane && target == p.plane && target != out.junk.value_or(0) &&
      translator::list_meta(p.translated.headers)) {
    target = *news_;
    to_news = true;
  }
  // Filing into Junk bans no sender: a From address is forgeable, so one
  // forged spam would send a real sender's mail to Junk. Only the user's
  // own block or junk verdict names a sender.
  bool to_junk = out.junk && target == *out.junk;
  std::optional<Czyx> at = target != p.plane ? stale_copy(p, target) : std::nullopt;
  if (!at) at = seats_.take_free(target);
  if (!at) {
    lines.push_back("skip uid " + std::to_string(p.uid) + " of " + p.folder + ": folder plane " +
                    std::to_string(target) + " is full");
    return core::ok();
  }
  p.verdict = to_junk ? recorded : std::nullopt;
  CORE_TRY(store(p, *at));
  ++out.stored;
  out.written.insert(at->key());
  if (target == p.plane)
    for (const auto& [name, value] : p.translated.headers)
      if (name == "message-id" && !base::trim(value).empty()) out.ids[target].insert(std::string(base::trim(value)));
  out.forms.emplace(at->key(), stored_form(p, *at, req.account));
  if (to_news) ++list_count_;  // counted once written: what this run filed

  bool strong = spam::has_strong_finding(p.findings);
  bool good = !to_junk && !strong && (!p.judged || p.judged->score < settings.threshold);
  if (to_junk || good) {
    trainer_.add(train_key(to_junk, p.src, p.uid), std::move(p.train_tokens), to_junk);
  }

  const PlanRow* tgt = row_by_plane(plan_, target);
  std::string tname = tgt ? tgt->name : "";
  if (p.rule) {
    if (++rule_count_ <= 3)
      lines.push_back("  " + p.folder + ": rule -> " + tname + " " + coord_str(*at) + " <- uid " +
                      std::to_string(p.uid) + " \u2014 " + p.subject);
  } else if (to_junk && base::ascii_lower(tname) == "junk") {
    if (++out.junk_count <= 3) {
      std::string src = recorded ? recorded->source : "rule";
      double sc = recorded ? recorded->score : 1.0;
      lines.push_back("  " + p.folder + ": junk (" + src + ", " + score2(sc) + ") " + coord_str(*at) + " <- uid " +
                      std::to_string(p.uid) + " \u2014 " + p.subject);
    }
  }
  return core::ok();
}

// A message filed outside its folder stays there as the server keeps it in
// its folder. When the server renumbers that folder (a new UIDVALIDITY) or
// the folder is renamed, the message comes again as a new one: it takes
// the seat of its earlier copy, found by the facts that tell a message
// from another (size, subject, date), rather than being filed twice.
std::optional<Czyx> Filer::stale_copy(const Prepped& p, uint8_t target) {
  const std::string key = std::to_string(target) + "/" + p.src.key() + ";" +
                          (p.src.uidvalidity ? std::to_string(*p.src.uidvalidity) : "");
  auto [it, fresh] = stale_.try_emplace(key);
  if (fresh) {
    // Another folder counts as gone only when the whole account was
    // listed: a run of one folder does not list the others.
    auto listed = [&](const std::string& folder) {
      if (ctx_.req.only_folder) return true;
      for (const auto& r : plan_.rows)
        if (r.on_server && r.name == folder) return true;
      return false;
    };
    for (const auto& m : held_.stored) {
      if (m.at.z != target || !m.src || m.src->host != p.src.host || m.src->user != p.src.user) continue;
      bool renumbered = m.src->folder == p.src.folder && m.src->uidvalidity && p.src.uidvalidity &&
                        *m.src->uidvalidity != *p.src.uidvalidity;
      if (!renumbered && (m.src->folder == p.src.folder || listed(m.src->folder))) continue;
      auto facts = read_facts(store_, m.at);
      if (facts && facts->bytes) it->second.emplace_back(m.at, std::move(*facts));
    }
  }
  auto& copies = it->second;
  for (auto c = copies.begin(); c != copies.end(); ++c) {
    const StoredFacts& f = c->second;
    if (*f.bytes != p.bytes || f.subject != p.subject || f.date != p.date) continue;
    Czyx at = c->first;
    copies.erase(c);
    return at;
  }
  return std::nullopt;
}

// The body as prepared (its "spam" null, as filing left it) joins the run
// written together, or, when long, is written alone; the sealed bytes are
// the filer's to give away, and the store keeps them.
core::Status Filer::store(Prepped& p, const Czyx& at) {
  if (p.verdict || p.sealed.empty()) {
    CORE_TRY(write_run());
    return write_record(store_, p, at, ctx_.req.account);
  }
  tovucoords::TovuHeader h = record_header(p, p.body_size);
  if (p.sealed.size() > kRunBytes) {
    CORE_TRY(write_run());
    auto st = store_.put_sealed(at, h, std::move(p.sealed));
    if (!st) return write_failed(at, st.error());
    return core::ok();
  }
  run_bytes_ += p.sealed.size();
  run_.push_back({at, std::move(h), std::move(p.sealed)});
  return core::ok();
}

bool Filer::run_full() const { return run_.size() >= kRunRecords || run_bytes_ >= kRunBytes; }

core::Status Filer::write_run() {
  if (run_.empty()) return core::ok();
  auto st = store_.put_sealed(run_);
  const Czyx first = run_.front().at;
  const std::size_t n = run_.size();
  run_.clear();
  run_bytes_ = 0;
  if (!st) return write_failed(first, st.error(), " (a run of " + std::to_string(n) + " records from there)");
  return core::ok();
}

Filed Filer::finish(spam::Model&& loaded) {
  std::vector<std::string>& lines = ctx_.lines;
  lines.insert(lines.end(), seat_lines_.begin(), seat_lines_.end());
  lines.insert(lines.end(), lines_.begin(), lines_.end());
  if (list_count_) lines.push_back(std::to_string(list_count_) + " list message(s) filed into Newsletters");
  seat_lines_.clear();
  lines_.clear();
  out_.training = trainer_.finish();
  out_.model = std::move(loaded);
  return std::move(out_);
}

}  // namespace sorvaline::sync::detail
