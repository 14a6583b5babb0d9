// The mail client module of the desktop program: its state (the counts
// cache of the polled routes and the folder counts index, found through
// App::modules) and its gateway routes, which take the App's store lock
// themselves, as each says. It owns no threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/gateway.h"
#include "mail/messages.h"
#include "shell/app.h"
#include "shell/module.h"

namespace mail {

struct State {
  // The last GET /mail/counts answer made while the store was free; taken
  // after the store lock or alone, never before it.
  std::mutex cache_mu;
  std::optional<std::string> counts_cache;
  // Used only while the store lock is held.
  CountsIndex index;
  // Lets a one-click unsubscribe reach a server on loopback or a private
  // network. Only tests set it; the program never does.
  bool allow_private_unsubscribe = false;
  // Set by the reader at its start: brings its folder list up to date with
  // what was just written (an import into plane z; a sync, with no plane:
  // the folder the list shows), so the page that follows reads none of it
  // again. Set and called under the store lock.
  std::function<void(const atrest::AtRest&, std::optional<std::uint8_t> z)> written;
  // Set at start, so stop can save the counts for the next start.
  std::weak_ptr<shell::App> app;
};

// The side file that carries the counts index from one run to the next
// ("mail-counts.json", sealed under the side-file key).
inline constexpr const char* kCountsFile = "mail-counts.json";
// At start: takes up the saved counts when they fit the store as opened.
// Whether they were taken up.
bool restore_counts(shell::App& app, State& st);
// At stop: flushes the store and saves the counts as of that point.
core::Status save_counts(shell::App& app, State& st);

// After an import into plane z or a sync, under the store lock the caller
// holds: the counts and the reader's list follow what was written, so the
// page and the polls after it read none of it again.
void after_writes(shell::App& app, const atrest::AtRest& store, std::optional<std::uint8_t> z = std::nullopt);

// GET /mail/counts, GET /mail/unread, the message action routes, and the
// counts of the mail strip on every mail page.
void register_routes(gateway::Routes& routes);

shell::Module module();

}  // namespace mail
