#include "prepare.h"

#include <algorithm>

#include "base/ascii.h"
#include "sorvaline/spam/judge.h"
#include "sorvaline/spam/scan.h"
#include "spam_io.h"
#include "steps.h"

namespace sorvaline::sync::detail {
namespace {

// The plan row a filing rule sends the message to: this account's row of
// that name first, then one of no account, then another account's.
std::optional<std::pair<uint8_t, std::string>> rule_row(const RunContext& ctx, const Plan& plan,
                                                        std::span<const Rule> rules, const Prepped& p) {
  if (auto target = rule_target(rules, p.from, p.subject, p.translated.headers)) {
    std::string want = base::ascii_lower(*target);
    const PlanRow* best = nullptr;
    int rank = 9;
    for (const auto& r : plan.rows) {
      if (base::ascii_lower(r.name) != want) continue;
      int rk = r.account == ctx.req.account ? 0 : r.account.empty() ? 1 : 2;
      if (rk < rank) {
        rank = rk;
        best = &r;
      }
    }
    if (best) return std::make_pair(best->index, best->name);
  }
  return std::nullopt;
}

// Filing records a verdict only for these; every other body is final as
// prepared, and its HTML is not needed again.
bool may_record_verdict(const Prepped& p, bool trusted) {
  if (p.rule) return base::ascii_lower(p.rule->second) == "junk";
  return !trusted && p.judged.has_value();
}

}  // namespace

Judging load_judging(const atrest::AtRest& store, const std::string& host) {
  Judging j;
  j.trusted = trusts_server_filters(host);
  j.settings = spam_settings(store);
  j.model = load_model(store);
  j.model.min = j.settings.min;
  return j;
}

void prepare(Prepped& p, const RunContext& ctx, const Plan& plan, std::span<const Rule> rules, const Judging& j,
             const atrest::AtRest& store) {
  p.rule = rule_row(ctx, plan, rules, p);
  const auto& t = p.translated;
  p.findings = spam::scan(p.subject, p.from, t.headers, t.text, t.html, t.attachments, spam::facts_of(t.attachment_info));
  if (!p.rule)
    p.judged = spam::judge(j.model, spam::Message{p.from, p.subject, t.text, t.headers, p.findings},
                           spam::SenderLists{j.settings.allowed, j.settings.blocked}, j.trusted);
  p.verdict.reset();
  // Each worker writes every body into the memory the last one used: a
  // fresh buffer per message faulted in new pages for every record.
  thread_local std::string body;
  record_body_into(body, p, ctx.req.account);
  p.body_size = body.size();
  if (auto sealed = store.seal(atrest::view(body)); sealed.ok()) p.sealed = std::move(*sealed);
  if (!may_record_verdict(p, j.trusted)) std::string().swap(p.translated.html);
  // Counted for training only if filing trains it; tokenized here, off
  // the filing thread, as training would tokenize it.
  p.train_tokens = spam::tokenize_training(p.subject, t.text);
}

RunThreads run_threads(std::size_t cores) {
  return {std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4), cores >= 3};
}

Preparer::Preparer(const RunContext& ctx, const Plan& plan, std::span<const Rule> rules, const Judging& judging,
                   const atrest::AtRest& store, std::size_t budget, std::size_t workers)
    : ctx_(ctx), plan_(plan), rules_(rules), judging_(judging), store_(store), budget_(budget) {
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
    threads_.emplace_back([this](std::stop_token st) { work(st); });
}

Preparer::~Preparer() {
  for (auto& t : threads_) t.request_stop();
  work_cv_.notify_all();
  threads_.clear();  // joins
}

std::size_t Preparer::reserve(std::size_t n) {
  std::lock_guard lk(mu_);
  std::size_t first = base_ + slots_.size();
  slots_.resize(slots_.size() + n);
  if (closed_)
    for (std::size_t i = 0; i < n; ++i) slots_[first - base_ + i].state = SlotState::released;
  return first;
}

void Preparer::add_at(std::size_t slot, imap::FetchData&& d, uint8_t plane, const SourceFolder& src) {
  std::size_t bytes = d.body ? d.body->size() : 0;
  std::unique_lock lk(mu_);
  // Workers empty the queue whatever the slot order, so a thread filling
  // later slots never holds up the one that fills the slot next() waits for.
  // A reader that finds the queue full waits until it is half empty: the
  // reader and the workers then take turns in runs of messages, where a
  // wake-up per message cost a switch of threads per message.
  if (!cancelled_ && queued_bytes_ != 0 && queued_bytes_ + bytes > budget_)
    room_cv_.wait(lk, [&] { return cancelled_ || queued_bytes_ == 0 || queued_bytes_ + bytes <= budget_ / 2; });
  if (cancelled_ || closed_) return;
  Slot* s = slot_at(slot);
  if (!s || s->state != SlotState::open) return;
  queue_at(lk, slot, std::move(d), plane, src);
}

void Preparer::release(std::size_t slot) {
  {
    std::lock_guard lk(mu_);
    Slot* s = slot_at(slot);
    if (!s || s->state != SlotState::open) return;
    s->state = SlotState::released;
  }
  done_cv_.notify_all();
}

Preparer::Slot* Preparer::slot_at(std::size_t slot) {
  if (slot < base_ || slot - base_ >= slots_.size()) return nullptr;
  return &slots_[slot - base_];
}

void Preparer::queue_at(std::unique_lock<std::mutex>& lk, std::size_t slot, imap::FetchData&& d, uint8_t plane,
                        const SourceFolder& src) {
  std::size_t bytes = d.body ? d.body->size() : 0;
  queue_.push_back(Job{slot, std::move(d), plane, src, bytes});
  slot_at(slot)->state = SlotState::queued;
  queued_bytes_ += bytes;
  lk.unlock();
  work_cv_.notify_one();
}

void Preparer::work(std::stop_token stop) {
  for (;;) {
    std::unique_lock lk(mu_);
    // A stopped preparer drops what is still queued: its owner has failed.
    if (!work_cv_.wait(lk, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    Prepped p = prep_message(std::move(job.data), job.plane, job.src);
    prepare(p, ctx_, plan_, rules_, judging_, store_);
    lk.lock();
    queued_bytes_ -= job.bytes;
    if (Slot* s = cancelled_ ? nullptr : slot_at(job.slot)) {
      s->prepped = std::move(p);
      s->state = SlotState::ready;
    }
    const bool room = queued_bytes_ <= budget_ / 2;
    const bool wake_taker = queue_.empty() || ready_run_at_front() >= kWakeRun;
    lk.unlock();
    if (room) room_cv_.notify_all();
    if (wake_taker) done_cv_.notify_all();
  }
}

// Messages ready at the front, counted up to kWakeRun: the taker is woken
// for a run of them, or when the workers have nothing left to do, rather
// than for each one.
std::size_t Preparer::ready_run_at_front() const {
  std::size_t n = 0;
  for (auto it = slots_.begin(); it != slots_.end() && n < kWakeRun; ++it, ++n)
    if (it->state != SlotState::ready && it->state != SlotState::released) break;
  return n;
}

// Called with mu_ held: the front's message if it is prepared, passing
// over released slots; nothing once the front still waits.
std::optional<Prepped> Preparer::pop_ready() {
  while (!cancelled_ && !slots_.empty() &&
         (slots_.front().state == SlotState::ready || slots_.front().state == SlotState::released)) {
    Slot front = std::move(slots_.front());
    slots_.pop_front();
    ++base_;
    if (front.state == SlotState::ready) {
      ++given_;
      return std::move(front.prepped);
    }
  }
  return std::nullopt;
}

std::optional<Prepped> Preparer::next() {
  std::unique_lock lk(mu_);
  for (;;) {
    done_cv_.wait(lk, [&] {
      if (cancelled_ || (closed_ && slots_.empty())) return true;
      return !slots_.empty() &&
             (slots_.front().state == SlotState::ready || slots_.front().state == SlotState::released);
    });
    if (cancelled_ || slots_.empty()) return std::nullopt;
    if (auto p = pop_ready()) return p;
  }
}

std::optional<Prepped> Preparer::ready_next() {
  std::lock_guard lk(mu_);
  return pop_ready();
}

void Preparer::taken(std::size_t n) {
  {
    std::lock_guard lk(mu_);
    taken_ += n;
  }
  done_cv_.notify_all();
}

void Preparer::drain() {
  std::unique_lock lk(mu_);
  for (Slot& s : slots_)
    if (s.state == SlotState::open) s.state = SlotState::released;
  done_cv_.notify_all();
  done_cv_.wait(lk, [&] { return cancelled_ || (slots_.empty() && given_ == taken_); });
}

void Preparer::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Slot& s : slots_)
      if (s.state == SlotState::open) s.state = SlotState::released;
  }
  done_cv_.notify_all();
}

void Preparer::cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    for (const Job& j : queue_) queued_bytes_ -= j.bytes;  // jobs under way take theirs off when done
    queue_.clear();
    slots_.clear();
  }
  room_cv_.notify_all();
  done_cv_.notify_all();
}

}  // namespace sorvaline::sync::detail
