#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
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

namespace {

// Every file in the folder with its bytes (and where a link points).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) out[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name] = "dir";
    else {
      Bytes b = read_file(e.path().string());
      out[name] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

void put_and_close(const std::string& p) {
  auto s = DurableStore::open(p);
  ASSERT_TRUE(s.ok()) << s.error().display();
  ASSERT_TRUE(s->put({70, 0, 0, 1}, Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(s->checkpoint().ok());
  ASSERT_TRUE(s->put({70, 0, 0, 2}, Bytes{4, 5}).ok());
}

}  // namespace

// The lock file removed or replaced while its owner writes (by hand, by a
// cleaning tool): the owner's flock on the log itself still refuses a
// second writer, also after a checkpoint gave the log a new file.
TEST(StoreLock, ASecondWriterIsRefusedWhenTheLockFileIsRemovedOrReplaced) {
  struct Case {
    const char* name;
    bool checkpoint_first;
    std::function<void(const std::string& lock)> change;
  };
  const Case cases[] = {
      {"removed", false, [](const std::string& l) { std::filesystem::remove(l); }},
      {"replaced by a stale lock", false, [](const std::string& l) {
         std::filesystem::remove(l);
         write_text(l, "999999999");
       }},
      {"removed after a checkpoint replaced the log", true, [](const std::string& l) { std::filesystem::remove(l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    auto p = d.file("store.img");
    Holder h(p);  // in another process, as a second program would find it
    auto first = DurableStore::open(p);  // refused while the lock file is whole
    ASSERT_FALSE(first.ok());
    if (c.checkpoint_first) {
      h.kill();
      auto s = DurableStore::open(p);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s->put({1, 0, 0, 1}, Bytes{1}).ok());
      ASSERT_TRUE(s->checkpoint().ok());
      c.change(lock_path(p));
      pid_t kid = ::fork();
      if (kid == 0) {
        auto again = DurableStore::open(p);
        ::_exit(!again.ok() && again.error().text == held_text(p, ::getppid()) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(kid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was let in";
      continue;
    }
    c.change(lock_path(p));
    auto second = DurableStore::open(p);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "io: " + held_text(p, h.pid));
    EXPECT_EQ(second.error().cause, core::ErrorKind::busy);
  }
}

// Each refusal of an open names what is wrong, and the open changes no
// file: a folder it cannot write, odd things at the store's own names
// (a link is never followed), a clean marker that names more writes than a
// log unchanged since then holds, files of another user or open to others.
TEST(StoreOpen, RefusalsNameTheRealCauseAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const TestDir& d, const std::string& outside)> change;
    std::string text;  // {D}: the folder, {O}: the file outside it
    bool eacces_on_create = false;
  };
  const std::string kMarkerWrong =
      "corrupt: store.clean says the last clean close left writes up to 999, but store.wal is as that close left "
      "it and holds writes up to 2: store.clean is wrong (it holds only the last write number of a clean close); "
      "remove it and open the store again; nothing was changed";
  // Tests run as root here: a file is another user's once given to nobody.
  auto others_own = [](std::string file) {
    return [file](const TestDir& d, const std::string&) { ASSERT_EQ(::lchown(d.file(file).c_str(), 65534, 65534), 0); };
  };
  auto other_user = [](const std::string& file) {
    return "io: {D}/" + file + " belongs to another user (owner uid 65534, mode 0600; this user is uid " +
           std::to_string(::geteuid()) + "), so it is not read: remove it if you did not put it there, or give it "
           "to this user (chown)";
  };
  const Case cases[] = {
      {"a folder this user cannot write", [](const TestDir&, const std::string&) {},
       "io: the store folder {D} cannot be written (Permission denied): the store keeps its lock file and its log "
       "there; make it writable for this user, or open a store in a folder that is",
       true},
      {"a directory at store.lock", [](const TestDir& d, const std::string&) {
         std::filesystem::create_directory(d.file("store.lock"));
       },
       "io: {D}/store.lock is a directory, not the store's lock file; remove it and open the store again"},
      {"a link at store.lock", [](const TestDir& d, const std::string& o) {
         std::filesystem::create_symlink(o, d.file("store.lock"));
       },
       "io: {D}/store.lock is a symbolic link, which is not followed at this name: remove it (owner uid " +
           std::to_string(::geteuid()) + ", mode 0777)"},
      {"a link at store.wal", [](const TestDir& d, const std::string& o) {
         std::filesystem::remove(d.file("store.wal"));
         std::filesystem::create_symlink(o, d.file("store.wal"));
       },
       "io: {D}/store.wal is a symbolic link, which is not followed at this name: remove it (owner uid " +
           std::to_string(::geteuid()) + ", mode 0777)"},
      {"store.clean reading high", [](const TestDir& d, const std::string&) {
         // Without the side index (which would open the intact store) the
         // open reads the files and weighs them against the marker.
         std::filesystem::remove(d.file("store.idx"));
         write_text(d.file("store.clean"), "999");
         // The marker written a clock tick or more after the log last changed.
         struct stat log {};
         ASSERT_EQ(::stat(d.file("store.wal").c_str(), &log), 0);
         struct timespec t[2] = {{0, UTIME_OMIT}, {log.st_ctim.tv_sec + 1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, d.file("store.clean").c_str(), t, 0), 0);
       },
       kMarkerWrong},
      {"store.clean reading high, the side index of that close no longer matching the image",
       [](const TestDir& d, const std::string&) {
         write_text(d.file("store.clean"), "999");
         struct timespec t[2] = {{0, UTIME_OMIT}, {1, 0}};
         ::utimensat(AT_FDCWD, d.file("store.img").c_str(), t, 0);
       },
       kMarkerWrong},
      {"store.img of another user", others_own("store.img"), other_user("store.img")},
      {"store.wal open to others' writes", [](const TestDir& d, const std::string&) {
         ASSERT_EQ(::chmod(d.file("store.wal").c_str(), 0666), 0);
       },
       "io: {D}/store.wal may be changed by other users (owner uid " + std::to_string(::geteuid()) +
           ", mode 0666), so it is not read: remove it if you did not make it, or narrow it (chmod go-w)"},
      {"store.clean of another user", others_own("store.clean"), other_user("store.clean")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d, elsewhere;
    const std::string outside = elsewhere.file("outside");
    write_text(outside, "not the store's");
    auto p = d.file("store.img");
    put_and_close(p);
    ASSERT_TRUE(file_exists(clean_marker(p)));
    c.change(d, outside);
    const auto before = snapshot(d.path);
    if (c.eacces_on_create)
      set_fault_hook([](FileOp op, const std::string&, std::size_t) {
        FaultAction a;
        if (op == FileOp::Create) a.fail_errno = EACCES;
        return a;
      });
    auto s = DurableStore::open(p);
    set_fault_hook(nullptr);
    ASSERT_FALSE(s.ok());
    std::string want = c.text;
    for (auto at = want.find("{D}"); at != std::string::npos; at = want.find("{D}")) want.replace(at, 3, d.path);
    EXPECT_EQ(s.error().display(), want);
    EXPECT_EQ(snapshot(d.path), before);
    EXPECT_EQ(snapshot(elsewhere.path).at("outside"), "not the store's");
  }
}
