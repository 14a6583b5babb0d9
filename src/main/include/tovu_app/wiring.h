// The composition root: every subsystem built into this program, handed to
// the start-up sequence as its seams.
#pragma once

#include "tovu_app/startup.h"

namespace tovu_app {

// built_in_subsystems() plus the desktop window, its badge and the routes
// of the window shell (GET /open).
Subsystems full_subsystems();

}  // namespace tovu_app
