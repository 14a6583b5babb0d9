#include "fetch_bodies.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sorvaline::sync::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The ids a batch asks for, sorted once, and which of them an answer was
// taken for: a lookup per answer, without a tree node per message.
class TakenIds {
 public:
  explicit TakenIds(const std::vector<FetchWant>& wants) {
    for (const auto& w : wants) ids_.push_back(w.id);
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    taken_.assign(ids_.size(), false);
  }
  bool has(uint32_t id) const {
    auto i = index(id);
    return i && taken_[*i];
  }
  // False for an id the batch did not ask for, or one taken already.
  bool take(uint32_t id) {
    auto i = index(id);
    if (!i || taken_[*i]) return false;
    taken_[*i] = true;
    ++count_;
    return true;
  }
  std::size_t size() const { return count_; }

 private:
  std::optional<std::size_t> index(uint32_t id) const {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - ids_.begin());
  }
  std::vector<uint32_t> ids_;
  std::vector<bool> taken_;
  std::size_t count_ = 0;
};

// One batch and what of it has reached the preparer: its slots are
// first_slot .. first_slot + wants.size() - 1, filled in the order the
// answers come, so a batch taken over by the other session goes on where
// it stopped.
struct BatchRun {
  std::vector<FetchWant> wants;
  std::optional<std::size_t> first_slot;  // reserved when first claimed
  TakenIds taken;
  std::size_t filled = 0;
};

void release_rest(Preparer& prep, const BatchRun& b) {
  if (!b.first_slot) return;
  for (std::size_t k = b.filled; k < b.wants.size(); ++k) prep.release(*b.first_slot + k);
}

// Each message goes to the preparer as soon as it is read, so its
// translation overlaps the rest of the answer.
core::Status fetch_batch(imap::Session& s, const RunContext& ctx, BatchRun& b, const SelectedFolder& f,
                         Preparer& prep) {
  std::vector<uint32_t> ids;
  std::size_t announced = 0, count = 0;
  for (const auto& w : b.wants) {
    if (b.taken.has(w.id)) continue;
    ids.push_back(w.id);
    announced += w.size ? *w.size : kUnknownSize;
    ++count;
  }
  if (ids.empty()) return core::ok();
  // Room for what the sizes announced plus the envelopes and framing; a
  // server that sends much more is cut off, not buffered.
  imap::CommandLimits lim = s.limits();
  lim.max_untagged = count * 4 + 1000;
  lim.max_bytes = std::min<std::size_t>(announced + announced / 4 + count * 65536 + (1u << 20),
                                        imap::kMaxResponseBytes);
  lim.total = std::max(lim.total, std::chrono::milliseconds(announced / 256));  // 256 KB/s at least
  std::size_t got = 0;
  auto t0 = Clock::now();
  auto st = s.fetch(range_text(ids), "(UID ENVELOPE FLAGS BODY.PEEK[])", f.by_uid, [&](imap::FetchData&& d) {
    // Only answers for what was asked, each once: a server cannot make the
    // run hold more messages than it asked for.
    if (!d.body && !d.envelope) return;  // an unsolicited flag update
    uint32_t id = f.by_uid ? d.uid.value_or(0) : d.seq;
    if (!b.taken.take(id)) return;
    ++got;
    prep.add_at(*b.first_slot + b.filled++, std::move(d), f.row.index, f.src);
  }, &lim);
  if (!st) return st.take_error();
  ctx.trace_line("TRACE fetch " + f.row.name + " took " + short_duration(Clock::now() - t0) + " (" +
                 std::to_string(got) + " msg)");
  return core::ok();
}

// Which session fetches which batch. Batches are claimed in order (and get
// their slots then), each session holding one at a time; a batch may start
// only when every batch two or more before it is fetched, so a session
// racing ahead holds at most one batch beyond the other's. A batch the
// second session fails on goes back to the first.
class BatchBoard {
 public:
  explicit BatchBoard(std::vector<std::vector<FetchWant>> batches) {
    for (auto& b : batches) {
      TakenIds taken(b);
      runs_.push_back(BatchRun{std::move(b), std::nullopt, std::move(taken), 0});
    }
    done_.assign(runs_.size(), false);
  }

  std::optional<std::size_t> claim(bool first, Preparer& prep) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopped_) return std::nullopt;
      if (first && !retry_.empty()) {
        std::size_t i = retry_.front();
        retry_.pop_front();
        return i;
      }
      if (next_ < runs_.size()) {
        if (done_prefix_ + 1 >= next_) {
          std::size_t i = next_++;
          runs_[i].first_slot = prep.reserve(runs_[i].wants.size());
          if (!first) helper_holds_ = true;
          return i;
        }
      } else if (!first || (!helper_holds_ && retry_.empty())) {
        return std::nullopt;
      }
      cv_.wait(lk);
    }
  }

  void finished(std::size_t i, bool first) {
    {
      std::lock_guard lk(mu_);
      done_[i] = true;
      while (done_prefix_ < done_.size() && done_[done_prefix_]) ++done_prefix_;
      if (!first) helper_holds_ = false;
    }
    cv_.notify_all();
  }

  // The second session failed on batch i (or, with none, before any).
  void give_back(std::optional<std::size_t> i) {
    {
      std::lock_guard lk(mu_);
      if (i) retry_.push_back(*i);
      helper_holds_ = false;
    }
    cv_.notify_all();
  }

  // The first session failed: nothing more is claimed.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  BatchRun& at(std::size_t i) { return runs_[i]; }  // the claimer's alone while claimed
  std::vector<BatchRun>& runs() { return runs_; }   // once both sessions are done

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BatchRun> runs_;
  std::vector<bool> done_;
  std::deque<std::size_t> retry_;
  std::size_t next_ = 0, done_prefix_ = 0;
  bool helper_holds_ = false, stopped_ = false;
};

// The second session's side: sign in unless it already is, SELECT the same
// folder, and fetch batches until none is left. Any failure gives the
// session up for the run; the first session fetches the rest.
void help(ExtraSession& extra, BatchBoard& board, const RunContext& ctx, const SelectedFolder& f, Preparer& prep) {
  auto give_up = [&](const std::string& why, std::optional<std::size_t> batch) {
    ctx.trace_line("TRACE second session given up: " + why);
    if (extra.session && ctx.cutter) ctx.cutter->forget(&extra.session->transport());
    extra.session.reset();
    extra.failed = true;
    board.give_back(batch);
  };
  if (!extra.session) {
    auto t0 = Clock::now();
    auto opened = extra.open ? extra.open(ctx.req.server) : login_session(ctx.req.server);
    if (!opened) return give_up(opened.error(), std::nullopt);
    extra.session = std::move(opened.value());
    if (ctx.cutter) ctx.cutter->add(&extra.session->transport());
    ctx.trace_line("TRACE second session login took " + short_duration(Clock::now() - t0));
  }
  auto info = extra.session->select(f.row.name);
  if (!info) return give_up("select " + f.row.name + " failed: " + info.error(), std::nullopt);
  if (info->uidvalidity != f.src.uidvalidity) return give_up(f.row.name + ": another UIDVALIDITY", std::nullopt);
  while (auto i = board.claim(false, prep)) {
    BatchRun& b = board.at(*i);
    if (auto st = fetch_batch(*extra.session, ctx, b, f, prep); !st) return give_up(st.error(), *i);
    release_rest(prep, b);
    board.finished(*i, false);
  }
}

}  // namespace

std::vector<std::vector<FetchWant>> fetch_batches(const std::vector<FetchWant>& wants, std::size_t budget) {
  std::vector<std::vector<FetchWant>> out;
  std::size_t sum = 0;
  for (const auto& w : wants) {
    std::size_t size = w.size ? *w.size : kUnknownSize;
    if (out.empty() || (!out.back().empty() && (sum + size > budget || out.back().size() >= kMaxBatch))) {
      out.emplace_back();
      sum = 0;
    }
    out.back().push_back(w);
    sum += size;
  }
  return out;
}

std::string range_text(const std::vector<uint32_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ids[i]);
    if (j > i) {
      out += ':';
      out += std::to_string(ids[j]);
    }
    i = j + 1;
  }
  return out;
}

BodiesFetched fetch_bodies(imap::Session& s, ExtraSession& extra, const RunContext& ctx, const SelectedFolder& f,
                           const std::vector<FetchWant>& wants, Preparer& prep) {
  const std::size_t budget = ctx.req.fetch_budget;
  auto batches = fetch_batches(wants, budget);
  // Two sessions share the budget: each batch gets half, so the bytes of
  // the two FETCHes under way stay within one budget.
  bool two = batches.size() > 1 && f.by_uid && f.src.uidvalidity && extra.wanted && !extra.failed;
  if (two) batches = fetch_batches(wants, std::max<std::size_t>(budget / 2, 1));
  BatchBoard board(std::move(batches));
  BodiesFetched out;
  {
    std::jthread helper;
    if (two) {
      helper = std::jthread([&] { help(extra, board, ctx, f, prep); });
    }
    while (auto i = board.claim(true, prep)) {
      BatchRun& b = board.at(*i);
      if (auto st = fetch_batch(s, ctx, b, f, prep); !st) {
        // Batches already fetched are kept; the folder's old records stay
        // until a run reads the whole window.
        out.error = st.error();
        board.stop();
        break;
      }
      release_rest(prep, b);
      board.finished(*i, true);
    }
  }  // the helper is joined: every batch is now the first session's
  for (const auto& b : board.runs()) {
    release_rest(prep, b);
    out.taken += b.taken.size();
    if (b.first_slot)
      for (const auto& w : b.wants)
        if (!b.taken.has(w.id)) out.unanswered.push_back(w.id);
  }
  return out;
}

}  // namespace sorvaline::sync::detail
