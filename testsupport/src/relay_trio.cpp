/*
 * Starts a relay and two programs, alice and bob, that register with it, and returns them once
 * their logs show both registrations. The relay must be listening before the other two start,
 * since they are given its address. On failure the error carries the log of the program concerned,
 * and the programs already started are stopped as the local trio is destroyed.
 */
#include "testsupport/relay_trio.h"

#include "testsupport/net.h"

namespace testsupport {

core::Result<RelayTrio> start_relay_trio(const std::string& bin, const std::string& dir,
                                         const std::vector<std::string>& alice_extra,
                                         const std::vector<std::string>& bob_extra) {
  RelayTrio t;
  // The port is chosen beforehand because the same address goes into all three command lines.
  const std::string at = "127.0.0.1:" + std::to_string(free_port());
  t.reach = at + "/relay";
  t.box = dir + "/box";
  t.relay = std::make_unique<Program>(bin, dir + "/relay", std::vector<std::string>{"--relay", at, "--relay-store", t.box});
  if (!t.relay->wait_log("relay listening on")) return core::fail("the relay did not start: " + t.relay->log());
  std::vector<std::string> a{"--handle", "alice", "--reach", t.reach};
  a.insert(a.end(), alice_extra.begin(), alice_extra.end());
  t.alice = std::make_unique<Program>(bin, dir + "/alice", std::move(a));
  std::vector<std::string> b{"--handle", "bob", "--reach", t.reach};
  b.insert(b.end(), bob_extra.begin(), bob_extra.end());
  t.bob = std::make_unique<Program>(bin, dir + "/bob", std::move(b));
  // Both are started before either is waited for, so their registrations can overlap.
  for (auto* p : {&t.alice, &t.bob}) {
    const std::string handle = p == &t.alice ? "alice" : "bob";
    if (!(*p)->wait_log("registered as " + handle + " at the relay " + t.reach))
      return core::fail(handle + " did not register at the relay: " + (*p)->log());
  }
  return t;
}

}  // namespace testsupport
