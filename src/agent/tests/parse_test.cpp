/*
 * Pins down the agent's two text formats without running any command. The first test feeds raw
 * output through parse_agent_output and compares the whole Output, and the second compares the
 * input line byte for byte. Neither keeps state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"

namespace {

using agent::Output;
using agent::parse_agent_output;

TEST(AgentOutput, ReadsRepliesAndCallsLineByLine) {
  struct Case {
    const char* name;
    const char* text;
    Output want;
  };
  // Each want lists reply, call, kind and secs in turn; "voice" and 3 are what remains when the
  // text sets neither. Whole secs are clamped, so 30 gives 8 and 0 gives 1, while 2.5 and -4 are
  // ignored and leave 3.
  const Case cases[] = {
      {"plain line", "pong", {"pong", std::nullopt, "voice", 3}},
      {"two plain lines keep the first", "one\ntwo", {"one", std::nullopt, "voice", 3}},
      {"json reply replaces plain", "plain\n{\"reply\":\"json\"}", {"json", std::nullopt, "voice", 3}},
      {"plain after json reply is ignored", "{\"reply\":\"json\"}\nplain", {"json", std::nullopt, "voice", 3}},
      {"call clamps secs down", "{\"call\":\"carol\",\"kind\":\"video\",\"secs\":30}", {std::nullopt, "carol", "video", 8}},
      {"secs 0 is 1", "{\"call\":\"carol\",\"secs\":0}", {std::nullopt, "carol", "voice", 1}},
      {"fractional secs leaves 3", "{\"call\":\"carol\",\"secs\":2.5}", {std::nullopt, "carol", "voice", 3}},
      {"negative secs leaves 3", "{\"call\":\"carol\",\"secs\":-4}", {std::nullopt, "carol", "voice", 3}},
      {"non-object json is ignored", "42\n\"text\"\n[1]\nnull", {std::nullopt, std::nullopt, "voice", 3}},
      {"wrong types change nothing", "{\"reply\":5,\"call\":[],\"kind\":1,\"secs\":\"4\"}",
       {std::nullopt, std::nullopt, "voice", 3}},
      {"crlf lines", "{\"reply\":\"a\"}\r\n{\"call\":\"b\"}\r\n", {"a", "b", "voice", 3}},
      {"blank lines skipped", "\n\n  \n pong \n", {"pong", std::nullopt, "voice", 3}},
      {"empty", "", {std::nullopt, std::nullopt, "voice", 3}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(parse_agent_output(c.text), c.want) << c.name;
}

// An exact string match, so added whitespace, another key order or a changed quote escape fails.
TEST(AgentOutput, InputIsCompactWithSortedKeys) {
  EXPECT_EQ(agent::agent_input("alice", "ping \"x\"", "bob", 17),
            "{\"from\":\"alice\",\"text\":\"ping \\\"x\\\"\",\"to\":\"bob\",\"ts\":17}");
}

}  // namespace
