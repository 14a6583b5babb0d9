// The relay role (`--relay HOST:PORT`) as a module: its start prepares the
// role through the program's seam (mailbox and directory files first,
// before any thread) and runs the serving loop on the module's own
// thread; its stop asks the loop to end and joins it.
//
// Its failed starts keep the lines users and scripts know:
// "relay: {error}" for a mailbox or directory file that cannot be read
// (kind corrupt or io), "relay: no mailbox: {error}" otherwise, both
// status 1, and "could not start the relay thread", status 101.
#pragma once

#include "shell/module.h"
#include "tovu_app/startup.h"

namespace tovu_app {

shell::Module relay_role_module(Subsystems::PrepareRelay prepare);

}  // namespace tovu_app
