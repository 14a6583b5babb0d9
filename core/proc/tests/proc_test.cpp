/*
 * Runs real programs to check the process functions: results, time-outs, limits, line-wise
 * stopping, detached children and the Child handle. The tests lean on common tools such as sh, cat
 * and sleep, and on /proc to see whether a process still runs. StandIns changes PATH for the whole
 * process while it lives, so such tests must not overlap with others in one process. Where no one
 * here waits for a process, its end is polled with eventually() instead of checked once.
 */
#include "core/proc/proc.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::proc::run;

namespace {

// A private directory put first on PATH for stand-in programs.
class StandIns {
 public:
  // Keeps the old PATH behind the new directory, so sh and the other tools are still found.
  StandIns() {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    ::setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
  }
  ~StandIns() { ::setenv("PATH", old_.c_str(), 1); }
  void add(const std::string& name, const std::string& script) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
  }
  const std::string& dir() const { return dir_; }

 private:
  testsupport::TempDir tmp_{"proc-test"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path, old_;
};

// A process that is gone or a zombie no longer runs.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold a ")", hence the search from the
  // right. In "12 (sh) Z" the last ")" is at 6 and the state letter at 8.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

using testsupport::eventually;

TEST(Run, StatusOutputAndError) {
  struct Case {
    std::vector<std::string> argv;
    std::string input, out, err;
    int status;
  } cases[] = {
      {{"cat"}, "hello\n", "hello\n", "", 0},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", "out\n", "err\n", 3},
      {{"sh", "-c", "kill -TERM $$"}, "", "", "", 128 + SIGTERM},
      // Arguments reach the program as they are, with no shell between.
      {{"printf", "%s|", "a b", "$HOME", "'q'", ";ls"}, "", "a b|$HOME|'q'|;ls|", "", 0},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv, c.input, 5s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status) << c.argv.back();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  // 3 MiB is far more than a pipe holds. Writing all the input before reading would leave cat
  // stuck on its full output and us on its full input.
  std::string big(3u << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  auto r = run({"cat"}, big, 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, big);
}

TEST(Run, ChildThatIgnoresInputDoesNotKillUs) {
  // true exits without reading, so the 4 MiB cannot all be written and the write meets a broken
  // pipe. That must neither raise a deadly SIGPIPE here nor spoil the exit status.
  std::string big(4u << 20, 'y');
  auto r = run({"true"}, big, 5s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 0);
}

TEST(Run, TimeoutKillsChildAndItsGroup) {
  StandIns bin;
  // The background sleep leaves its pid here, the only way for the test to find it after the shell
  // is dead.
  std::string pidfile = bin.dir() + "/grandchild";
  auto t0 = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the shell and write the pid.
  auto r = run({"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"}, "", 2s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, 128 + SIGKILL);
  EXPECT_LT(took, 20s);  // killed at the time-out, not after the grandchild's 30 s
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The sleep is not our child, so we cannot wait for it; its end may show a moment later.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST(Run, MissingProgramIsAClearError) {
  auto r = run({"no-such-program-here"}, "", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot start no-such-program-here: no such file or directory.");
  // An empty command and an argument with a NUL are refused before any process starts. The length
  // 3 is needed, as the bare literal would end at the NUL.
  EXPECT_FALSE(run({}, "", 1s).ok());
  EXPECT_FALSE(run({"echo", std::string("a\0b", 3)}, "", 1s).ok());
}

TEST(Run, StandInFirstOnPathIsUsed) {
  StandIns bin;
  // Echoing the arguments proves both that this script ran and that they arrived in order.
  bin.add("dig", "echo stand-in \"$@\"");
  auto found = core::proc::find_in_path("dig");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bin.dir() + "/dig");
  auto r = run({"dig", "+short", "MX", "example.org"}, "", 5s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "stand-in +short MX example.org\n");
  EXPECT_FALSE(core::proc::find_in_path("no-such-program-here"));
  // A name given as a path is accepted as well.
  EXPECT_TRUE(core::proc::find_in_path("/bin/sh"));
}

TEST(Run, OtherDescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // 0 to 2 are open in every child, so a lower number would prove nothing.
  ASSERT_GE(fd, 3);
  auto r = run({"sh", "-c", "ls /proc/$$/fd"}, "", 5s);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  // Writing to a pipe, ls puts one descriptor number on each line.
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_NE(line, std::to_string(fd));
}

TEST(Run, OutputBeyondTheLimitFails) {
  core::proc::RunLimits lim;
  // 100000 bytes against a limit of 1000: too much standard output is an error, not a shortened
  // result.
  lim.max_out = 1000;
  auto r = run({"head", "-c", "100000", "/dev/zero"}, "", 5s, lim);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("exceeds the limit"), std::string::npos);
  lim.max_err = 10;
  lim.max_out = 1000;
  // Too much error text is cut to 10 bytes instead. The rest must still be read, since 100000
  // bytes overfill a default Linux pipe of 64 KiB and "done" would not be reached.
  auto e = run({"sh", "-c", "head -c 100000 /dev/zero >&2; echo done"}, "", 5s, lim);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->err.size(), 10u);
  EXPECT_EQ(e->out, "done\n");
}

TEST(RunUntilLine, StopsAtTheLineAndKills) {
  std::vector<std::string> seen;
  auto t0 = std::chrono::steady_clock::now();
  auto r = core::proc::run_until_line(
      {"sh", "-c", "echo one; echo ready; sleep 30"}, "", 5s, [&](std::string_view l) {
        seen.emplace_back(l);
        return l == "ready";
      });
  ASSERT_TRUE(r.ok()) << r.error();
  // Well below both the 5 s time-out and the 30 s sleep, so only the stop can have ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "ready"}));

  seen.clear();
  // "b" has no newline and is passed on only after the child has ended.
  auto last = core::proc::run_until_line({"printf", "a\nb"}, "", 5s, [&](std::string_view l) {
    seen.emplace_back(l);
    return false;
  });
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // No output means no line, so the function that accepts everything is not called and the
  // time-out decides.
  auto slow = core::proc::run_until_line({"sleep", "30"}, "", 200ms,
                                         [](std::string_view) { return true; });
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->timed_out);
}

TEST(Detached, IsReapedWithoutWaiting) {
  StandIns bin;
  std::string pidfile = bin.dir() + "/pid";
  // Written under another name and then moved, so the file appears with the pid already in it.
  ASSERT_TRUE(core::proc::spawn_detached({"sh", "-c", "echo $$ > " + pidfile + ".tmp; mv " +
                                                          pidfile + ".tmp " + pidfile})
                  .ok());
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> pid);
  }));
  // Gone entirely, not a zombie: the reaper collected it.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  // A program that cannot be started is still reported to the caller, though nobody waits for it.
  EXPECT_FALSE(core::proc::spawn_detached({"no-such-program-here"}).ok());
}

TEST(Child, PipesWaitAndKill) {
  auto c = core::proc::start({"cat"});
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(::write(c->stdin_fd(), "ping\n", 5), 5);
  // cat ends only at end of file; without this the wait below would run into its 5 s.
  c->close_stdin();
  char buf[16];
  ssize_t n = ::read(c->stdout_fd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ping\n");
  auto st = c->wait(5s);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, 0);

  // No pipes are asked for, so there is no descriptor to hand out.
  auto s = core::proc::start({"sleep", "30"}, {false, false, false});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->stdin_fd(), -1);
  pid_t pid = s->pid();
  // Running out of time is not an error here: the child is killed and its status, 137, returned.
  auto w = s->wait(100ms);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 128 + SIGKILL);
  // Checked without polling, because wait() has already collected the child.
  EXPECT_TRUE(gone(pid));

  pid_t dropped;
  {
    auto d = core::proc::start({"sleep", "30"});
    ASSERT_TRUE(d.ok());
    dropped = d->pid();
  }
  // Dropping the handle must have ended the child by the time the scope closes.
  EXPECT_TRUE(gone(dropped));
}

}  // namespace
