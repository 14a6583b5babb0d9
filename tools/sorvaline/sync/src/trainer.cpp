#include "trainer.h"

namespace sorvaline::sync::detail {
namespace {

// Messages handed over at once, and batches waiting to be counted before
// add() waits: 256 messages ride out a burst of small ones in little memory
// (at most 500 tokens each).
constexpr std::size_t kBatch = 32;
constexpr std::size_t kQueued = 256 / kBatch;

}  // namespace

Trainer::Trainer(const std::vector<std::string>& seen) : stored_seen_(seen) {}

Trainer::~Trainer() { close_and_join(); }

void Trainer::close_and_join() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Trainer::add(std::string key, spam::Tokens&& tokens, bool spam) {
  if (!seen_made_) {
    seen_.insert(stored_seen_.begin(), stored_seen_.end());
    seen_made_ = true;
  }
  if (!seen_.insert(key).second) return false;
  sums_.keys.emplace_back(std::move(key), spam);
  batch_.push_back(Job{std::move(tokens), spam});
  if (batch_.size() == kBatch) hand_over();
  return true;
}

void Trainer::hand_over() {
  if (batch_.empty()) return;
  if (!thread_.joinable()) thread_ = std::thread([this] { count_all(); });
  std::unique_lock<std::mutex> lk(mu_);
  room_cv_.wait(lk, [&] { return queue_.size() < kQueued; });
  queue_.push_back(std::move(batch_));
  lk.unlock();
  work_cv_.notify_one();
  batch_.clear();  // a moved-from vector, ready for the next batch
  batch_.reserve(kBatch);
}

void Trainer::count_all() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed, and everything counted
    std::vector<Job> jobs = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    room_cv_.notify_one();
    for (const Job& job : jobs) spam::count_tokens(sums_, job.tokens, job.spam);
    lk.lock();
  }
}

spam::TrainSums Trainer::finish() {
  hand_over();
  close_and_join();
  return std::move(sums_);
}

}  // namespace sorvaline::sync::detail
