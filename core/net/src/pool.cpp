/*
 * Runs jobs on threads that are started on demand and share one State, whose mutex guards the
 * queue, the counters and the thread handles. submit queues a job for a waiting worker or starts a
 * thread for it, and the worker takes it from the front of the queue. A worker that ends leaves
 * its id behind, and the next submit or stop joins it. Workers hold the State themselves, so it
 * can outlive the pool.
 */
#include "core/net/pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace core::net {

struct WorkerPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds idle_exit;
  std::stop_source stop;

  mutable std::mutex m;
  std::condition_variable work_cv;  // a job arrived, or stopping
  std::condition_variable done_cv;  // a worker ended
  struct Queued {
    Job job;
    std::string name;
  };
  std::deque<Queued> jobs;
  std::map<std::thread::id, std::string> running_jobs;  // busy worker -> its job's name
  std::size_t idle = 0;
  std::size_t busy = 0;
  bool stopping = false;
  std::list<std::thread> threads;
  std::vector<std::thread::id> ended;  // ended, not yet joined
  std::size_t running = 0;             // started and not yet ended

  // Joins the threads that have ended (called with m unlocked).
  void reap(std::vector<std::thread> done) {
    for (std::thread& t : done) t.join();
  }

  // Called with m held. Moves the handles out so that the caller can join them after unlocking; an
  // id whose thread was already detached matches nothing and is dropped.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (std::thread::id id : ended) {
      for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->get_id() == id) {
          out.push_back(std::move(*it));
          threads.erase(it);
          break;
        }
      }
    }
    ended.clear();
    return out;
  }
};

namespace {

// Holds m except while a job runs and is destroyed.
void worker(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock<std::mutex> lk(s->m);
  while (true) {
    if (s->jobs.empty() && !s->stopping) {
      ++s->idle;
      bool got = s->work_cv.wait_for(lk, s->idle_exit, [&] { return !s->jobs.empty() || s->stopping; });
      --s->idle;
      // Timed out with no work. The lock is kept from here until running drops, so submit cannot
      // count this worker as idle.
      if (!got) break;
    }
    // Must come before front(), since stop empties the queue.
    if (s->stopping) break;
    WorkerPool::Job job = std::move(s->jobs.front().job);
    s->running_jobs[std::this_thread::get_id()] = s->jobs.front().name.empty() ? "job" : s->jobs.front().name;
    s->jobs.pop_front();
    ++s->busy;
    lk.unlock();
    try {
      job(s->stop.get_token());
    } catch (...) {
      // A job's failure is its own; the worker goes on.
    }
    // Destroys what the job captured while m is free, because a destructor there may call back
    // into the pool.
    job = nullptr;
    lk.lock();
    s->running_jobs.erase(std::this_thread::get_id());
    --s->busy;
  }
  --s->running;
  s->ended.push_back(std::this_thread::get_id());
  s->done_cv.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads;
  s_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() {
  if (stop(Deadline::after(std::chrono::seconds(5)))) return;
  // Past every stop its owner made: the workers end on their own (they hold
  // the state, not the pool); their owner was told by unjoined().
  std::lock_guard<std::mutex> g(s_->m);
  // Destroying a joinable std::thread would terminate the process.
  for (std::thread& t : s_->threads)
    if (t.joinable()) t.detach();
  s_->threads.clear();
}

bool WorkerPool::submit(Job job, std::string name) {
  std::vector<std::thread> done;
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(s_->m);
    done = s_->take_ended();
    if (s_->stopping) {
      // A queued job already claims one idle worker. With 2 idle and 1 queued the new job can wait
      // for the second; with 1 idle and 1 queued it needs another thread.
      ok = false;
    } else if (s_->idle > s_->jobs.size()) {
      s_->jobs.push_back({std::move(job), std::move(name)});
      s_->work_cv.notify_one();
    } else if (s_->running >= s_->max_threads) {
      ok = false;
    } else {
      s_->jobs.push_back({std::move(job), std::move(name)});
      try {
        // The new worker blocks on m until this scope ends, so running is raised before it can
        // lower it.
        s_->threads.emplace_back(worker, s_);
        ++s_->running;
      } catch (const std::system_error&) {
        // Still the job pushed above, as m was held throughout.
        s_->jobs.pop_back();
        ok = false;
      }
    }
  }
  s_->reap(std::move(done));
  return ok;
}

bool WorkerPool::stop(Deadline d) {
  std::unique_lock<std::mutex> lk(s_->m);
  if (!s_->stopping) {
    s_->stopping = true;
    s_->stop.request_stop();
    s_->jobs.clear();
    // Jobs still queued are dropped without running, even though submit returned true for them.
    s_->work_cv.notify_all();
  }
  // A job that stops its own pool (its module's last reference went with
  // it) cannot wait for itself.
  std::size_t self = 0;
  for (const std::thread& t : s_->threads)
    if (t.get_id() == std::this_thread::get_id()) self = 1;
  // With 3 workers running and one of them calling stop, self is 1 and the wait ends when only the
  // caller is left.
  auto ended = [&] { return s_->running <= self; };
  bool all = true;
  if (d.is_never()) {
    s_->done_cv.wait(lk, ended);
  } else {
    all = s_->done_cv.wait_until(lk, d.when(), ended);
  }
  std::vector<std::thread> done = s_->take_ended();
  for (auto it = s_->threads.begin(); it != s_->threads.end();) {
    if (it->get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so the calling worker gives up its handle and ends after its
      // job returns.
      it->detach();
      it = s_->threads.erase(it);
    } else {
      ++it;
    }
  }
  lk.unlock();
  s_->reap(std::move(done));
  return all;
}

std::vector<std::string> WorkerPool::unjoined() const {
  std::lock_guard<std::mutex> g(s_->m);
  std::vector<std::string> out;
  // Before a stop, running jobs are ordinary work and are not reported.
  if (!s_->stopping) return out;
  for (const auto& [id, name] : s_->running_jobs) out.push_back(name);
  return out;
}

std::size_t WorkerPool::busy() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->busy;
}

std::stop_token WorkerPool::stop_token() const { return s_->stop.get_token(); }

}  // namespace core::net
