/*
 * Fixes the argument of testsupport::TempDir to tovu-app and re-exports put and slurp.
 */
#pragma once

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovu_test {

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tovu-app") {}
};

using testsupport::put;
using testsupport::slurp;

}  // namespace tovu_test
