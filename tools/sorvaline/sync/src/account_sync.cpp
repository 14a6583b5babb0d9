// The account sync run: sign in, list, plan, then the steps of steps.h
// (fetch per folder, file, sweep, train), the folder table, one flush.
// A record is matched to its server message by server, user, folder,
// UIDVALIDITY and uid, never by the account label and never by uid alone
// (records of the account's earlier sign-ins are checked against the
// server once: sign_in_step.cpp); a message keeps its seat, new ones take free seats, so planes the run
// does not fetch (local Junk, Newsletters, rule targets, the desktop
// program's own messages) lose nothing.
#include "sorvaline/sync/account_sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "steps.h"
#include "base/ascii.h"
#include "core/util.h"

namespace sorvaline::sync {
namespace {

using Clock = std::chrono::steady_clock;

std::string last_segment(const std::string& name) {
  std::size_t p = name.find_last_of("/\\");
  return p == std::string::npos ? name : name.substr(p + 1);
}

bool takes_only(const std::string& name, const std::string& only) {
  return base::ascii_lower(name) == base::ascii_lower(only) || base::ascii_lower(last_segment(name)) == base::ascii_lower(only);
}

// Counts per plan row: the plane's records once this run is done.
void count_lines(std::vector<std::string>& lines, const Plan& plan, const detail::Held& held,
                 std::span<const detail::FolderWork> folders, const std::set<uint32_t>& written,
                 std::size_t junk_count) {
  std::map<uint8_t, std::size_t> count;
  std::set<uint32_t> doomed;
  for (const auto& w : folders)
    for (const auto& at : w.stale) doomed.insert(at.key());
  for (const auto& m : held.stored)
    if (!doomed.count(m.at.key()) && !written.count(m.at.key())) ++count[m.at.z];
  for (uint32_t k : written) ++count[Czyx::from_key(k).z];
  for (const auto& r : plan.rows) lines.push_back(r.name + ": " + std::to_string(count[r.index]) + " message(s) in the store");
  if (junk_count) lines.push_back(std::to_string(junk_count) + " message(s) filed as junk");
}

core::Result<SyncOutcome> run(atrest::AtRest& store, const SyncRequest& req, const Progress& progress) {
  SyncOutcome out;
  detail::Cutter cutter(req.stop, req.deadline);
  detail::RunContext ctx{req,           out.lines, out.failed, out.replaced, out.replaced_from,
                         std::getenv("TC_SYNC_TRACE") != nullptr, &cutter};
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  auto start = Clock::now();
  auto mark = start;
  auto step = [&](const std::string& what) {
    ctx.trace_line("TRACE " + short_duration(Clock::now() - start) + " +" + short_duration(Clock::now() - mark) + " " + what);
    mark = Clock::now();
  };
  if (cutter.is_cut()) return cutter.error();
  const auto& srv = req.server;
  say("connecting to " + srv.host + ":" + std::to_string(srv.port) + "\u2026");
  auto session = login_session(srv);
  if (!session) return session.take_error();
  imap::Session& s = **session;
  cutter.add(&s.transport());
  // Forgets every connection before any of them closes.
  struct Forget {
    detail::Cutter& c;
    ~Forget() { c.forget_all(); }
  } forget_first{cutter};
  if (cutter.is_cut()) return cutter.error();
  say("signed in to " + srv.host + ":" + std::to_string(srv.port));
  step(srv.host + ": login");
  detail::finish_pending_deletes(store, s, ctx);
  if (cutter.is_cut()) return cutter.error();

  // With CONDSTORE and LIST-STATUS the one LIST also tells each folder's
  // state, so a folder the server proves unchanged need not be selected.
  // A run of one folder asks the same LIST, so both read every folder alike.
  const bool with_status = s.has_capability("CONDSTORE") && s.has_capability("LIST-STATUS");
  auto listed = s.list("", "*", with_status ? "MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ" : "");
  if (cutter.is_cut()) return cutter.error();
  if (!listed) return core::fail("LIST failed: " + listed.error());
  step(srv.host + ": LIST");
  std::vector<ListedFolder> folders;
  std::map<std::string, imap::FolderStatus> status;
  for (auto& e : listed.value()) {
    if (e.status) status.emplace(e.name, *e.status);
    folders.push_back(ListedFolder{e.name, e.attributes});
  }

  // plan
  std::function<bool(const std::string&)> synced;
  if (req.only_folder) synced = [&](const std::string& name) { return takes_only(name, *req.only_folder); };
  auto planned = build_plan(store, folders, req.account, out.lines, synced);
  if (!planned.ok()) return planned.take_error();
  Plan plan = std::move(planned.value());
  std::size_t on_server = std::count_if(plan.rows.begin(), plan.rows.end(), [](const PlanRow& r) { return r.on_server; });
  say(std::to_string(on_server) + " folder(s) to fetch");
  std::vector<Rule> filing = rules(store);
  step("plan and rules");
  const std::uint64_t held_at = store.store().last_seq();
  auto summary = detail::stored_from_summary(store);
  std::optional<std::uint64_t> summary_seq = summary ? std::optional<std::uint64_t>(summary->seq) : std::nullopt;
  std::string held_how = summary ? "from the summary, " + std::to_string(summary->reread) + " read again" : "every record read";
  std::vector<detail::FolderMark> taken_marks;
  if (summary) taken_marks = summary->marks;
  // Marks prove a folder unchanged only over a store as it was when they
  // were saved.
  const bool whole = summary && summary->seq == store.store().last_seq();
  detail::Held held = detail::hold(summary ? std::move(summary->stored) : detail::scan_mail_plane(store));
  if (whole) held.marks = taken_marks;
  detail::hold_earlier(store, ctx, held);
  step("hold (" + std::to_string(held.stored.size()) + " stored, " + held_how + ")");

  // fetch: over the rows as planned, before any local Junk is seated. The
  // preparer works on each message while the next ones arrive, and a
  // filing thread writes the prepared ones in order meanwhile: this thread
  // only reads the server.
  detail::Fetched fetched;
  const auto threads = detail::run_threads(req.cores ? req.cores : core::usable_cores());
  detail::ExtraSession extra{req.open_second_session, nullptr, false, threads.second_session};
  Forget forget_extra{cutter};  // destroyed before `extra`
  detail::Judging judging = detail::load_judging(store, srv.host);
  step("spam model and settings");
  const Plan as_planned = plan;
  detail::Filer filer(store, ctx, plan, held, held.seats, judging);
  core::Status filing_failed;           // read once the filing thread is joined
  std::atomic<bool> filing_stopped = false;
  bool store_changed = false;
  {
    detail::Preparer prep(ctx, as_planned, filing, judging, store, req.fetch_budget, threads.preparers);
    std::jthread filing_thread([&] {
      // Filed messages wait to be written as one run while more are ready;
      // the run is written before this thread waits, so a message counts
      // as taken (drain) only once it is stored.
      std::size_t waiting = 0;
      auto stop = [&](core::Status& st) {
        filing_failed = std::move(st);
        filing_stopped = true;
        prep.cancel();
      };
      auto write_run = [&] {
        core::Status st = filer.write_run();
        if (!st) {
          stop(st);
          return false;
        }
        prep.taken(std::exchange(waiting, 0));
        return true;
      };
      for (;;) {
        auto p = prep.ready_next();
        if (!p) {
          if (!write_run()) return;
          if (!(p = prep.next())) break;
        }
        core::Status st = filer.file(*p);
        if (!st) {
          stop(st);
          return;
        }
        ++waiting;
        if (filer.run_full() && !write_run()) return;
      }
      (void)write_run();
    });
    // On every way out the filing thread is let go before it is joined.
    struct Release {
      detail::Preparer& p;
      ~Release() { p.close(); }
    } release{prep};
    // Between two folders: everything fetched is filed and the table
    // written, then the caller may let others at the store. False when one
    // of them wrote to it meanwhile.
    bool first = true;
    auto let_others_in = [&] {
      prep.drain();
      if (filing_stopped) return true;
      (void)write_table(store, plan.rows);  // written again at the end, failure reported there
      const std::uint64_t seq = store.store().last_seq();
      req.between_folders();
      return store.store().last_seq() == seq;
    };
    for (const auto& row : as_planned.rows) {
      if (!row.on_server) continue;
      if (req.only_folder && !takes_only(row.name, *req.only_folder)) continue;
      if (filing_stopped || cutter.is_cut()) break;
      if (!first && req.between_folders && !let_others_in()) {
        store_changed = true;
        break;
      }
      if (cutter.is_cut()) break;
      first = false;
      ++out.folders;
      say("fetching " + row.name + "\u2026");
      auto it = status.find(row.name);
      auto mark = detail::listed_mark(ctx, row, it == status.end() ? std::nullopt : std::optional(it->second));
      if (mark && detail::proven_unchanged(ctx, row, held, *mark, fetched)) {
        ctx.trace_line("TRACE skip " + row.name + " (as listed when last read whole)");
        continue;
      }
      if (auto st = detail::fetch_folder(s, extra, ctx, row, held, mark, prep, fetched); !st) {
        prep.cancel();
        if (cutter.is_cut()) return cutter.error();
        return st.take_error();
      }
    }
    if (!req.only_folder && !filing_stopped && !store_changed && !cutter.is_cut())
      detail::drop_unlisted_earlier(ctx, as_planned, held, fetched);
    step("fetch");
  }
  if (!filing_failed) return filing_failed.take_error();
  // What was fetched is filed; the rest of the run needs a whole picture.
  if (cutter.is_cut()) {
    (void)store.flush();
    return cutter.error();
  }
  auto filed = filer.finish(std::move(judging.model));
  out.stored = filed.stored;
  if (store_changed) {
    if (auto st = store.flush(); !st) return core::fail("flush failed: " + st.error().display());
    out.store_changed = true;
    out.records = store.keys().size();
    return out;
  }
  step("prepare and file");

  CORE_TRY(detail::apply_reflags(store, fetched.folders));
  count_lines(out.lines, plan, held, fetched.folders, filed.written, filed.junk_count);

  // sweep and train
  CORE_TRY(detail::sweep(store, ctx, plan, held, fetched.folders, filed.written));
  CORE_TRY(detail::dedupe_junk(store, ctx, filed.junk));
  CORE_TRY(detail::drop_local_twins(store, ctx, held, filed));
  step("sweep");
  detail::train(store, ctx, plan, filed);
  step("train");
  CORE_TRY(write_table(store, plan.rows));
  if (auto st = store.flush(); !st) return core::fail("flush failed: " + st.error().display());
  step("table and flush");
  // Saved only now: the number it names must be of writes on disk.
  std::optional<std::vector<detail::FolderMark>> marks;
  if (!req.only_folder) marks = std::move(fetched.marks);
  detail::save_summary(store, held_at, summary_seq, held.stored, filed.forms, std::move(marks), taken_marks,
                       [&](const std::string& l) { ctx.trace_line(l); });
  step("summary");
  (void)s.logout();
  if (extra.session) (void)extra.session->logout();
  out.records = store.keys().size();
  std::string done = "done: " + std::to_string(out.stored) + " message(s) from " + std::to_string(out.folders) + " folder(s)";
  for (std::size_t i = 0; i < fetched.unstored.size(); ++i)
    done += (i ? ", " : "; not stored: ") + fetched.unstored[i];
  say(done);
  return out;
}

}  // namespace

std::string failed_names(const SyncOutcome& o) {
  std::string out;
  for (const auto& f : o.failed) out += (out.empty() ? "" : ", ") + f.folder;
  return out;
}

std::string failed_folders(const std::vector<FolderFailure>& failed) {
  std::string out;
  for (const auto& f : failed) out += (out.empty() ? "" : ", ") + f.folder + " (" + f.error + ")";
  return out;
}

std::string replaced_note(const SyncOutcome& o) {
  if (o.replaced == 0) return "";
  std::string from;
  for (const auto& s : o.replaced_from) from += (from.empty() ? "" : ", ") + s;
  return "replaced " + std::to_string(o.replaced) + (o.replaced == 1 ? " message" : " messages") + " stored under the earlier sign-in (" + from + ")";
}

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
  return run(store, request, progress);
}


namespace detail {

void RunContext::trace_line(const std::string& s) const {
  if (trace) std::cerr << req.trace_prefix + s + "\n" << std::flush;
}

std::optional<Czyx> Seats::take_free(uint8_t z) {
  auto& used = taken_[z];
  uint32_t& next = cursor_[z];
  while (next < kSeatsPerPlane && used.count(next)) ++next;
  if (next >= kSeatsPerPlane) return std::nullopt;
  auto at = message_seat(z, next);
  used.insert(next);
  return at;
}

Held hold(std::vector<StoredMsg> stored) {
  Held h;
  h.stored = std::move(stored);
  for (std::size_t i = 0; i < h.stored.size(); ++i) {
    const StoredMsg& m = h.stored[i];
    h.seats.occupy(m.at);
    // Records without source keys are local: no server message is matched
    // to them, so fetch and sweep leave them alone.
    if (m.src) h.by_source[m.src->key()].push_back(i);
    else if (m.old_src) h.by_old_folder[m.old_src->folder].push_back(i);
  }
  return h;
}

}  // namespace detail

}  // namespace sorvaline::sync
