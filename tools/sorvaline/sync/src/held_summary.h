// The match keys of every mail record (what scan_mail_plane reads) kept
// between runs in a sealed side file beside the store, so a run over an
// unchanged store does not open and scan every message again.
//
// The summary names the store's write number after the run that saved it.
// It is taken only when the store is exactly as that run left it (this
// open began at that number), or, within one open of the store, when it
// was saved during this very open and the store's journal lists every
// write since; those writes are then read again. Anything else (missing,
// damaged, another key, another number, a key set that differs) gives
// nothing, and the caller reads every record as before.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "prepped.h"
#include "stored.h"

namespace sorvaline::sync::detail {

// A server folder as it stood when a run read its window whole: the
// server's STATUS values, and the account, plane and window it was read
// for. Equal values on a later run over a store nobody wrote since prove a
// full read would find nothing to do (with CONDSTORE, HIGHESTMODSEQ moves
// on every flag change and expunge, UIDNEXT on every new message).
struct FolderMark {
  std::string account, host, user, folder;
  std::uint32_t plane = 0;
  std::uint64_t window = 0;
  std::uint32_t uidvalidity = 0, uidnext = 0, messages = 0;
  std::uint64_t highestmodseq = 0;
  auto operator<=>(const FolderMark&) const = default;
};

// store.img -> store.mailsync
std::string summary_path(const atrest::AtRest& store);

struct FromSummary {
  std::uint64_t seq = 0;          // the write number it named
  std::vector<StoredMsg> stored;  // as scan_mail_plane would give them
  std::size_t reread = 0;         // records written since, read again
  std::vector<FolderMark> marks;  // as saved, sorted
};
std::optional<FromSummary> stored_from_summary(const atrest::AtRest& store);

// What the run knows of the records it wrote itself, by coordinate key:
// they need not be opened again to be summarised.
using KnownForms = std::map<uint32_t, StoredMsg>;

// The match keys of a record as record_body(p, account) writes them,
// exactly as read_stored would read them back.
StoredMsg stored_form(const Prepped& p, const tovucoords::Czyx& at, const std::string& account);

// After the run's flush: `before` (the records as held at write number
// `since`) brought up to date with the writes since, and saved; nothing to
// do when the summary the run took (`taken`, the number it named) still
// names the store's number and the marks are those taken. When the
// journal no longer reaches back to `since`, the old summary is removed
// instead. Failures are only traced: the next run reads every record.
//
// `marks` are the folders this run read whole (or proved unchanged), saved
// with the summary; nothing means the run has no say on them (it read only
// one folder): the saved ones are kept when nothing was written, and
// dropped otherwise. `taken_marks` are those of the summary taken.
void save_summary(const atrest::AtRest& store, std::uint64_t since, std::optional<std::uint64_t> taken,
                  const std::vector<StoredMsg>& before, const KnownForms& known,
                  std::optional<std::vector<FolderMark>> marks, const std::vector<FolderMark>& taken_marks,
                  const std::function<void(const std::string&)>& trace);

// The text form (exposed for tests): the write number it names, the open
// it was made in, the folder table's write number and the records.
std::string summary_text(std::uint64_t seq, std::uint64_t open_seq, std::uint64_t table, const std::string& nonce,
                         const std::vector<StoredMsg>& stored, const std::vector<FolderMark>& marks = {});

}  // namespace sorvaline::sync::detail
