/*
 * Puts a layer of sealing over a durable record store: bodies are sealed on the way in and opened
 * on the way out, while headers pass through in the clear. One store and one key serve all the
 * methods, and the key is tested against existing sealed records before an open succeeds. Reads
 * sort a body by its look first: unsealed bytes come back as plain, and sealed bytes either open
 * or become a corruption error. Migration seals the plain bodies left in a store, after a
 * checkpoint and a backup.
 */
#include "atrest/atrest.h"

#include "core/fs.h"
#include "tovustore/store_files.h"

namespace atrest {

namespace {

// Opening fails the same way for damaged bytes and for a foreign key, so the text has to name
// both.
StoreError unopened(const Czyx& at) {
  return StoreError::corrupt("the sealed body at " + tovucoords::to_text(at) +
                             " does not open: it is damaged, or sealed under another key");
}

// A body handed over as sealed is refused unless it looks it.
StoreStatus check_sealed(const Czyx& at, ByteView body) {
  // This looks at the marker and the minimum length, without the key: "TXR1short" has the marker
  // but is 9 bytes, under the 32 of an empty sealed body, and is refused.
  if (looks_sealed(body)) return {};
  return StoreError::io("the body to store at " + tovucoords::to_text(at) + " is not sealed");
}

}  // namespace

StoreError key_refusal(const std::string& dir) {
  StoreError e = StoreError::io("the identity key does not open the store in " + dir);
  // is_key_refusal recognises this error by its I/O kind together with this cause, so the two
  // functions must change together.
  e.cause = core::ErrorKind::denied;
  return e;
}

std::string unreadable_text(const StoreError& e) {
  const bool damage = e.kind == tovustore::durable::StoreErrorKind::Corrupt;
  // The escapes are a UTF-8 dash. The space after the last one also ends it, since a hex digit
  // there would be read as part of the escape.
  return std::string(damage ? "damaged" : "unreadable") + " \xE2\x80\x94 " + e.display();
}

std::string unreadable_line(std::string_view what, const Czyx& at, const StoreError& e) {
  const bool damage = e.kind == tovustore::durable::StoreErrorKind::Corrupt;
  return "this " + std::string(what) + " is " + (damage ? "damaged" : "unreadable") + " (" + tovucoords::to_text(at) +
         "): " + e.display();
}

bool is_key_refusal(const StoreError& e) {
  return e.kind == tovustore::durable::StoreErrorKind::Io && e.cause == core::ErrorKind::denied;
}

StoreResult<AtRest> AtRest::open(const std::string& image_path, const Key& key,
                                 tovustore::durable::StoreMode mode) {
  // The key is probed inside the store's own open, so a refusal comes back as the open's error and
  // no AtRest is built.
  auto opened = DurableStore::open(image_path, mode, [&](const DurableStore& s) -> StoreStatus {
    if (probe_key(s, key).key_fits()) return {};
    return key_refusal(tovustore::durable::parent_dir(image_path).value_or("."));
  });
  if (!opened.ok()) return opened.failure();
  return AtRest(std::move(opened.value()), key);
}

AtRest::AtRest(DurableStore store, const Key& key) : store_(std::move(store)), key_(key) {}
AtRest::AtRest(AtRest&&) noexcept = default;
AtRest& AtRest::operator=(AtRest&&) noexcept = default;
// Moving copies the key bytes, so a moved-from object wipes its own copy here too.
AtRest::~AtRest() { core::crypto::wipe(key_); }

// Absence is a success holding an empty optional; a failure means the store could not read the
// record or its sealed body did not open.
StoreResult<std::optional<Record>> AtRest::read(const Czyx& at) const {
  auto got = store_.read_record(at);
  if (!got.ok()) return got.failure();
  if (!got->has_value()) return std::optional<Record>();
  auto& raw = **got;
  Record rec{std::move(raw.first), {}, BodyState::plain};
  if (looks_sealed(raw.second)) {
    if (auto plain = open_with(key_, kRecordLabel, raw.second)) {
      rec.body = std::move(*plain);
      rec.state = BodyState::opened;
      return std::optional<Record>(std::move(rec));
    }
    // Falling through to the plain case would hand ciphertext to the caller as if it were the
    // body.
    return unopened(at);
  }
  rec.body = std::move(raw.second);
  return std::optional<Record>(std::move(rec));
}

// A record that `want` declines is skipped before any decoding. A damaged one reaches `visit` as
// an error, and `visit` decides by its return value whether the scan goes on.
StoreStatus AtRest::scan(const std::function<bool(const Czyx&)>& want,
                         const std::function<bool(const Czyx&, StoreResult<Record>)>& visit) const {
  return store_.scan([&](Czyx at, ByteView frame) {
    if (!want(at)) return true;
    auto header = tovustore::frame_header(frame);
    if (!header) return visit(at, StoreError::corrupt("the record at " + tovucoords::to_text(at) + " does not decode"));
    // frame_header checked that the header length fits the frame.
    const std::uint32_t head = std::uint32_t(frame[0]) | std::uint32_t(frame[1]) << 8 |
                               std::uint32_t(frame[2]) << 16 | std::uint32_t(frame[3]) << 24;
    // A frame is a four-byte little-endian header length, the header, then the body. First bytes
    // 44, 1, 0, 0 give 44 + 256 = 300, so the body starts at offset 304.
    ByteView body = frame.subspan(4 + std::size_t(head));
    Record rec{std::move(*header), {}, BodyState::plain};
    if (looks_sealed(body)) {
      if (auto plain = open_with(key_, kRecordLabel, body)) {
        rec.body = std::move(*plain);
        rec.state = BodyState::opened;
        return visit(at, std::move(rec));
      }
      return visit(at, unopened(at));
    }
    // The frame is a borrowed view, so a plain body is copied out here, where read can move it.
    rec.body.assign(body.begin(), body.end());
    return visit(at, std::move(rec));
  });
}

// Absent and unreadable records both give nullopt; call read where the difference matters.
std::optional<Record> AtRest::read_record(const Czyx& at) const {
  auto rec = read(at);
  if (!rec.ok()) return std::nullopt;
  return std::move(rec.value());
}

std::optional<std::pair<TovuHeader, Bytes>> AtRest::get_record(const Czyx& at) const {
  auto rec = read_record(at);
  if (!rec) return std::nullopt;
  return std::make_pair(std::move(rec->header), std::move(rec->body));
}

StoreStatus AtRest::put_record(const Czyx& at, const TovuHeader& header, ByteView body) {
  auto sealed = seal(body);
  if (!sealed.ok()) return sealed.failure();
  return store_.put_record(at, header, std::move(*sealed));
}

StoreResult<Bytes> AtRest::seal(ByteView body) const {
  // The head room is spare capacity and leaves the sealed size unchanged; it travels with the
  // buffer when that is moved into the store.
  auto sealed = seal_with(key_, kRecordLabel, body, tovustore::kFrameHeadRoom);
  if (!sealed) return StoreError::io(sealed.error());
  return std::move(*sealed);
}

StoreStatus AtRest::put_sealed(const Czyx& at, const TovuHeader& header, ByteView sealed) {
  STORE_TRY(check_sealed(at, sealed));
  return store_.put_record(at, header, sealed);
}

StoreStatus AtRest::put_sealed(const Czyx& at, const TovuHeader& header, Bytes&& sealed) {
  STORE_TRY(check_sealed(at, sealed));
  return store_.put_record(at, header, std::move(sealed));
}

StoreStatus AtRest::put_sealed(std::span<tovustore::durable::DurableStore::RecordPut> run) {
  // The whole run is checked before the first write, so one unsealed body refuses it with nothing
  // stored.
  for (const auto& r : run) STORE_TRY(check_sealed(r.at, r.body));
  return store_.put_records(run);
}

StoreStatus AtRest::delete_record(const Czyx& at) { return store_.delete_durable(at); }

StoreStatus AtRest::delete_records(const std::vector<Czyx>& ats) {
  return store_.delete_batch_durable(ats);
}

std::vector<Czyx> AtRest::keys() const { return store_.keys(); }

std::vector<Czyx> AtRest::scan_by_record_flag(std::uint16_t mask) const {
  return store_.scan_by_record_flag(mask);
}

StoreStatus AtRest::flush() { return store_.flush(); }
StoreStatus AtRest::checkpoint() { return store_.checkpoint(); }
StoreStats AtRest::stats() const { return store_.stats(); }
std::uint64_t AtRest::wal_len() const { return store_.wal_len(); }

KeyProbe AtRest::probe_key() const { return probe_key(store_, key_); }

// The counts stop where the probe stops and are not totals: if the first of 100 records is sealed
// and opens, each count is 1.
KeyProbe AtRest::probe_key(const DurableStore& store, const Key& key) {
  KeyProbe probe;
  for (const auto& at : store.keys()) {
    auto raw = store.get_record(at);
    if (!raw) continue;  // damaged: it proves nothing about the key
    ++probe.records;
    if (!looks_sealed(raw->second)) continue;
    ++probe.sealed;
    if (open_with(key, kRecordLabel, raw->second)) {
      ++probe.opened;
      // One authenticated opening proves the key, so the rest need not be read.
      break;
    }
    // Bounds the work under a foreign key, where no body would end the loop by opening.
    if (probe.sealed >= kProbeSealed) break;
  }
  return probe;
}

namespace {

// The backup holds every old record in the clear, so it is as private as
// the identity key, and written whole so a crash cannot leave half of it.
core::Status write_backup(const std::string& data_dir) {
  const std::string image = data_dir + "/store.img";
  auto bytes = core::read_file(image);
  if (!bytes) return bytes.take_error();
  return core::write_file_atomic(image + ".bak-atrest", *bytes, 0600);
}

}  // namespace

// Trouble before the first rewrite is returned as a success with nothing sealed and a reason, so
// it can be tried again later. Once sealing has begun, a sealing or flush failure is an error.
core::Result<AtRest::Migration> AtRest::migrate(const std::string& data_dir) {
  std::vector<std::pair<Czyx, Bytes>> plain;
  for (const auto& at : store_.keys()) {
    auto raw = store_.get_record(at);
    if (!raw || looks_sealed(raw->second)) continue;
    plain.emplace_back(at, std::move(raw->second));
  }
  // Leaving here keeps a repeated run from writing anything, including a new backup.
  if (plain.empty()) return Migration{};

  // Plain records still in the log are not in the image yet: fold them in
  // first, or the backup would miss exactly the newest old records.
  if (auto st = store_.checkpoint(); !st)
    return Migration{0, "checkpoint before the at-rest backup: " + st.error().display() + "; nothing was sealed"};
  if (auto st = write_backup(data_dir); !st)
    return Migration{0, "at-rest backup: " + st.error() + "; nothing was sealed"};

  std::uint64_t sealed = 0;
  for (auto& [at, body] : plain) {
    // The first pass kept bodies without their headers, so the header is fetched again to be
    // stored unchanged by this code.
    auto current = store_.get_record(at);
    if (!current) continue;  // gone meanwhile
    auto value = seal_with(key_, kRecordLabel, body);
    if (!value) return value.take_error();
    if (store_.put_record(at, current->first, *value)) ++sealed;
  }
  if (auto st = store_.flush(); !st) return core::fail("flush: " + st.error().display());
  return Migration{sealed, std::nullopt};
}

}  // namespace atrest
