// The CPU work on a fetched message (translation, spam findings, the
// verdict, the record body and its sealing) runs on a few worker threads
// while the fetching thread goes on reading the server's answer; filing,
// which needs every verdict and the store, takes the prepared messages in
// fetch order on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "atrest/atrest.h"
#include "prepped.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/imap/response.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/sync/folder_plan.h"

namespace sorvaline::sync::detail {

struct RunContext;

// What every message of a run is judged against; nothing of it changes
// while the run fetches (the run's bans are applied when it files).
struct Judging {
  bool trusted = false;
  SpamSettings settings;
  spam::Model model;  // as stored, its min taken from the settings
};
Judging load_judging(const atrest::AtRest& store, const std::string& host);

// Everything of one message that needs no other message and no store
// write: translated, filed by rule, scanned, judged, and its record body
// (with a null "spam") sealed. A seal that fails leaves `sealed` empty and
// filing seals again, so the failure surfaces with the coordinate.
void prepare(Prepped& p, const RunContext& ctx, const Plan& plan, std::span<const Rule> rules, const Judging& j,
             const atrest::AtRest& store);

// Worker threads for prepare(). reserve() hands out a run of slots, in
// order, for messages that arrive later and possibly on several threads;
// add_at() hands over one fetched message for its slot and blocks while
// the raw bytes waiting for a worker pass the budget (one message larger
// than the budget is still taken alone); release() gives up a reserved
// slot no message will fill. next() gives the prepared messages in slot
// order, waiting for each and passing over released slots, and nothing
// once close() was called and all were given; close() gives up every slot
// still unfilled. cancel() drops what is left and makes add_at() drop too.
// The taker calls taken() once it is done with each message next() or
// ready_next() gave; drain() gives up the slots still unfilled and waits until every message
// so far was given and taken (or the preparer was cancelled). Thread-safe. The owner keeps ctx,
// plan, rules, judging and store alive and unchanged until destruction,
// which stops and joins the workers.
class Preparer {
 public:
  Preparer(const RunContext& ctx, const Plan& plan, std::span<const Rule> rules, const Judging& judging,
           const atrest::AtRest& store, std::size_t budget, std::size_t workers);
  ~Preparer();
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  // The first of `n` slots reserved after every slot handed out so far.
  std::size_t reserve(std::size_t n);
  void add_at(std::size_t slot, imap::FetchData&& d, uint8_t plane, const SourceFolder& src);
  void release(std::size_t slot);
  std::optional<Prepped> next();
  // The next prepared message if it is ready now; nothing, without
  // waiting, when it is not (or when next() would give nothing).
  std::optional<Prepped> ready_next();
  void close();
  void cancel();
  void taken(std::size_t n = 1);
  void drain();

 private:
  struct Job {
    std::size_t slot;
    imap::FetchData data;
    uint8_t plane;
    SourceFolder src;
    std::size_t bytes;
  };
  // A slot waits for its message, for a worker, and then for next().
  enum class SlotState { open, queued, ready, released };
  struct Slot {
    SlotState state = SlotState::open;
    std::optional<Prepped> prepped;
  };
  void work(std::stop_token stop);
  void queue_at(std::unique_lock<std::mutex>& lk, std::size_t slot, imap::FetchData&& d, uint8_t plane,
                const SourceFolder& src);
  Slot* slot_at(std::size_t slot);
  std::size_t ready_run_at_front() const;
  std::optional<Prepped> pop_ready();
  static constexpr std::size_t kWakeRun = 16;

  const RunContext& ctx_;
  const Plan& plan_;
  std::span<const Rule> rules_;
  const Judging& judging_;
  const atrest::AtRest& store_;
  const std::size_t budget_;

  std::mutex mu_;
  std::condition_variable_any work_cv_, room_cv_, done_cv_;
  std::deque<Job> queue_;
  std::deque<Slot> slots_;  // from slot base_ on; filled out of order
  std::size_t base_ = 0, queued_bytes_ = 0;
  std::size_t given_ = 0, taken_ = 0;  // messages next() gave, and those the taker is done with
  bool closed_ = false, cancelled_ = false;
  std::vector<std::jthread> threads_;
};

// The threads a run starts for the cores it may use. Each session's reader
// and the filer want a core beside the preparers, and threads past the
// cores only take turns, a switch each: on two cores, one session and one
// preparer spent some 15% less CPU than two of each and finished sooner,
// while from three cores on the second session pays for itself.
struct RunThreads {
  std::size_t preparers = 1;
  bool second_session = false;
};
RunThreads run_threads(std::size_t cores);

}  // namespace sorvaline::sync::detail
