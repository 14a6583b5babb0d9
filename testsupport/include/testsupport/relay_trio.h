// A relay and two desktop programs, alice and bob, registered at it: the
// set-up of every test that needs peers meeting through a relay.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "testsupport/program.h"

namespace testsupport {

struct RelayTrio {
  std::string reach;  // "127.0.0.1:P/relay"
  std::string box;    // the relay's mailbox folder
  std::unique_ptr<Program> relay, alice, bob;
};

// Starts the relay in `dir`/relay (mailbox `dir`/box), then alice and bob
// in `dir`/alice and `dir`/bob, and waits until both are registered.
// `alice_extra` and `bob_extra` are further arguments for each. The error
// carries the log of the program that did not come up.
core::Result<RelayTrio> start_relay_trio(const std::string& bin, const std::string& dir,
                                         const std::vector<std::string>& alice_extra = {},
                                         const std::vector<std::string>& bob_extra = {});

}  // namespace testsupport
