// atrest::AtRest: the store handle the whole program uses. Record bodies are
// sealed with AES-256-GCM under the at-rest key on the way in and opened on
// the way out; headers stay plain so the store (and anyone without the key)
// can still read titles, kinds, sizes and times. Every other operation is
// the durable store's own, forwarded unchanged.
//
// No lock of its own: the store's rules apply (reads shared, writes
// exclusive). The desktop program keeps it behind one lock; the engine
// program owns it on its one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrest/seal.h"
#include "core/result.h"
#include "tovucoords/tovucoords.h"
#include "tovustore/durable.h"

namespace atrest {

using tovucoords::Czyx;
using tovucoords::TovuHeader;
using tovustore::durable::DurableStore;
using tovustore::durable::StoreError;
using tovustore::durable::StoreResult;
using tovustore::durable::StoreStats;
using tovustore::durable::StoreStatus;

// How a stored body came back. A body that looks sealed (the marker and
// at least 32 bytes) but does not open is no body at all: its read fails
// (Corrupt, see read).
enum class BodyState {
  plain,   // not sealed (written before sealing, or by an older program)
  opened,  // sealed and opened under this key
};

struct Record {
  TovuHeader header;
  Bytes body;  // plaintext when opened, else exactly as stored
  BodyState state = BodyState::plain;
};

// The refusal of a key that opens none of a store's sealed records: "the
// identity key does not open the store in {dir}", an Io error whose cause
// is denied (is_key_refusal tells it apart).
StoreError key_refusal(const std::string& dir);
bool is_key_refusal(const StoreError& e);

// How a record that could not be read is shown to a person: "damaged — "
// (Corrupt: its bytes fail their check, or its sealed body does not open)
// or "unreadable — " (Io), then the error. Never "absent".
std::string unreadable_text(const StoreError& e);
// The same said of one record a page shows in its place: "this {what} is
// damaged ({c.z.y.x}): " ("unreadable" for Io), then the error.
std::string unreadable_line(std::string_view what, const Czyx& at, const StoreError& e);

// What a look over the sealed bodies found (see probe_key).
struct KeyProbe {
  std::uint64_t records = 0;  // records read
  std::uint64_t sealed = 0;   // of those, bodies that look sealed
  std::uint64_t opened = 0;   // of those, bodies that opened
  // True unless sealed bodies exist and none of them opened.
  bool key_fits() const { return sealed == 0 || opened > 0; }
};

class AtRest {
 public:
  // Opens the store and, before anything on disk changes, checks that the
  // key fits it (probe_key): a store holding sealed records none of which
  // opens under `key` is refused with key_refusal and left byte for byte
  // as it was. A fresh key thus opens only an empty or a plain store.
  static StoreResult<AtRest> open(const std::string& image_path, const Key& key,
                                  tovustore::durable::StoreMode mode = tovustore::durable::StoreMode::Desktop);
  AtRest(DurableStore store, const Key& key);
  AtRest(AtRest&&) noexcept;
  AtRest& operator=(AtRest&&) noexcept;
  AtRest(const AtRest&) = delete;
  AtRest& operator=(const AtRest&) = delete;
  ~AtRest();

  // The record, nothing when there is no such key, or the error when it
  // could not be read, its frame does not decode or its bytes fail their
  // check (Corrupt: damaged), or its body looks sealed and does not open
  // (Corrupt: damaged, or sealed under another key). Every
  // read-modify-write reads through this and refuses on an error.
  StoreResult<std::optional<Record>> read(const Czyx& at) const;
  // For display only: a record that cannot be read shows as absent.
  std::optional<std::pair<TovuHeader, Bytes>> get_record(const Czyx& at) const;
  std::optional<Record> read_record(const Czyx& at) const;
  // Every record `want` picks, in ascending key order, opened as read opens
  // it, through the store's scan: image records come in large blocks with
  // no lock or copy per record, and records not picked are not decoded. A
  // frame that does not decode reaches `visit` as its Corrupt error. Stops
  // when visit returns false; a failed image read ends it with that error.
  StoreStatus scan(const std::function<bool(const Czyx&)>& want,
                   const std::function<bool(const Czyx&, StoreResult<Record>)>& visit) const;

  // Seals the body, then the store's put_record (which stamps the header).
  // The header is stored as given, so size_bytes keeps the plaintext length.
  // Not durable until flush. A failed random source fails the write (Io).
  StoreStatus put_record(const Czyx& at, const TovuHeader& header, ByteView body);
  // The same write in two halves, so the sealing can run on other threads
  // while one thread writes: seal reads only the key (thread-safe, Io when
  // the random source fails), and put_sealed stores what seal gave. Bytes
  // that are not sealed are refused (Io) rather than stored in the clear.
  // seal leaves room for the store to frame its result in place, and the
  // put_sealed that takes the bytes keeps them as the record (no copy).
  StoreResult<Bytes> seal(ByteView body) const;
  StoreStatus put_sealed(const Czyx& at, const TovuHeader& header, ByteView sealed);
  StoreStatus put_sealed(const Czyx& at, const TovuHeader& header, Bytes&& sealed);
  // A run of sealed bodies in one write to the store's log (its
  // put_records): all or nothing.
  StoreStatus put_sealed(std::span<tovustore::durable::DurableStore::RecordPut> run);
  StoreStatus delete_record(const Czyx& at);                 // durable
  StoreStatus delete_records(const std::vector<Czyx>& ats);  // durable, one sync
  std::vector<Czyx> keys() const;
  std::vector<Czyx> scan_by_record_flag(std::uint16_t mask) const;
  StoreStatus flush();
  StoreStatus checkpoint();
  StoreStats stats() const;
  std::uint64_t wal_len() const;

  // One-time sealing of records written before sealing existed. Returns how
  // many were sealed; 0 (and nothing done) when every body is sealed already.
  // Before the first write the store is checkpointed and its image copied to
  // `data_dir`/store.img.bak-atrest (mode 0600), so the backup holds every
  // old record. When that backup (or the checkpoint before it) cannot be
  // made, nothing is sealed and `deferred` says why: the store is untouched
  // and usable, and a later call seals once the backup can be made. An error
  // is returned only for a failure after sealing began. A failed single
  // write is passed over.
  struct Migration {
    std::uint64_t sealed = 0;
    std::optional<std::string> deferred;
  };
  core::Result<Migration> migrate(const std::string& data_dir);

  // Reads records in key order until one sealed body opens, or
  // kProbeSealed sealed bodies did not (or all are read), so a caller can
  // refuse to write with a key that does not belong to this store.
  KeyProbe probe_key() const;
  static KeyProbe probe_key(const DurableStore& store, const Key& key);
  static constexpr std::uint64_t kProbeSealed = 64;

  const Key& key() const { return key_; }
  DurableStore& store() { return store_; }
  const DurableStore& store() const { return store_; }

 private:
  DurableStore store_;
  Key key_;
};

}  // namespace atrest
