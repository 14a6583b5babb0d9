// The relay's store of sealed envelopes for handles that are not connected:
// one file "{id}.json" per envelope in one directory, nothing in memory.
//
// An id is "{time:16 hex}-{pid low 16 bits:6 hex}-{sha256(to)[0..4]:8 hex}".
// Only regular files named "{id}.json" belong to the mailbox; every other
// file of the directory (the relay's own record files) is left alone.
//
// Thread safety: no lock. Connection threads and the sweeper call it at
// once; each call works on the file system alone. A deposit appears under
// its final name only complete and synced, so a concurrent sweep or
// listing never sees (or removes) a half-written one, and an existing
// envelope is never replaced. Deposits made at the same moment may each
// pass a quota that their neighbours would have failed.
#pragma once

#include <cstdint>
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

class Mailbox {
 public:
  // Creates the directory and its parents. Error: "creating the mailbox at
  // {dir}: {reason}".
  static core::Result<Mailbox> open(const std::string& dir);

  const std::string& dir() const { return dir_; }

  // Sweeps, checks both quotas, writes the envelope file. Errors:
  //   "the mailbox for {to} is full ({held} of 65536 bytes); the message was not stored"
  //   "the relay's mailbox is full; the message was not stored"
  //   "writing the mailbox record: {reason}"
  core::Result<Deposit> store(const std::string& from, const std::string& to,
                              core::crypto::ByteView envelope, std::uint64_t ttl) const;
  // The same at a given time (tests, and callers that hold a clock).
  core::Result<Deposit> store_at(const std::string& from, const std::string& to,
                                 core::crypto::ByteView envelope, std::uint64_t ttl,
                                 std::uint64_t now) const;

  // The readable envelopes for `to`, oldest deposit first. Expired ones stay
  // until a sweep removes them. An unlistable directory gives nothing.
  std::vector<Held> pending_for(const std::string& to) const;

  // Removes "{id}.json" when id has the envelope-id form; reports nothing.
  void ack(const std::string& id) const;

  // Removes expired envelopes and files that are not envelopes; files that
  // cannot be read stay. Returns (count, bytes) removed.
  std::pair<std::uint64_t, std::uint64_t> sweep(std::uint64_t now) const;

  // (bytes held, count of files held).
  std::pair<std::uint64_t, std::uint64_t> stats() const;

 private:
  explicit Mailbox(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace mailbox
