// Crash safety, for real: a forked writer runs a random workload of puts,
// deletes, flushes, durable deletes, checkpoints and a close, reporting on a
// pipe before each step and after each durable point. It is stopped at
// random points, by SIGKILL from the parent or by the file layer's fault
// seam ending it between two file operations (also with a torn or
// zero-filled last write, and right after a checkpoint's image rename,
// before the log reset). After each stop the parent reopens the store and
// checks that it opens, that every write made durable is there byte for
// byte, and that the store equals the state after some whole prefix of the
// started steps, with the matching sequence number, and that the recovery
// log got its line exactly when the open recovered.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovucoords::TovuHeader;
using tovustore::Bytes;

namespace {

enum class Kind { Put, PutRecord, Erase, Flush, DeleteDurable, DeleteBatch, Checkpoint, Close };

struct Op {
  Kind kind;
  Czyx key;
  Bytes value;  // Put: the bytes; PutRecord: the body
  TovuHeader header;
  std::vector<Czyx> batch;
};

bool is_durable_point(Kind k) {
  return k == Kind::Flush || k == Kind::DeleteDurable || k == Kind::DeleteBatch ||
         k == Kind::Checkpoint || k == Kind::Close;
}

Czyx key_of(std::mt19937_64& rng) { return Czyx{7, 0, 0, std::uint8_t(rng() % 40)}; }

std::vector<Op> make_workload(std::mt19937_64& rng, int n) {
  std::vector<Op> ops;
  for (int i = 0; i < n; ++i) {
    Op op;
    int r = int(rng() % 100);
    op.kind = r < 50 ? Kind::Put : r < 60 ? Kind::PutRecord : r < 70 ? Kind::Erase
              : r < 81 ? Kind::Flush : r < 88 ? Kind::DeleteDurable : r < 93 ? Kind::DeleteBatch
                                                                     : Kind::Checkpoint;
    op.key = key_of(rng);
    if (op.kind == Kind::Put || op.kind == Kind::PutRecord) {
      // Mostly small values, some large enough to span several writes.
      std::size_t len = rng() % 8 == 0 ? 4096 + rng() % 20000 : rng() % 300;
      op.value.resize(len);
      for (auto& b : op.value) b = std::uint8_t(rng());
    }
    if (op.kind == Kind::PutRecord) {
      op.header.title = "t" + std::to_string(i);
      op.header.size_bytes = op.value.size();
      op.header.refresh_flags();
    }
    if (op.kind == Kind::DeleteBatch)
      for (int k = 0; k < 3; ++k) op.batch.push_back(key_of(rng));
    ops.push_back(std::move(op));
  }
  if (rng() % 3 == 0) ops.push_back(Op{Kind::Close, {}, {}, {}, {}});
  return ops;
}

// Reports on the pipe: 'B' before step i, 'D' once steps 0..i are durable.
struct Report {
  char type;
  std::uint32_t index;
};

void report(int fd, char type, std::uint32_t i) {
  Report r{type, i};
  if (::write(fd, &r, sizeof r) != sizeof r) ::_exit(4);
}

[[noreturn]] void run_writer(const std::string& p, const std::vector<Op>& ops, int fd) {
  auto opened = DurableStore::open(p);
  if (!opened.ok()) ::_exit(2);
  auto store = std::make_unique<DurableStore>(std::move(opened.value()));
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    report(fd, 'B', i);
    StoreStatus st;
    switch (op.kind) {
      case Kind::Put: st = store->put(op.key, op.value); break;
      case Kind::PutRecord: st = store->put_record(op.key, op.header, op.value); break;
      case Kind::Erase: st = store->erase(op.key); break;
      case Kind::Flush: st = store->flush(); break;
      case Kind::DeleteDurable: st = store->delete_durable(op.key); break;
      case Kind::DeleteBatch: st = store->delete_batch_durable(op.batch); break;
      case Kind::Checkpoint: st = store->checkpoint(); break;
      case Kind::Close: store.reset(); break;
    }
    if (!st.ok()) ::_exit(3);
    if (is_durable_point(op.kind)) report(fd, 'D', i);
  }
  ::_exit(0);
}

using State = std::map<std::uint32_t, Bytes>;

// Every logged write of a run (one frame each; a batch of deletes is several
// frames, and a stop can fall between them) as its effect, and how many
// writes each prefix of whole steps has made.
struct Effect {
  std::uint32_t key;
  std::optional<Bytes> value;  // none: deleted
};
struct Model {
  std::vector<Effect> writes;
  std::vector<std::size_t> writes_after;  // writes_after[i]: after steps 0..i-1
};

Model simulate(std::uint64_t base_seq, const std::vector<Op>& ops) {
  Model m;
  m.writes_after.push_back(0);
  for (const Op& op : ops) {
    switch (op.kind) {
      case Kind::Put: m.writes.push_back({op.key.key(), op.value}); break;
      case Kind::PutRecord: {
        TovuHeader h = op.header;
        h.stamp = base_seq + m.writes.size() + 1;
        m.writes.push_back({op.key.key(), tovustore::frame_record(h, op.value)});
        break;
      }
      case Kind::Erase:
      case Kind::DeleteDurable: m.writes.push_back({op.key.key(), std::nullopt}); break;
      case Kind::DeleteBatch:
        for (Czyx k : op.batch) m.writes.push_back({k.key(), std::nullopt});
        break;
      default: break;
    }
    m.writes_after.push_back(m.writes.size());
  }
  return m;
}

State state_after(State s, const Model& m, std::size_t w) {
  for (std::size_t i = 0; i < w; ++i) {
    if (m.writes[i].value)
      s[m.writes[i].key] = *m.writes[i].value;
    else
      s.erase(m.writes[i].key);
  }
  return s;
}

State read_state(const DurableStore& s) {
  State out;
  for (Czyx k : s.keys()) {
    auto v = s.get(k);
    if (v) out[k.key()] = *v;
  }
  return out;
}

std::size_t count_lines(const std::string& path) {
  auto v = read_file(path);
  return std::size_t(std::count(v.begin(), v.end(), '\n'));
}

std::string last_line(const std::string& path) {
  auto v = read_file(path);
  std::string s(v.begin(), v.end());
  if (s.empty()) return s;
  auto at = s.rfind('\n', s.size() - 2);
  return at == std::string::npos ? s : s.substr(at + 1);
}

enum class StopMode { Kill, FaultBefore, FaultAfter, TornWrite, ZeroTail, AfterImageRename };

struct Tally {
  int runs = 0, torn = 0, unclean = 0, rename_stops = 0, finished = 0, checked_prefix_gap = 0;
};

void install_fault(StopMode mode, std::uint64_t target, std::uint64_t cut) {
  auto count = std::make_shared<std::uint64_t>(0);
  set_fault_hook([=](FileOp op, const std::string& path, std::size_t len) {
    FaultAction a;
    if (mode == StopMode::AfterImageRename) {
      if (op == FileOp::Rename && path.ends_with(".img") && ++*count >= target) a.exit_after = true;
      return a;
    }
    if (op == FileOp::Read) return a;
    if (++*count != target) return a;
    const bool wal_frame = op == FileOp::Write && path.ends_with(".wal") && len > kWalHeaderLen;
    switch (mode) {
      case StopMode::FaultBefore: ::_exit(kFaultExitCode);
      case StopMode::FaultAfter: a.exit_after = true; break;
      case StopMode::TornWrite:
      case StopMode::ZeroTail:
        a.exit_after = true;
        if (wal_frame || (op == FileOp::Write && path.ends_with(".img.tmp"))) {
          a.write_only = std::size_t(cut % len);
          a.zero_fill = mode == StopMode::ZeroTail && wal_frame;
          if (a.zero_fill) a.write_only = std::size_t(cut % (len + 1));
        }
        break;
      default: break;
    }
    return a;
  });
}

// One writer run and its check. Returns false when a check failed.
bool one_run(const std::string& p, std::mt19937_64& rng, State& state, std::uint64_t& seq, Tally& t) {
  const std::vector<Op> ops = make_workload(rng, 10 + int(rng() % 30));
  const Model model = simulate(seq, ops);
  const StopMode mode = StopMode(rng() % 6);
  const std::uint64_t target = 1 + rng() % (ops.size() + 10);
  const std::uint64_t cut = rng();
  const std::string recovery = recovery_log_path(p);
  const std::size_t lines_before = count_lines(recovery);

  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (mode != StopMode::Kill) install_fault(mode, mode == StopMode::AfterImageRename ? 1 : target, cut);
    run_writer(p, ops, fds[1]);
  }
  ::close(fds[1]);
  std::int64_t begun = -1, durable = -1;
  std::uint64_t seen = 0;
  bool killed = false;
  Report r;
  while (::read(fds[0], &r, sizeof r) == sizeof r) {
    if (r.type == 'B') begun = r.index;
    if (r.type == 'D') durable = r.index;
    if (mode == StopMode::Kill && !killed && ++seen >= target) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool exited = WIFEXITED(status);
  if (exited && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != kFaultExitCode) {
    ADD_FAILURE() << "writer failed with status " << WEXITSTATUS(status);
    return false;
  }
  if (exited && WEXITSTATUS(status) == 0) t.finished++;
  if (mode == StopMode::AfterImageRename && exited && WEXITSTATUS(status) == kFaultExitCode) t.rename_stops++;

  auto reopened = DurableStore::open(p);
  if (!reopened.ok()) {
    ADD_FAILURE() << "reopen after crash: " << reopened.error().display();
    return false;
  }
  DurableStore& s = reopened.value();
  const State got = read_state(s);
  // Writes made durable must all be there; writes after them may be there
  // or not, but only as a whole prefix: the sequence number says which.
  const std::size_t lo = model.writes_after[std::size_t(durable + 1)];
  const std::size_t hi = model.writes_after[std::size_t(begun + 1)];
  if (s.last_seq() < seq || s.last_seq() - seq < lo || s.last_seq() - seq > hi) {
    ADD_FAILURE() << "last_seq " << s.last_seq() << " outside [" << seq + lo << ", " << seq + hi << "]";
    return false;
  }
  const std::size_t w = std::size_t(s.last_seq() - seq);
  if (state_after(state, model, w) != got) {
    ADD_FAILURE() << "store after the stop differs from the state after write " << w
                  << " (durable through " << lo << ", begun through " << hi << ")";
    return false;
  }
  if (w != hi) t.checked_prefix_gap++;

  const bool noted = s.unclean() || s.torn_tail_at().has_value();
  const std::size_t lines_after = count_lines(recovery);
  if (lines_after != lines_before + (noted ? 1 : 0)) {
    ADD_FAILURE() << "recovery log lines " << lines_before << " -> " << lines_after;
    return false;
  }
  if (noted) {
    std::string want = recovery_line(0, s.checkpoint_seq(), s.frames_replayed(), s.torn_tail_at(), s.wal_len());
    std::string line = last_line(recovery);
    std::regex epoch("^epoch=[0-9]+ ");
    if (std::regex_replace(line, epoch, "epoch=0 ") != want) {
      ADD_FAILURE() << "recovery line '" << line << "', expected like '" << want << "'";
      return false;
    }
  }
  t.runs++;
  t.torn += s.torn_tail_at().has_value();
  t.unclean += s.unclean();
  state = got;
  seq = s.last_seq();
  return true;
}

}  // namespace

// A killed process loses nothing from the page cache, so a disk would only
// add sync time here; what is under test is the order of file operations.
// Memory-backed /dev/shm keeps the few hundred stops within seconds.
const char* crash_dir_base() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr; }

TEST(CrashSafety, RandomStopsKeepEveryDurableWrite) {
  TestDir d(crash_dir_base());
  const std::string p = d.file("store.img");
  std::mt19937_64 rng(0x70F05EEDu);
  State state;
  std::uint64_t seq = 0;
  Tally t;
  const int runs = 400;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!one_run(p, rng, state, seq, t)) {
      ADD_FAILURE() << "at run " << i;
      break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash test: %d stops in %.1f s; torn tails %d, unclean opens %d, stops after an "
              "image rename %d, writers that finished %d, undurable tails lost %d\n",
              t.runs, secs, t.torn, t.unclean, t.rename_stops, t.finished, t.checked_prefix_gap);
  EXPECT_EQ(t.runs, runs);
  // The run must have reached the interesting states, not just clean ones.
  EXPECT_GT(t.torn, 0);
  EXPECT_GT(t.unclean, 0);
  EXPECT_GT(t.rename_stops, 0);
}
