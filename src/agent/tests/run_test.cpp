// The agent command runs under real sh: its limits on time and output,
// failures that never become replies, its standard error kept out.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/agent.h"

namespace {

using namespace std::chrono_literals;

TEST(AgentRun, BoundsAndFailures) {
  struct Case {
    const char* name;
    std::string cmd;
    bool ok;
    std::string want;  // output, or the start of the error
  };
  const Case cases[] = {
      {"reads its input", "cat", true, "{\"in\":1}"},
      {"stderr is dropped", "echo visible; echo hidden >&2", true, "visible\n"},
      {"a hanging command is killed at its limit", "sleep 30", false, "stopped after 1s"},
      {"a flood is cut off", "yes flood", false, "its output passed 4096 bytes"},
      {"a failing exit is a failure, not a reply", "echo '{\"reply\":\"oops\"}'; exit 3", false, "exit status 3"},
      {"not reading its input is fine", "echo done", true, "done\n"},
  };
  agent::Limits limits;
  limits.time_limit = 1s;
  limits.max_output = 4096;
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = agent::run_agent_command(c.cmd, "{\"in\":1}", limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.name;  // never waits for the command past its limit
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(AgentRun, StopTokenEndsARunningCommand) {
  std::stop_source stop;
  stop.request_stop();
  auto r = agent::run_agent_command("sleep 30", "", agent::Limits{}, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("shutting down"), std::string::npos);
}

}  // namespace
