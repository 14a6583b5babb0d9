// The relay server's shared tables. Each sits behind a lock of its own and no
// thread holds two table locks at once: a handler takes a lock, looks up,
// inserts, removes or copies, and lets go before it writes to a socket or
// calls the mailbox. A listener slot's lock is held while one frame is
// written through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailbox/mailbox.h"
#include "transport/directory.h"
#include "transport/ws.h"

namespace transport {

using Clock = std::chrono::steady_clock;

// The writing half of a registration connection, shared by its own thread
// (hand-over) and every thread that offers it a circuit. `closed` is set,
// under the lock, before the connection's socket goes away, so no writer
// ever writes to a descriptor that was closed (and perhaps reused).
struct ListenerSlot {
  std::mutex mu;
  WsWriter writer;
  std::atomic<bool> closed{false};
  // The key that proved the registration, and the binding time of the
  // handle when it was taken: a later registration displaces a live one
  // when it proves the same key, or follows a newer binding.
  Key32 key{};
  std::optional<std::uint64_t> bound_ts;

  explicit ListenerSlot(WsWriter w) : writer(std::move(w)) {}
  // One whole frame; fails when the slot is closed or the write fails.
  core::Status send(std::uint8_t kind, ByteView payload);
};

// One end of a circuit waiting for its partner: the caller's thread waits
// on it; a join hands over the joiner's halves and wakes it.
struct Circuit;
struct PendingWs {
  std::mutex mu;
  std::condition_variable_any cv;
  bool joined = false;
  bool cancelled = false;
  WsConn* caller = nullptr;  // valid while the caller's thread waits or pumps
  WsConn* joiner = nullptr;  // valid while the circuit runs
  std::shared_ptr<Circuit> circuit;
};

// Both pumps of one circuit: each side ends its pump, shuts both sockets
// down and waits for the other, so neither socket closes under a pump.
struct Circuit {
  std::mutex mu;
  std::condition_variable cv;
  int running = 2;
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
  void touch() { last_activity = Clock::now().time_since_epoch().count(); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_activity.load())); }
};

struct Bucket {
  double tokens = 0;
  Clock::time_point last;
};

// The token buckets by rate key (rate_key), bounded in number: when full,
// the bucket charged longest ago goes first.
struct RateTable {
  struct Entry {
    Bucket bucket;
    std::list<std::string>::iterator use;  // its place in by_use
  };
  std::unordered_map<std::string, Entry> buckets;
  std::list<std::string> by_use;  // least recently charged first
  std::size_t size() const { return buckets.size(); }
};

// ratings: page sha256 (lower-case hex) -> rater key (lower-case hex) -> stars.
using Ratings = std::map<std::string, std::map<std::string, std::uint8_t>>;

struct RelayServerLimits {
  std::size_t max_connections = 12000;
  // Upgrade and first frame of a new connection, together.
  std::chrono::milliseconds first_frame{10000};
  // A bridged caller whose circuit is not joined in time is closed.
  std::chrono::milliseconds unjoined{30000};
  // A circuit with no bytes either way for this long is closed.
  std::chrono::milliseconds circuit_idle{600000};
  // Every write (answers, offers, deliveries, pumped bytes).
  std::chrono::milliseconds write{20000};
  // A frame that has begun must be complete within this.
  std::chrono::milliseconds frame{30000};
  std::chrono::milliseconds sweep_period{300000};
  double bucket_size = 120;
  double refill_per_sec = 2;
  // Deposits of one address (by rate key) written at once; more wait
  // their turn up to deposit_wait, then are refused.
  int deposits_per_address = 2;
  std::chrono::milliseconds deposit_wait{10000};
  // Buckets kept at most; a flood of addresses evicts the idlest ones.
  std::size_t max_rate_buckets = 65536;
};

// One address's deposits under way: those being written and those
// waiting for their turn, which a deposit that ends wakes one at a time.
struct DepositTurns {
  int running = 0;
  int waiting = 0;
  std::condition_variable_any cv;  // a waiting deposit also wakes on stop
};

using LogLine = std::function<void(const std::string&)>;

struct RelayServerTables {
  RelayServerLimits limits;
  LogLine log;

  std::mutex rate_mu;
  RateTable rate_table;
  Clock::time_point rate_pruned = Clock::now();

  std::mutex deposits_mu;
  std::unordered_map<std::string, DepositTurns> deposit_turns;  // by rate key; only addresses depositing

  std::mutex listeners_mu;
  std::map<std::string, std::shared_ptr<ListenerSlot>> listeners;

  std::mutex pending_mu;
  std::map<std::uint32_t, std::shared_ptr<PendingWs>> pending_circuits;
  std::atomic<std::uint32_t> next_session{1};

  std::mutex rendezvous_mu;
  std::map<std::string, RendezvousEntry> rendezvous;
  std::mutex listings_mu;
  std::vector<ListingEntry> listings;
  std::mutex ratings_mu;
  Ratings ratings;

  std::shared_ptr<const mailbox::Mailbox> mailbox;  // null: no mailbox
  std::optional<std::string> store_path;            // rendezvous.json; others beside it

  // Serialise the rewrites of each file, so an older snapshot never lands
  // after a newer one.
  std::mutex save_rendezvous_mu, save_listings_mu, save_ratings_mu;
};

}  // namespace transport
