// The relay server, the program's relay role (`--relay HOST:PORT`): a
// rendezvous point that upgrades every connection to WebSocket and serves
// exactly one request on it, in relay frames: registrations of listening
// handles, circuits between a caller and a registered listener (bytes
// copied blind), presence, sealed mailbox deposits and hand-over, and the
// directory (bindings, listings, search, ratings).
//
// Threads: the acceptor's (one thread per connection, at most
// max_connections at once; a bridged caller's thread and the joiner's
// thread each pump one direction of their circuit) and the mailbox
// sweeper. All of them are joined by stop().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>

#include "core/net/acceptor.h"
#include "relay_server/tables.h"

namespace transport {

struct RelayServerConfig {
  std::string listen;
  std::shared_ptr<const mailbox::Mailbox> mailbox;  // null: no mailbox
  std::optional<std::string> store_path;            // rendezvous.json; null: memory only
  RelayServerLimits limits;
  LogLine log;  // default: standard error
  // Tables whose record files were already loaded (load_relay_server_tables);
  // null: start makes and loads its own.
  std::shared_ptr<RelayServerTables> loaded;
};

// Fresh tables holding the record files of `store_path` (none: empty),
// so a start-up can refuse a damaged directory before it goes on. Errors
// as load_tables (kind corrupt or io), naming the file and the fault.
core::Result<std::shared_ptr<RelayServerTables>> load_relay_server_tables(const std::optional<std::string>& store_path,
                                                             LogLine log = {});

class RelayServer {
 public:
  // Binds ("relay on {listen}: {reason}"), loads the store files (a
  // damaged bindings file fails the start), starts the sweeper when there
  // is a mailbox, logs the listening line and accepts.
  static core::Result<std::unique_ptr<RelayServer>> start(RelayServerConfig cfg);
  ~RelayServer();

  std::uint16_t port() const;
  RelayServerTables& tables() { return *tables_; }
  // Stops accepting, shuts every connection down, joins all threads.
  bool stop(core::net::Deadline d);

 private:
  RelayServer() = default;
  std::shared_ptr<RelayServerTables> tables_;
  std::unique_ptr<core::net::Acceptor> acceptor_;
  std::jthread sweeper_;
};

// What main runs on the relay's thread: start, then wait until `stop` is
// requested. Returns only the error of a failed start.
core::Status serve_relay(const std::string& listen, std::shared_ptr<const mailbox::Mailbox> mailbox,
                         std::optional<std::string> store_path, std::stop_token stop = {});

// The relay role as start-up runs it: opens the mailbox in `store_dir`
// when one is named and loads the record files (either error is returned,
// before any thread starts) and gives back the serving loop for the
// relay's thread, which returns once its stop token is asked to stop.
core::Result<std::function<core::Status(std::stop_token)>> prepare_relay_role(const std::string& listen,
                                                                const std::optional<std::string>& store_dir,
                                                                const std::optional<std::string>& rendezvous);

// Serves the one request of an upgraded connection (its socket stays the
// caller's). `net` (may be null) is told when the connection stops being
// idle. An error with text ends the connection without an answer.
core::Status relay_handle(WsConn& conn, const std::string& client_addr, RelayServerTables& t, std::stop_token stop,
                          core::net::Conn* net = nullptr);

// Answers one deposit (kind 9) with kind 10 or 13; the error is a failed
// write of that answer.
core::Status mail_store_reply(Writer& w, const mailbox::Mailbox* mailbox, ByteView payload);

// The bucket an address is charged to: an IPv4 address (also one mapped
// into IPv6) as itself, any other IPv6 address by its /64, since one host
// commonly holds a whole /64. Text that is no address is its own key.
std::string rate_key(const std::string& addr);

// One token of the client address's bucket (120, refilled 2 a second);
// false when none is left. Buckets that are full again are pruned; past
// max_rate_buckets the one charged longest ago is dropped.
bool charge_rate(RelayServerTables& t, const std::string& addr, Clock::time_point now = Clock::now());

// "tovu-contact: relay listening on {listen} (ws upgrade; blind: ...)".
std::string relay_listening_line(const std::string& listen, bool with_mailbox);

}  // namespace transport
