// A real App over a fresh store in a temporary directory, for route tests.
#pragma once

#include <memory>
#include <string>

#include "shell/app.h"
#include "testsupport/temp_dir.h"

namespace gwtest {

struct TestApp {
  testsupport::TempDir tmp{"gwtest"};
  std::string dir = tmp.path;
  std::shared_ptr<shell::App> app;
  ~TestApp();
};

// token: the launch token the App is built with.
std::unique_ptr<TestApp> make_test_app(const std::string& token, shell::DesktopHooks hooks = {},
                                       shell::ModuleStates modules = {});

}  // namespace gwtest
