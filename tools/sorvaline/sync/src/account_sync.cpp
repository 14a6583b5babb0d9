// The account sync run. Per server folder it first asks only for the UIDs
// and flags of the window (cheap), compares them with the records it wrote
// earlier (matched by server, user, folder, UIDVALIDITY and uid: the
// server folder itself, not the account label, so a record survives an
// accounts document appearing or an account being renamed), and
// fetches whole messages only for UIDs it does not hold. Records are never
// rewritten from seat 0: a message keeps its seat, new ones take free seats,
// so planes the run does not fetch (local Junk, Newsletters, rule targets,
// the desktop program's own messages) lose nothing.
#include "sorvaline/sync/account_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "prepped.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/records.h"
#include "sorvaline/spam/scan.h"
#include "sorvaline/spam/sender.h"
#include "sorvaline/sync/folder_plan.h"
#include "sorvaline/translator/list_meta.h"
#include "spam_io.h"
#include "stored.h"

namespace sorvaline::sync {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Prepped;
using detail::StoredMsg;
using tovucoords::Czyx;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string last_segment(const std::string& name) {
  std::size_t p = name.find_last_of("/\\");
  return p == std::string::npos ? name : name.substr(p + 1);
}

bool is_role_folder(const std::string& name) {
  static const std::set<std::string> roles = {"spam", "junk", "sent", "trash", "sent mail", "sent items",
                                              "deleted messages"};
  return roles.count(lower(last_segment(name))) > 0;
}

bool takes_only(const std::string& name, const std::string& only) {
  return lower(name) == lower(only) || lower(last_segment(name)) == lower(only);
}

uint32_t seat_of(const Czyx& at) {
  uint32_t y = at.y ? at.y - 1u : 0u, x = at.x ? at.x - 1u : 0u;
  return y * 254u + x;
}

// Seats per plane: what the store holds and what this run hands out.
class Seats {
 public:
  void occupy(const Czyx& at) { taken_[at.z].insert(seat_of(at)); }
  std::optional<Czyx> take_free(uint8_t z) {
    auto& used = taken_[z];
    uint32_t& next = cursor_[z];
    while (next < 64770 && used.count(next)) ++next;
    if (next >= 64770) return std::nullopt;
    auto at = message_seat(z, next);
    used.insert(next);
    return at;
  }

 private:
  std::map<uint8_t, std::set<uint32_t>> taken_;
  std::map<uint8_t, uint32_t> cursor_;
};


std::string range_text(const std::vector<uint32_t>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// \Recent belongs to a session, not to the message: it says nothing about
// a change on the server.
bool same_flags(std::vector<std::string> a, std::vector<std::string> b) {
  auto drop = [](std::vector<std::string>& v) { v.erase(std::remove(v.begin(), v.end(), "Recent"), v.end()); };
  drop(a);
  drop(b);
  return a == b;
}

std::string score2(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The training key of a message: its server folder and uid, so the same
// mail is trained once whatever account label the run had.
std::string train_key(bool junk, const SourceFolder& src, uint32_t uid) {
  std::string folder = src.folder;
  if (src.uidvalidity) folder += ";" + std::to_string(*src.uidvalidity);
  return spam::training_key(junk, src.user + "@" + src.host, folder, uid);
}

constexpr std::size_t kUnknownSize = 1u << 20;  // a message whose size the server did not say
constexpr std::size_t kMaxBatch = 2000;         // messages per FETCH

// One message to fetch: its UID (or sequence number) and announced size.
struct FetchWant {
  uint32_t id;
  std::optional<uint32_t> size;
};

struct FolderWork {
  const PlanRow* row = nullptr;
  std::optional<uint32_t> uidvalidity;
  std::vector<Czyx> stale;                                  // its records the server no longer has
  std::vector<std::pair<Czyx, std::vector<std::string>>> reflag;  // records whose flags changed
};

class Run {
 public:
  Run(atrest::AtRest& store, const SyncRequest& req, const Progress& progress)
      : store_(store), req_(req), progress_(progress) {}

  core::Result<SyncOutcome> go();

 private:
  void say(const std::string& s) {
    if (progress_) progress_(s);
  }
  void trace(const std::string& s) {
    if (trace_) std::cerr << s << "\n" << std::flush;
  }
  SourceFolder source_for(const PlanRow& row, std::optional<uint32_t> uidvalidity) const {
    return SourceFolder{normal_host(req_.server.host), req_.server.user, row.name, uidvalidity};
  }
  core::Status fetch_folder(imap::Session& s, const PlanRow& row);
  std::vector<std::vector<FetchWant>> fetch_batches(const std::vector<FetchWant>& wants);
  core::Result<std::vector<imap::FetchData>> fetch_batch(imap::Session& s, const std::vector<FetchWant>& batch,
                                                         bool by_uid, const std::string& name);
  void prepare_all(std::vector<imap::FetchData>&& got, const PlanRow& row, const SourceFolder& src);
  void prepare(Prepped&& p, const PlanRow& row);
  core::Status file_all();
  core::Status write_record(const Prepped& p, const Czyx& at, bool junk_plane);
  core::Status apply_reflags();
  core::Status sweep();
  core::Status dedupe_junk();
  void train();

  atrest::AtRest& store_;
  const SyncRequest& req_;
  const Progress& progress_;
  bool trace_ = false;
  SyncOutcome out_;
  Plan plan_;
  std::vector<Rule> rules_;
  std::vector<StoredMsg> stored_;
  Seats seats_;
  std::map<std::string, std::vector<std::size_t>> by_source_;      // records per SourceFolder::key()
  std::map<std::string, std::vector<std::size_t>> by_old_folder_;  // label-only records per folder name
  std::vector<FolderWork> fetched_;
  std::vector<Prepped> prepped_;
  std::optional<uint8_t> junk_, inbox_;
  std::vector<spam::TrainItem> items_;
  spam::Model model_;
  bool banned_ = false;
  std::set<uint32_t> written_keys_;  // coordinates this run wrote (keys)
  std::map<uint8_t, std::size_t> seated_;
  std::size_t junk_count_ = 0, rule_count_ = 0;
};

core::Result<SyncOutcome> Run::go() {
  trace_ = std::getenv("TC_SYNC_TRACE") != nullptr;
  auto start = Clock::now();
  auto mark = start;
  const auto& srv = req_.server;
  say("connecting to " + srv.host + ":" + std::to_string(srv.port) + "\u2026");
  auto session = login_session(srv);
  if (!session) return session.take_error();
  imap::Session& s = **session;
  say("signed in to " + srv.host + ":" + std::to_string(srv.port));
  trace("TRACE " + short_duration(Clock::now() - start) + " +" + short_duration(Clock::now() - mark) + " " +
        srv.host + ": login");
  mark = Clock::now();

  auto listed = s.list("", "*");
  if (!listed) return core::fail("LIST failed: " + listed.error());
  trace("TRACE " + short_duration(Clock::now() - start) + " +" + short_duration(Clock::now() - mark) + " " +
        srv.host + ": LIST");
  std::vector<ListedFolder> folders;
  for (auto& e : listed.value()) folders.push_back(ListedFolder{e.name, e.attributes});

  plan_ = build_plan(store_, folders, req_.account, out_.lines);
  std::size_t on_server = std::count_if(plan_.rows.begin(), plan_.rows.end(), [](const PlanRow& r) { return r.on_server; });
  say(std::to_string(on_server) + " folder(s) to fetch");
  rules_ = rules(store_);

  stored_ = detail::scan_mail_plane(store_);
  for (std::size_t i = 0; i < stored_.size(); ++i) {
    const StoredMsg& m = stored_[i];
    seats_.occupy(m.at);
    // Records without source keys are local: no server message is matched
    // to them, so fetch and sweep leave them alone.
    if (m.src) by_source_[m.src->key()].push_back(i);
    else if (m.old_src) by_old_folder_[m.old_src->folder].push_back(i);
  }

  // Keep the rows as planned before any local Junk is seated (a plan row
  // pointer stays valid: rows are only added after fetching).
  std::vector<PlanRow> rows = plan_.rows;
  for (const auto& row : rows) {
    if (!row.on_server) continue;
    if (req_.only_folder && !takes_only(row.name, *req_.only_folder)) continue;
    ++out_.folders;
    say("fetching " + row.name + "\u2026");
    auto st = fetch_folder(s, row);
    if (!st) return st.take_error();
  }

  CORE_TRY(file_all());
  CORE_TRY(apply_reflags());

  // Counts per plan row: the plane's records once this run is done.
  std::map<uint8_t, std::size_t> count;
  std::set<uint32_t> doomed;
  for (const auto& w : fetched_)
    for (const auto& at : w.stale) doomed.insert(at.key());
  for (const auto& m : stored_)
    if (!doomed.count(m.at.key()) && !written_keys_.count(m.at.key())) ++count[m.at.z];
  for (uint32_t k : written_keys_) ++count[Czyx::from_key(k).z];
  for (const auto& r : plan_.rows)
    out_.lines.push_back(r.name + ": " + std::to_string(count[r.index]) + " message(s) in the store");
  if (junk_count_) out_.lines.push_back(std::to_string(junk_count_) + " message(s) filed as junk");

  CORE_TRY(sweep());
  CORE_TRY(dedupe_junk());
  train();
  CORE_TRY(write_table(store_, plan_.rows));
  if (auto st = store_.flush(); !st) return core::fail("flush failed: " + st.error().display());
  (void)s.logout();
  out_.records = store_.keys().size();
  say("done: " + std::to_string(out_.stored) + " message(s) from " + std::to_string(out_.folders) + " folder(s)");
  return std::move(out_);
}

core::Status Run::fetch_folder(imap::Session& s, const PlanRow& row) {
  const std::string& name = row.name;
  auto info = s.select(name);
  if (!info) {
    out_.lines.push_back("skip " + name + ": select failed: " + info.error());
    return core::ok();
  }
  std::size_t window = req_.only_folder ? req_.keep : is_role_folder(name) ? std::min<std::size_t>(req_.keep, 100) : req_.keep;
  uint32_t exists = info->exists;
  if (exists == 0) {
    out_.lines.push_back(name + ": empty");
    return core::ok();
  }
  if (window == 0) return core::ok();
  uint32_t start = window >= exists ? 1 : exists - static_cast<uint32_t>(window) + 1;

  // What the window holds now: UIDs, flags and sizes only.
  struct Seen {
    uint32_t seq;
    std::optional<uint32_t> uid;
    std::vector<std::string> flags;
    std::optional<uint32_t> size;
  };
  std::vector<Seen> now;
  std::set<uint32_t> seqs;
  auto st = s.fetch(std::to_string(start) + ":*", "(UID FLAGS RFC822.SIZE)", false, [&](imap::FetchData&& d) {
    // Outside the window or repeated: an unsolicited answer, not a message.
    if (d.seq < start || d.seq > exists || !seqs.insert(d.seq).second) return;
    Seen e{d.seq, d.uid, {}, d.size};
    if (d.flags)
      for (const auto& f : *d.flags)
        if (!detail::is_recent(f)) e.flags.push_back(flag_text(f));
    now.push_back(std::move(e));
  });
  if (!st) {
    out_.lines.push_back(name + ": fetch failed: " + st.error());
    return core::ok();
  }

  // What the store holds of this folder, by uid (same UIDVALIDITY).
  std::vector<std::size_t> mine = by_source_[source_for(row, std::nullopt).key()];
  for (std::size_t i : by_old_folder_[name]) {
    // A record that names only an account label and this folder name: ours
    // when the label is this run's, or when it sits in this folder's own
    // plane with this folder's UIDVALIDITY (a plane this account adopted
    // from a run without an account).
    const auto& o = *stored_[i].old_src;
    bool same_plane = stored_[i].at.z == row.index && o.uidvalidity && info->uidvalidity &&
                      *o.uidvalidity == *info->uidvalidity;
    if (o.account == req_.account || same_plane) mine.push_back(i);
  }
  std::unordered_map<uint32_t, std::size_t> held;
  for (std::size_t i : mine) {
    const StoredMsg& m = stored_[i];
    std::optional<uint32_t> v = m.src ? m.src->uidvalidity : m.old_src->uidvalidity;
    bool same_validity = !v || !info->uidvalidity || *v == *info->uidvalidity;
    if (m.uid && *m.uid > 0 && same_validity && !held.count(*m.uid)) held[*m.uid] = i;
  }
  FolderWork work;
  work.row = &row;
  work.uidvalidity = info->uidvalidity;
  std::vector<const Seen*> fresh;  // in the window, not held
  bool all_new = true, any_nouid = false;
  std::set<std::size_t> kept;
  for (const auto& e : now) {
    auto it = e.uid ? held.find(*e.uid) : held.end();
    if (it == held.end()) {
      fresh.push_back(&e);
      if (!e.uid) any_nouid = true;
      continue;
    }
    all_new = false;
    kept.insert(it->second);
    if (!same_flags(stored_[it->second].flags, e.flags)) work.reflag.emplace_back(stored_[it->second].at, e.flags);
  }
  for (std::size_t i : mine)
    if (!kept.count(i)) work.stale.push_back(stored_[i].at);

  std::size_t stored_count = kept.size();
  if (fresh.empty() && work.reflag.empty() && work.stale.empty()) {
    out_.lines.push_back(name + ": " + std::to_string(exists) + " on the server, " + std::to_string(stored_count) +
                         " stored \u2014 unchanged, not re-fetched");
    return core::ok();
  }
  if (fresh.empty()) {
    out_.lines.push_back(name + ": " + std::to_string(exists) + " on the server, nothing new to fetch");
    fetched_.push_back(std::move(work));
    return core::ok();
  }

  // Without a UID for every message, sequence numbers name them.
  bool by_uid = !any_nouid;
  std::vector<FetchWant> wants;
  for (const Seen* e : fresh) wants.push_back(FetchWant{by_uid ? *e->uid : e->seq, e->size});
  std::vector<uint32_t> ids;
  for (const auto& w : wants) ids.push_back(w.id);
  std::string what = all_new ? std::to_string(start) + ":*"
                             : std::to_string(ids.size()) + (by_uid ? " new (uid " : " new (message ") + range_text(ids) + ")";
  out_.lines.push_back(name + ": " + std::to_string(exists) + " on the server, fetching " + what);

  SourceFolder src = source_for(row, info->uidvalidity);
  std::size_t n = 0;
  for (const auto& batch : fetch_batches(wants)) {
    auto got = fetch_batch(s, batch, by_uid, name);
    if (!got) {
      // Batches already fetched are kept; the folder's old records stay
      // until a run reads the whole window.
      out_.lines.push_back(name + ": fetch failed: " + got.error());
      return core::ok();
    }
    n += got->size();
    prepare_all(std::move(*got), row, src);
  }
  out_.lines.push_back(name + ": " + std::to_string(n) + " message(s) fetched");
  fetched_.push_back(std::move(work));
  return core::ok();
}

// Groups the wanted messages so that the bodies of one FETCH stay under the
// budget; a message larger than the budget is fetched alone.
std::vector<std::vector<FetchWant>> Run::fetch_batches(const std::vector<FetchWant>& wants) {
  std::vector<std::vector<FetchWant>> out;
  std::size_t sum = 0;
  for (const auto& w : wants) {
    std::size_t size = w.size ? *w.size : kUnknownSize;
    if (out.empty() || (!out.back().empty() && (sum + size > req_.fetch_budget || out.back().size() >= kMaxBatch))) {
      out.emplace_back();
      sum = 0;
    }
    out.back().push_back(w);
    sum += size;
  }
  return out;
}

core::Result<std::vector<imap::FetchData>> Run::fetch_batch(imap::Session& s, const std::vector<FetchWant>& batch,
                                                            bool by_uid, const std::string& name) {
  std::vector<uint32_t> ids;
  std::size_t announced = 0;
  for (const auto& w : batch) {
    ids.push_back(w.id);
    announced += w.size ? *w.size : kUnknownSize;
  }
  // Room for what the sizes announced plus the envelopes and framing; a
  // server that sends much more is cut off, not buffered.
  imap::CommandLimits lim = s.limits();
  lim.max_untagged = batch.size() * 4 + 1000;
  lim.max_bytes = std::min<std::size_t>(announced + announced / 4 + batch.size() * 65536 + (1u << 20),
                                        imap::kMaxResponseBytes);
  lim.total = std::max(lim.total, std::chrono::milliseconds(announced / 256));  // 256 KB/s at least
  std::set<uint32_t> wanted(ids.begin(), ids.end()), taken;
  std::vector<imap::FetchData> got;
  auto t0 = Clock::now();
  auto st = s.fetch(range_text(ids), "(UID ENVELOPE FLAGS BODY.PEEK[])", by_uid, [&](imap::FetchData&& d) {
    // Only answers for what was asked, each once: a server cannot make the
    // run hold more messages than it asked for.
    if (!d.body && !d.envelope) return;  // an unsolicited flag update
    uint32_t id = by_uid ? d.uid.value_or(0) : d.seq;
    if (!wanted.count(id) || !taken.insert(id).second) return;
    got.push_back(std::move(d));
  }, &lim);
  if (!st) return st.take_error();
  trace("TRACE fetch " + name + " took " + short_duration(Clock::now() - t0) + " (" + std::to_string(got.size()) +
        " msg)");
  return got;
}

// Translation is pure and dominates the run's CPU time: spread it over a
// few threads, then judge and file in the server's order. The raw bodies go
// once translated.
void Run::prepare_all(std::vector<imap::FetchData>&& got, const PlanRow& row, const SourceFolder& src) {
  std::size_t n = got.size();
  std::vector<Prepped> ready(n);
  std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
  workers = std::min(workers, std::max<std::size_t>(1, n / 16));
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < workers; ++w)
    pool.emplace_back([&, w] {
      for (std::size_t i = w; i < n; i += workers) {
        ready[i] = detail::prep_message(std::move(got[i]), row.index, src);
        got[i] = imap::FetchData{};
      }
    });
  for (auto& t : pool) t.join();
  for (auto& p : ready) prepare(std::move(p), row);
}

void Run::prepare(Prepped&& p, const PlanRow&) {
  if (auto target = rule_target(rules_, p.from, p.subject, p.translated.headers)) {
    std::string want = lower(*target);
    const PlanRow* best = nullptr;
    int rank = 9;
    for (const auto& r : plan_.rows) {
      if (lower(r.name) != want) continue;
      int rk = r.account == req_.account ? 0 : r.account.empty() ? 1 : 2;
      if (rk < rank) {
        rank = rk;
        best = &r;
      }
    }
    if (best) p.rule = std::make_pair(best->index, best->name);
  }
  prepped_.push_back(std::move(p));
}

core::Status Run::file_all() {
  bool trusted = trusts_server_filters(req_.server.host);
  SpamSettings settings = spam_settings(store_);
  model_ = detail::load_model(store_);
  model_.min = settings.min;

  std::vector<std::vector<spam::Finding>> findings(prepped_.size());
  std::vector<std::optional<spam::Verdict>> verdicts(prepped_.size());
  bool any_junk = false;
  for (std::size_t i = 0; i < prepped_.size(); ++i) {
    Prepped& p = prepped_[i];
    const auto& t = p.translated;
    auto facts = spam::facts_of(t.attachment_info);
    findings[i] = spam::scan(p.subject, p.from, t.headers, t.text, t.html, t.attachments, facts);
    prepped_[i].findings = findings[i];
    if (p.rule) continue;
    std::optional<spam::Verdict> v;
    if (!trusted && spam::sender_banned(model_, p.from)) v = spam::Verdict{1.0, "sender"};
    else if (std::any_of(findings[i].begin(), findings[i].end(), [](const spam::Finding& f) { return f.weight >= 0.8; }))
      v = spam::Verdict{1.0, "malicious"};
    else if (std::any_of(settings.allowed.begin(), settings.allowed.end(),
                         [&](const std::string& e) { return spam::sender_match(p.from, e); }))
      v = spam::Verdict{0.0, "allow"};
    else if (std::any_of(settings.blocked.begin(), settings.blocked.end(),
                         [&](const std::string& e) { return spam::sender_match(p.from, e); }))
      v = spam::Verdict{1.0, "blocked"};
    else if (auto h = spam::header_verdict(t.headers))
      v = h;
    else
      v = spam::classify(model_, t.text, p.subject);
    verdicts[i] = v;
    if (v && v->score >= settings.threshold) any_junk = true;
  }

  junk_ = find_junk(plan_, req_.account);
  if (!junk_ && any_junk) junk_ = seat_local_junk(plan_, out_.lines);
  inbox_ = find_inbox(plan_, req_.account);
  std::optional<uint8_t> news;
  if (req_.file_list_mail)
    for (const auto& r : plan_.rows)
      if (lower(r.name) == "newsletters" && (r.account == req_.account || r.account.empty())) {
        news = r.index;
        break;
      }
  std::size_t list_count = 0;

  for (std::size_t i = 0; i < prepped_.size(); ++i) {
    Prepped& p = prepped_[i];
    uint8_t target = p.plane;
    bool to_news = false;
    std::optional<spam::Verdict> recorded;
    if (p.rule) {
      target = p.rule->first;
      if (lower(p.rule->second) == "junk") recorded = spam::Verdict{1.0, "rule"};
    } else if (!trusted && verdicts[i]) {
      const auto& v = *verdicts[i];
      bool junk = v.score >= settings.threshold && !(v.source == "bayes" && spam::auth_pass(p.translated.headers));
      if (junk && junk_) target = *junk_;
      recorded = v;
    }
    if (!p.rule && news && *news != p.plane && target == p.plane && target != junk_.value_or(0) &&
        translator::list_meta(p.translated.headers)) {
      target = *news;
      to_news = true;
    }
    bool to_junk = junk_ && target == *junk_;
    if (!trusted && to_junk && spam::ban_sender(model_, p.from)) {
      banned_ = true;
      out_.lines.push_back("marked " + spam::sender_addr(p.from) + " as junk for future mail");
    }
    auto at = seats_.take_free(target);
    if (!at) {
      out_.lines.push_back("skip uid " + std::to_string(p.uid) + " of " + p.folder + ": folder plane " +
                           std::to_string(target) + " is full");
      continue;
    }
    p.verdict = to_junk ? recorded : std::nullopt;
    CORE_TRY(write_record(p, *at, to_junk));
    written_keys_.insert(at->key());
    ++seated_[target];
    if (to_news) ++list_count;  // counted once written: what this run filed

    bool strong = std::any_of(findings[i].begin(), findings[i].end(), [](const spam::Finding& f) { return f.weight >= 0.5; });
    std::string text = p.subject + "\n" + p.translated.text;
    if (to_junk) {
      items_.push_back(spam::TrainItem{train_key(true, p.src, p.uid), text, true});
    } else if (!strong && (!verdicts[i] || verdicts[i]->score < settings.threshold)) {
      items_.push_back(spam::TrainItem{train_key(false, p.src, p.uid), text, false});
    }

    const PlanRow* tgt = row_by_plane(plan_, target);
    std::string tname = tgt ? tgt->name : "";
    std::string coord = coord_str(*at);
    if (p.rule) {
      if (++rule_count_ <= 3)
        out_.lines.push_back("  " + p.folder + ": rule -> " + tname + " " + coord + " <- uid " + std::to_string(p.uid) +
                             " \u2014 " + p.subject);
    } else if (to_junk && lower(tname) == "junk") {
      if (++junk_count_ <= 3) {
        std::string src = recorded ? recorded->source : "rule";
        double sc = recorded ? recorded->score : 1.0;
        out_.lines.push_back("  " + p.folder + ": junk (" + src + ", " + score2(sc) + ") " + coord + " <- uid " +
                             std::to_string(p.uid) + " \u2014 " + p.subject);
      }
    }
  }
  if (list_count) out_.lines.push_back(std::to_string(list_count) + " list message(s) filed into Newsletters");
  return core::ok();
}

core::Status Run::write_record(const Prepped& p, const Czyx& at, bool) {
  std::string body = detail::record_body(p, req_.account);
  tovucoords::TovuHeader h;
  h.title = p.subject;
  h.doc_type = "mail-msg";
  h.size_bytes = body.size();
  h.refresh_flags();
  auto st = store_.put_record(at, h, atrest::view(body));
  if (!st) return core::fail("store write " + coord_str(at) + " failed: " + st.error().display());
  ++out_.stored;
  return core::ok();
}

// Flags changed on the server: the stored record keeps its seat and every
// other key; only "flags" is replaced.
core::Status Run::apply_reflags() {
  for (const auto& w : fetched_) {
    for (const auto& [at, flags] : w.reflag) {
      auto rec = store_.read_record(at);
      if (!rec || rec->state == atrest::BodyState::unopened) continue;
      nlohmann::json j;
      try {
        j = nlohmann::json::parse(atrest::to_string(rec->body));
      } catch (const std::exception&) {
        continue;
      }
      if (!j.is_object()) continue;
      j["flags"] = flags;
      std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      tovucoords::TovuHeader h = rec->header;
      h.size_bytes = body.size();
      h.refresh_flags();
      auto st = store_.put_record(at, h, atrest::view(body));
      if (!st) return core::fail("store write " + coord_str(at) + " failed: " + st.error().display());
    }
  }
  return core::ok();
}

// Records of planes that left the folder table, and records of fetched
// folders whose message the server no longer has in the window. Nothing
// else: a plane the run did not fetch keeps what it holds.
core::Status Run::sweep() {
  std::set<uint8_t> planes;
  for (const auto& r : plan_.rows) planes.insert(r.index);
  std::vector<Czyx> doomed;
  std::set<uint32_t> seen;
  for (const auto& m : stored_)
    if (!planes.count(m.at.z) && seen.insert(m.at.key()).second) doomed.push_back(m.at);
  for (const auto& w : fetched_)
    for (const auto& at : w.stale)
      if (!written_keys_.count(at.key()) && seen.insert(at.key()).second) doomed.push_back(at);
  if (doomed.empty()) return core::ok();
  std::sort(doomed.begin(), doomed.end());
  if (auto st = store_.delete_records(doomed); !st) return core::fail("stale cleanup failed: " + st.error().display());
  out_.lines.push_back("removed " + std::to_string(doomed.size()) + " stale message record(s)");
  return core::ok();
}

// Copies in Junk of the same message (same server folder and uid): the one
// in the highest seat stays.
core::Status Run::dedupe_junk() {
  if (!junk_) return core::ok();
  std::map<std::pair<std::string, uint32_t>, Czyx> best;
  std::vector<Czyx> doomed;
  for (const auto& at : store_.keys()) {
    if (at.c != 70 || at.z != *junk_) continue;
    StoredMsg m = detail::read_stored(store_, at);
    if (!m.uid || *m.uid == 0) continue;
    std::string who;
    if (m.src) who = "s" + m.src->key() + ";" + (m.src->uidvalidity ? std::to_string(*m.src->uidvalidity) : "");
    else if (m.old_src) who = "o" + std::to_string(m.old_src->account.size()) + ":" + m.old_src->account + "/" + m.old_src->folder;
    else continue;
    auto key = std::make_pair(who, *m.uid);
    auto it = best.find(key);
    if (it == best.end()) {
      best.emplace(key, at);
    } else if (std::make_pair(at.y, at.x) > std::make_pair(it->second.y, it->second.x)) {
      doomed.push_back(it->second);
      it->second = at;
    } else {
      doomed.push_back(at);
    }
  }
  if (doomed.empty()) return core::ok();
  std::sort(doomed.begin(), doomed.end());
  if (auto st = store_.delete_records(doomed); !st) return core::fail("junk dedupe failed: " + st.error().display());
  out_.lines.push_back("removed " + std::to_string(doomed.size()) + " duplicate junk copy(ies)");
  return core::ok();
}

void Run::train() {
  spam::Model stored_model = detail::load_model(store_);
  if (stored_model.seen.empty()) {
    for (const auto& at : store_.keys()) {
      if (at.c != 70 || at.z == 0 || at.y == 0) continue;
      if (written_keys_.count(at.key())) continue;  // its item is in the run's own list already
      bool junk = junk_ && at.z == *junk_;
      bool good = !junk && inbox_ && at.z == *inbox_;
      if (!junk && !good) continue;
      auto j = docs::read_json(store_, at);
      if (!j || !j->is_object()) continue;
      auto uid = j->find("uid");
      if (uid == j->end() || !uid->is_number_integer() || uid->get<int64_t>() <= 0) continue;
      if (good) {
        auto sp = j->find("spam");
        if (sp != j->end() && !sp->is_null()) continue;
        bool strong = false;
        if (auto sc = j->find("scan"); sc != j->end() && sc->is_array())
          for (const auto& f : *sc)
            if (f.is_object() && f.contains("weight") && f["weight"].is_number() && f["weight"].get<double>() >= 0.8)
              strong = true;
        if (strong) continue;
      }
      auto str = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // The key names the server folder, so mail trained once is not
      // trained again under another account label.
      SourceFolder src;
      if (auto known = source_of(*j)) {
        src = *known;
      } else {
        const PlanRow* r = row_by_plane(plan_, at.z);
        src = source_for(r ? *r : PlanRow{}, std::nullopt);
        if (auto f = str(kSrcFolderKey); !f.empty()) src.folder = f;
      }
      items_.push_back(spam::TrainItem{train_key(junk, src, uid->get<uint32_t>()),
                                       str("subject") + "\n" + str("text"), junk});
    }
  }
  if (banned_) {
    if (auto st = detail::save_model(store_, model_); !st) out_.lines.push_back("spam model save failed: " + st.error());
  }
  if (items_.empty()) return;
  auto n = detail::train_many(store_, items_);
  if (!n) {
    out_.lines.push_back("spam training failed: " + n.error());
  } else if (n.value() > 0) {
    out_.lines.push_back("trained the local spam model on " + std::to_string(n.value()) + " message(s)");
  }
}

}  // namespace

std::string short_duration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns < 0) ns = 0;
  auto fmt = [](long long v, long long unit, const char* suffix) {
    std::string out = std::to_string(v / unit);
    long long frac = v % unit;
    if (frac) {
      std::string digits = std::to_string(frac);
      std::string pad(std::to_string(unit).size() - 1 - digits.size(), '0');
      digits = pad + digits;
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + suffix;
  };
  if (ns >= 1000000000LL) return fmt(ns, 1000000000LL, "s");
  if (ns >= 1000000LL) return fmt(ns, 1000000LL, "ms");
  if (ns >= 1000LL) return fmt(ns, 1000LL, "\u00b5s");
  return std::to_string(ns) + "ns";
}

core::Result<SyncOutcome> sync_account(atrest::AtRest& store, const SyncRequest& request, const Progress& progress) {
  Run run(store, request, progress);
  return run.go();
}

core::Result<SyncOutcome> sync_account(atrest::AtRest& store, const std::string& account, const std::string& host,
                                       uint16_t port, const std::string& user, const std::string& secret,
                                       std::size_t keep, bool verify, bool xoauth2, const Progress& progress,
                                       const std::optional<std::string>& only_folder) {
  SyncRequest req;
  req.account = account;
  req.server = server(host, port, user, secret, verify, xoauth2);
  req.keep = keep;
  req.only_folder = only_folder;
  return sync_account(store, req, progress);
}

}  // namespace sorvaline::sync
