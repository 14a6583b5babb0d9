// The steps of one account sync run, each a function over the plain values
// it needs: hold (what the store has), fetch (per server folder), file
// (judge and store), sweep (stale records, changed flags, junk copies) and
// train (the Bayes model). account_sync.cpp runs them in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "cutter.h"
#include "held_summary.h"
#include "prepare.h"
#include "prepped.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/imap/client.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/folder_plan.h"
#include "stored.h"
#include "trainer.h"

namespace sorvaline::sync::detail {

// What one run knows of itself: its request, its lines and its trace.
struct RunContext {
  const SyncRequest& req;
  std::vector<std::string>& lines;
  std::vector<FolderFailure>& failed;
  std::size_t& replaced;  // records of earlier sign-ins this mailbox does not hold
  std::vector<std::string>& replaced_from;  // their sign-ins, each once
  bool trace = false;
  Cutter* cutter = nullptr;  // every connection the run opens is handed to it

  // A folder that did not sync: its line, and its name in the outcome.
  void folder_failed(const std::string& folder, const std::string& line, const std::string& error) const {
    lines.push_back(line);
    failed.push_back(FolderFailure{folder, error});
  }

  // This run's server folder of a plan row.
  SourceFolder source_for(const PlanRow& row, std::optional<uint32_t> uidvalidity) const {
    return SourceFolder{normal_host(req.server.host), req.server.user, row.name, uidvalidity, req.account};
  }
  void trace_line(const std::string& s) const;
};

// Seats per plane: what the store holds and what this run hands out.
class Seats {
 public:
  void occupy(const Czyx& at) { taken_[at.z].insert(seat_of(at)); }
  std::optional<Czyx> take_free(uint8_t z);

 private:
  std::map<uint8_t, std::set<uint32_t>> taken_;
  std::map<uint8_t, uint32_t> cursor_;
};

// --- pending ----------------------------------------------------------------

// Deletes on the server the originals of earlier moves whose copies are
// stored (the pending-deletes document of that server and login), before
// anything is fetched; the entries done, or whose folder's UIDVALIDITY
// changed, leave the document (written, not flushed). Failures stay and
// are told in the run's lines.
void finish_pending_deletes(atrest::AtRest& store, imap::Session& s, const RunContext& ctx);

// --- hold -------------------------------------------------------------------

// A record the run's account wrote under another sign-in (another host or
// login name), with what tells it from another message of its uid.
struct Earlier {
  std::size_t i;  // into Held::stored
  StoredFacts facts;
};

// The mail plane's records, indexed by the server folder they came from.
// Records without source keys are local and in no index.
struct Held {
  std::vector<StoredMsg> stored;
  std::map<std::string, std::vector<std::size_t>> by_source;      // SourceFolder::key()
  std::map<std::string, std::vector<std::size_t>> by_old_folder;  // label-only records, by folder name
  Seats seats;
  // The folder marks of a summary taken whole (nothing written since it
  // was saved); empty otherwise.
  std::vector<FolderMark> marks;
  // This account's records of an earlier sign-in, by folder name (filled
  // by hold_earlier; only for a run with an account id).
  std::map<std::string, std::vector<Earlier>> earlier;
};
Held hold(std::vector<StoredMsg> stored);
// Finds this account's records of other sign-ins and reads what tells them
// apart; before any write of the run (the filer writes while folders are
// fetched).
void hold_earlier(const atrest::AtRest& store, const RunContext& ctx, Held& held);

// --- fetch ------------------------------------------------------------------

// A fetched folder's records that the server no longer has, and those
// whose flags changed there. A record the client filed into another plane
// (local Junk, Newsletters, a rule's folder) is never pruned: once the
// server no longer has its message it becomes a local record instead.
struct FolderWork {
  std::vector<Czyx> stale;
  std::vector<Czyx> detach;
  std::vector<std::pair<Czyx, std::vector<std::string>>> reflag;
  // Records of an earlier sign-in that hold the same messages: their
  // source keys become `src` (the folder as this run read it).
  std::vector<Czyx> rekey;
  std::optional<SourceFolder> src;
};

struct Fetched {
  std::vector<Prepped> prepped;     // every fetched message, in order
  std::vector<FolderWork> folders;  // folders whose window was read whole
  std::vector<FolderMark> marks;    // folders now as the server listed them
  std::vector<std::string> unstored;  // "{folder} uid {n}" fetched but not stored
};

// The second session a run fetches a large folder over beside its first:
// opened when a folder first has more than one batch of bodies to fetch,
// kept for the run's later folders, given up for the run once it fails;
// never opened when the run's cores are too few for it to pay.
struct ExtraSession {
  std::function<core::Result<Session>(const ServerSettings&)> open;  // empty: login_session
  Session session;
  bool failed = false;
  bool wanted = true;
};

// The number of newest messages read of a server folder.
std::size_t window_for(const SyncRequest& req, const std::string& name);

// The mark a folder gets when this run reads it whole: from the STATUS data
// of the LIST answer, when it holds all four values and the run may skip
// on it (a whole-account run, a window, mod-sequences kept).
std::optional<FolderMark> listed_mark(const RunContext& ctx, const PlanRow& row,
                                      const std::optional<imap::FolderStatus>& status);

// The folder as listed equals its mark in a summary taken whole, and the
// store holds exactly its window: the folder gets the line a full read of
// an unchanged folder gives, keeps its mark, and is neither selected nor
// fetched.
bool proven_unchanged(const RunContext& ctx, const PlanRow& row, const Held& held, const FolderMark& listed,
                      Fetched& out);

// SELECT, compare the window with what is held, fetch what is new and hand
// each message to the preparer. Folder problems become lines; only a
// store-independent hard failure is an error. A folder read whole (every
// message of its window answered) keeps `listed` as its mark.
core::Status fetch_folder(imap::Session& s, ExtraSession& extra, const RunContext& ctx, const PlanRow& row,
                          const Held& held, const std::optional<FolderMark>& listed, Preparer& prep, Fetched& out);

// What becomes of a folder's records of an earlier sign-in (settle_earlier).
struct Settled {
  std::vector<std::size_t> adopted;  // the same message in this mailbox: kept, seat and local state too
  std::vector<Czyx> dropped;         // not in this mailbox, or held twice: removed
  std::optional<std::string> error;  // the check failed: nothing is decided
};

// Compares the folder's records of an earlier sign-in with the mailbox as
// this sign-in sees it: a record is the same message when the folder's
// UIDVALIDITY and the record's uid are the same and the server's size,
// subject and date of that uid are the record's (two servers can give
// equal UIDVALIDITY and uids to different mail). `window` holds the uids
// of the folder's window, `held_uids` those already held under this
// sign-in. Adds the folder's lines.
Settled settle_earlier(imap::Session& s, const RunContext& ctx, const std::string& folder,
                       const std::vector<Earlier>& earlier, const Held& held, std::optional<uint32_t> uidvalidity,
                       const std::set<uint32_t>& window, const std::set<uint32_t>& held_uids);

// Every record of the earlier sign-ins of `folder`, dropped: the mailbox
// holds none of them (the folder is empty or not listed). Adds a line
// saying why.
void drop_earlier(const RunContext& ctx, const std::string& folder, const std::vector<Earlier>& earlier,
                  const Held& held, const std::string& why, Fetched& out);

// After a whole-account run: the records of earlier sign-ins whose folder
// this server does not list are dropped.
void drop_unlisted_earlier(const RunContext& ctx, const Plan& plan, const Held& held, Fetched& out);

// --- file -------------------------------------------------------------------

struct Filed {
  std::set<uint32_t> written;  // coordinate keys this run wrote
  KnownForms forms;            // their match keys, for the summary
  spam::TrainSums training;             // this run's messages, counted while filing
  std::vector<spam::TrainItem> items;   // stored mail the train step adds
  spam::Model model;  // as loaded
  std::optional<uint8_t> junk, inbox;
  std::size_t stored = 0, junk_count = 0;
  // Message-IDs of the messages written into their own folder's plane.
  std::map<uint8_t, std::set<std::string>> ids;
};

// Files prepared messages one at a time, in the order fetched, and writes
// their records: by rule, into Junk (a local one seated for the first
// verdict that calls for it), into Newsletters, or into their own folder;
// Its lines are held until
// finish, so they follow the fetch lines as if every message were filed
// after the fetch. The store, plan and seats are the filer's alone until
// finish. file's error: "store write {} failed: {}".
class Filer {
 public:
  Filer(atrest::AtRest& store, const RunContext& ctx, Plan& plan, const Held& held, Seats& seats,
        const Judging& judging);
  // Files the message; its record may wait in the run of records written
  // together (write_run) until the run is full or the caller writes it.
  core::Status file(Prepped& p);
  bool run_full() const;
  // Writes the waiting run: every message filed so far is then stored.
  core::Status write_run();
  // Call with the run written and the preparers done with `loaded`, the
  // judging's model as loaded: it becomes the run's.
  Filed finish(spam::Model&& loaded);

 private:
  // A write call per record cost more than the copy that joins a run of
  // them; a run waits in memory only while prepared messages keep coming.
  static constexpr std::size_t kRunRecords = 32;
  static constexpr std::size_t kRunBytes = 512 * 1024;
  core::Status store(Prepped& p, const Czyx& at);
  // The seat of an earlier filed copy of this very message in `target`
  // whose source no longer names it, so the fresh copy replaces it.
  std::optional<Czyx> stale_copy(const Prepped& p, uint8_t target);
  std::vector<tovustore::durable::DurableStore::RecordPut> run_;
  std::size_t run_bytes_ = 0;
  atrest::AtRest& store_;
  const RunContext& ctx_;
  Plan& plan_;
  const Held& held_;
  // Per target plane and source folder (with its UIDVALIDITY): the filed
  // copies a fresh copy may replace, with what tells them apart. Taken by
  // the first fresh copy that matches.
  std::map<std::string, std::vector<std::pair<Czyx, StoredFacts>>> stale_;
  Seats& seats_;
  const bool trusted_;
  const SpamSettings settings_;
  Filed out_;
  bool junk_tried_ = false;
  std::optional<uint8_t> news_;
  std::size_t list_count_ = 0, rule_count_ = 0;
  std::vector<std::string> seat_lines_, lines_;
  Trainer trainer_;
};

// --- sweep ------------------------------------------------------------------

// Flags changed on the server, and source keys of records taken over from
// an earlier sign-in: only those keys replaced, every other key kept.
core::Status apply_reflags(atrest::AtRest& store, std::span<const FolderWork> folders);
// Records of planes that left the table and stale records of fetched
// folders; filed records whose message the server no longer has lose
// their source keys and stay.
// Errors: "stale cleanup failed: {}", "store write {} failed: {}".
core::Status sweep(atrest::AtRest& store, const RunContext& ctx, const Plan& plan, const Held& held,
                   std::span<const FolderWork> folders, const std::set<uint32_t>& written);
// Copies in Junk of the same server message. Error: "junk dedupe failed: {}".
core::Status dedupe_junk(atrest::AtRest& store, const RunContext& ctx, std::optional<uint8_t> junk);
// The client's own copy of a message (uid 0, no source: a sent copy filed
// in the server's Sent) goes once the server's copy of it, with the same
// Message-ID, is stored in that plane. Error: "twin cleanup failed: {}".
core::Status drop_local_twins(atrest::AtRest& store, const RunContext& ctx, const Held& held, const Filed& filed);

// --- train ------------------------------------------------------------------

// The training key of a message: its server folder and uid.
std::string train_key(bool junk, const SourceFolder& src, uint32_t uid);
// Adds training from stored mail when the model has
// seen nothing, and trains. Failures become lines.
void train(atrest::AtRest& store, const RunContext& ctx, const Plan& plan, Filed& filed);

}  // namespace sorvaline::sync::detail
