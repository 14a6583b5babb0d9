// The run's own training, counted on a thread of its own while the run
// files: the filing thread hands over each message's tokens (made by the
// prepare workers) and goes on; the model is merged and saved once, after
// the run, from the sums (spam::train_summed).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sorvaline/spam/model.h"

namespace sorvaline::sync::detail {

class Trainer {
 public:
  // `seen`: the stored model's keys; a message with one of them, or with a
  // key handed over before, is not trained again. Read at the first add(),
  // so a run that files nothing never looks them up; it must live until then.
  explicit Trainer(const std::vector<std::string>& seen);
  ~Trainer();
  Trainer(const Trainer&) = delete;
  Trainer& operator=(const Trainer&) = delete;

  // Takes one message; waits while many are still to be counted, so what
  // is held stays small. False when its key was seen. Messages go to the
  // counting thread in batches: one wake-up per message cost more than
  // counting a short one.
  bool add(std::string key, spam::Tokens&& tokens, bool spam);
  // Every message handed over, counted; the thread is joined. Call once.
  spam::TrainSums finish();

 private:
  struct Job {
    spam::Tokens tokens;
    bool spam;
  };
  void hand_over();
  void count_all();
  void close_and_join();

  const std::vector<std::string>& stored_seen_;
  std::unordered_set<std::string> seen_;
  bool seen_made_ = false;
  // Its keys are add()'s, its tokens the counting thread's until joined.
  spam::TrainSums sums_;
  std::mutex mu_;
  std::condition_variable work_cv_, room_cv_;
  std::vector<Job> batch_;  // add()'s, not yet handed over
  std::deque<std::vector<Job>> queue_;
  bool closed_ = false;
  std::thread thread_;  // started by the first add
};

}  // namespace sorvaline::sync::detail
