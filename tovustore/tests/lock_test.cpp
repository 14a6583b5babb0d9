#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovustore::Bytes;

namespace {

std::string held_text(const std::string& p, pid_t pid) {
  return "store " + p + " is held by process " + std::to_string(pid) + "; one writer per store";
}

void write_text(const std::string& path, const std::string& s) { write_file(path, Bytes(s.begin(), s.end())); }

// A child that opens the store, says so on a pipe, and waits to be killed.
struct Holder {
  pid_t pid = -1;
  explicit Holder(const std::string& p) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto s = DurableStore::open(p);
      char c = s.ok() ? 'y' : 'n';
      (void)!::write(fds[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    (void)!::read(fds[0], &c, 1);
    ::close(fds[0]);
    EXPECT_EQ(c, 'y');
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Holder() { kill(); }
};

}  // namespace

TEST(StoreLock, SecondOpenInSameProcessRefused) {
  TestDir d;
  auto p = d.file("store.img");
  auto first = DurableStore::open(p);
  ASSERT_TRUE(first.ok());
  auto second = DurableStore::open(p);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(second.error().display(), "io: " + held_text(p, ::getpid()));
  EXPECT_TRUE(file_exists(lock_path(p)));  // the owner's lock is untouched
}

TEST(StoreLock, OtherProcessRefusedThenTakenOverAfterItDies) {
  TestDir d;
  auto p = d.file("store.img");
  Holder h(p);
  auto r = DurableStore::open(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, held_text(p, h.pid));
  auto e = DurableStore::open(p, StoreMode::Engine);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, StoreErrorKind::Denied);
  EXPECT_EQ(e.error().debug(), "Denied(\"" + held_text(p, h.pid) + "\")");
  h.kill();  // the lock file stays behind with a dead owner
  ASSERT_TRUE(file_exists(lock_path(p)));
  auto s = DurableStore::open(p);
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto text = read_file(lock_path(p));
  EXPECT_EQ(std::string(text.begin(), text.end()), std::to_string(::getpid()));
}

// Lock files left by owners that are gone are taken over, whatever pid
// they name: the flock held by a live owner is the only proof of life.
TEST(StoreLock, StaleLockFilesTakenOver) {
  const std::string cases[] = {
      "999999999\n",                      // no such process
      "",                                 // empty
      "-5",                               // negative
      "letters",                          // no number
      "1",                                // a live process (init) that holds no lock: pid reuse
      std::to_string(::getppid()),        // a live process again
      std::to_string(::getpid()),         // our own pid from an earlier life
  };
  for (const auto& text : cases) {
    SCOPED_TRACE("lock file: '" + text + "'");
    TestDir d;
    auto p = d.file("store.img");
    write_text(lock_path(p), text);
    auto s = DurableStore::open(p);
    ASSERT_TRUE(s.ok()) << s.error().display();
    auto now = read_file(lock_path(p));
    EXPECT_EQ(std::string(now.begin(), now.end()), std::to_string(::getpid()));
  }
}

TEST(StoreLock, CloseRemovesLockFile) {
  TestDir d;
  auto p = d.file("store.img");
  { auto s = DurableStore::open(p); ASSERT_TRUE(s.ok()); }
  EXPECT_FALSE(file_exists(lock_path(p)));
  auto again = DurableStore::open(p);
  EXPECT_TRUE(again.ok());
}

// Several processes racing for one stale lock: exactly one wins. Each
// racer reports its outcome, and the winner keeps the store until every
// racer has reported, so a racer scheduled late cannot find it free.
TEST(StoreLock, RaceForStaleLockHasOneWinner) {
  for (int round = 0; round < 5; ++round) {
    TestDir d;
    auto p = d.file("store.img");
    write_text(lock_path(p), "999999999");
    int go[2], told[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(told[0]);
        ::close(done[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        auto s = DurableStore::open(p);
        c = s.ok() ? 'w' : 'l';
        (void)!::write(told[1], &c, 1);
        ::close(told[1]);
        if (s.ok()) (void)!::read(done[0], &c, 1);  // holds it until the parent lets go
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(told[1]);
    ::close(done[0]);
    ::close(go[1]);  // releases all at once
    // Ends at the last report, or early if a racer died without one.
    std::string outcomes;
    char c;
    while (outcomes.size() < kids.size() && ::read(told[0], &c, 1) == 1) outcomes += c;
    ::close(told[0]);
    ::close(done[1]);  // lets the winner go
    for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(outcomes.size(), kids.size()) << "round " << round << ": a racer died";
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'w'), 1) << "round " << round << ": " << outcomes;
  }
}
