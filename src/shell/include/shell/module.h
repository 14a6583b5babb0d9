// The shape of a desktop subsystem. Each subsystem folder offers one
// `shell::Module` (e.g. `messaging::module()`); the program's wiring lists
// them, and start-up drives every one through the same steps:
//
//   1. add_state       while App is built: the module puts its state type
//                      into App::modules (read-only afterwards);
//   2. register_routes before the gateway serves: its GET/POST routes;
//   3. start           after the gateway listens: starts the threads it
//                      owns (a core::net::WorkerPool, an Acceptor, or
//                      std::jthread); a failure ends start-up with a line
//                      (start_failure words it);
//   4. stop            on shutdown, in reverse order: stops and joins those
//                      threads by the deadline. Must be safe after a failed
//                      or missing start.
//
// Every hook is optional. Hooks run on the start-up (or shutdown) thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "core/net/deadline.h"
#include "core/result.h"
#include "shell/args.h"

namespace gateway {
class Routes;
}

namespace shell {

struct App;

// Module states by type: App::modules.get<messaging::State>(). Filled
// during start-up before App is shared, read-only afterwards, so reads
// take no lock; each state guards its own changing parts.
class ModuleStates {
 public:
  template <class T>
  void add(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  // Null when the module is not built into this program.
  template <class T>
  T* find() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  std::shared_ptr<T> share() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// What start gets: the shared record, the command line, and the program's
// diagnostic line ("tovu-contact: " + text on standard error; valid only
// during start: threads log to std::cerr themselves).
struct ModuleContext {
  std::shared_ptr<App> app;
  const Args& args;
  std::function<void(const std::string&)> line;
};

// How start-up tells a failed start: the line it prints after
// "tovu-contact: ", and the program's exit status.
struct StartFailure {
  std::string line;
  int status = 1;
};

struct Module {
  std::string name;  // for diagnostics: "could not start the {name} module: ..."
  std::function<void(ModuleStates&, const Args&)> add_state;
  std::function<void(gateway::Routes&)> register_routes;
  std::function<core::Status(const ModuleContext&)> start;
  // Words a failed start; empty: "could not start the {name} module:
  // {error}", status 1. For a module whose failure lines were fixed
  // before it was one.
  std::function<StartFailure(const core::Error&)> start_failure;
  std::function<void(core::net::Deadline)> stop;
};

}  // namespace shell
