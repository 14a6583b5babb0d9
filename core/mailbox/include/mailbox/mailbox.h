// The relay's store of sealed envelopes for handles that are not connected:
// one file "{id}.json" per envelope in one directory.
//
// An id is "{time:16 hex}-{pid low 16 bits:6 hex}-{sha256(to)[0..4]:8 hex}".
// Only regular files named "{id}.json" belong to the mailbox; every other
// file of the directory (the relay's own record files) is left alone.
//
// The files are the truth; an index in memory (sizes per recipient and in
// all, each envelope's recipient, deposit time and expiry) is built once
// at open and kept with every deposit, hand-over and acknowledgement, so
// none of them costs what other recipients hold. The periodic sweep reads
// the whole directory: it removes what is due and takes in files that
// came by other hands.
//
// Expiry keeps to the relay's own measure of time: an envelope deposited
// in this run expires when the monotonic clock says its lifetime has
// passed, one found at open when its stored deposit time says so (a time
// ahead of the wall clock counts as now). A wall clock that jumps drops
// nothing early and keeps nothing for ever.
//
// Thread safety: every call may come from any thread. The index has its
// own lock, held only for work in memory; no file is read, written or
// synced under it. A deposit appears under its final name only complete
// and synced, and its answer waits until the directory entry is synced
// too (deposits that finish together share that sync).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/result.h"

namespace mailbox {

inline constexpr std::uint64_t kDefaultLifetime = 604800;  // 7 days, for ttl 0
inline constexpr std::uint64_t kShortestLifetime = 60;
inline constexpr std::uint64_t kLongestLifetime = 2592000;  // 30 days
inline constexpr std::uint64_t kRecipientQuota = 65536;
inline constexpr std::uint64_t kMailboxQuota = 536870912;  // 512 MiB
inline constexpr std::uint64_t kDepositOverhead = 48;

// The content of one envelope file (compact JSON in this field order).
struct StoredEnvelope {
  std::string from;
  std::string to;
  std::uint64_t ts = 0;
  std::uint64_t expires_at = 0;
  std::string env;  // standard Base64 with padding

  bool operator==(const StoredEnvelope&) const = default;
};

std::string to_json(const StoredEnvelope& e);
// All five fields required with their types; unknown keys ignored; a key
// given twice refuses the text.
core::Result<StoredEnvelope> parse_stored(std::string_view text);

// Whether a text has the envelope-id form (and so names a mailbox file).
bool is_envelope_id(std::string_view id);
// The id of a deposit at `time` for `to` from this process.
std::string envelope_id(std::uint64_t time, std::string_view to);
// The lifetime a requested ttl gets: 0 is the default, others are clamped.
std::uint64_t lifetime_for(std::uint64_t ttl);

struct Deposit {
  std::string id;
  std::uint64_t expires_at = 0;
};

struct Held {
  std::string id;
  StoredEnvelope envelope;
};

// The mailbox's clocks: wall seconds since the epoch (deposit times, ids)
// and a monotonic count of seconds (expiry). Tests put in their own.
struct Clocks {
  std::function<std::uint64_t()> wall;
  std::function<std::int64_t()> mono;
  static Clocks system();
};

struct SweepReport {
  std::uint64_t count = 0, bytes = 0;  // files removed
  // Set when the wall clock moved more than a day against the monotonic
  // one since the last sweep: by how many seconds (ahead is positive).
  std::optional<std::int64_t> wall_jump;
};

class Mailbox {
 public:
  // Creates the directory and its parents and reads every envelope once.
  // Error: "creating the mailbox at {dir}: {reason}".
  static core::Result<Mailbox> open(const std::string& dir, Clocks clocks = Clocks::system());

  const std::string& dir() const;

  // Checks both quotas (after dropping what is due), writes the envelope
  // file. Errors:
  //   "the mailbox for {to} is full ({held} of 65536 bytes); the message was not stored"
  //   "the relay's mailbox is full; the message was not stored"
  //   "writing the mailbox record: {reason}"
  core::Result<Deposit> store(const std::string& from, const std::string& to,
                              core::crypto::ByteView envelope, std::uint64_t ttl) const;

  // The readable envelopes for `to`, oldest deposit first. Expired ones stay
  // until a sweep or a deposit removes them.
  std::vector<Held> pending_for(const std::string& to) const;

  // Removes "{id}.json" when id has the envelope-id form; reports nothing.
  void ack(const std::string& id) const;

  // Reads the directory: removes envelopes that are due and files that are
  // not envelopes, takes in envelope files it did not know; files that
  // cannot be read stay.
  SweepReport sweep() const;

  // (bytes held, count of files held).
  std::pair<std::uint64_t, std::uint64_t> stats() const;

  struct State;

 private:
  explicit Mailbox(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace mailbox
