// Tests that need a real service (Chromium, Dovecot, Xvfb, an SMTP sink).
// A developer's run without the service skips such a case and says what
// was missing; a CI run (CI=true) fails it instead, so a green CI run is
// one in which every service test ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {

// Whether this run is CI's: CI=true (or 1) in the environment.
inline bool in_ci() {
  const char* v = std::getenv("CI");
  return v && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

}  // namespace testsupport

// Ends the current test (or SetUp) unless `present` holds: a failure under
// CI, a skip otherwise. `what` names the missing service and where it was
// looked for, e.g. "Dovecot (TOVU_DOVECOT_ENV)".
#define TOVU_NEED_SERVICE(present, what)                                             \
  do {                                                                               \
    if (!(present)) {                                                                \
      if (::testsupport::in_ci()) GTEST_FAIL() << "service missing under CI: " << what; \
      GTEST_SKIP() << "service missing, skipped (a CI run fails here): " << what;    \
    }                                                                                \
  } while (0)
