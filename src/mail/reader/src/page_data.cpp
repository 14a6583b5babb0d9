/*
 * Gathers what the mail page shows into one PageData. read_page_data first adds the standing
 * folders that are missing, then reads the folder table, picks a folder from it, fetches that
 * folder's lines and looks for the requested message among them, so each step rests on the one
 * before. The lines are shared with the reader's cache, and PageData keeps them alive after the
 * store lock is released.
 */
#include "page_data.h"

#include <algorithm>

#include "sorvaline/records.h"

#include "sorvaline/text.h"
#include "mail/actions.h"
#include "mail/accounts.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/module.h"
#include "mail/predicates.h"

namespace mail {
namespace {

// Asks for the name, a Local attribute in any letter case and an integer index from 1 to 254. A
// folder called Newsletters without that attribute therefore does not count.
bool is_local_newsletters(const json& row) {
  if (!row.is_object()) return false;
  auto name = row.find(folder_key::kName);
  if (name == row.end() || !name->is_string() || !sorvaline::text::ascii_iequals(name->get<std::string>(), "Newsletters")) {
    return false;
  }
  auto attrs = row.find(folder_key::kAttrs);
  bool local = false;
  if (attrs != row.end() && attrs->is_array()) {
    for (const auto& a : *attrs) local = local || (a.is_string() && sorvaline::text::ascii_iequals(a.get<std::string>(), "local"));
  }
  auto index = row.find(folder_key::kIndex);
  bool good_index = index != row.end() && index->is_number_integer() && index->get<std::int64_t>() >= 1 &&
                    index->get<std::int64_t>() <= 254;
  return local && good_index;
}

// Adds the local Newsletters row when none exists; every failure is
// ignored, the page shows what the store holds.
void ensure_newsletters(atrest::AtRest& store) {
  auto table = folder_table_rows(store);
  if (!table) return;
  std::vector<json>& rows = *table;
  for (const auto& r : rows) {
    if (is_local_newsletters(r)) return;
  }
  auto index = next_folder_index(rows);
  if (!index.ok()) return;
  json row = json::object();
  // is_local_newsletters looks for this attribute; without it the next page read would not
  // recognise the row and would add another.
  row[folder_key::kAttrs] = json::array({"Local"});
  row[folder_key::kIndex] = *index;
  row[folder_key::kName] = "Newsletters";
  rows.push_back(std::move(row));
  (void)write_folder_table(store, rows);
}

// Tries the requested folder, the first account's INBOX, any INBOX and then the first row. A
// requested index that is not in the table falls through to these instead of failing.
std::optional<std::uint8_t> choose_folder(const PageData& d, const ReaderArgs& args) {
  if (args.folder) {
    for (const auto& r : d.folders) {
      if (r.index == *args.folder) return r.index;
    }
  }
  if (!d.accounts.empty()) {
    for (const auto& r : d.folders) {
      if (sorvaline::text::ascii_iequals(r.name, "INBOX") && r.account == d.accounts.front().id) return r.index;
    }
  }
  for (const auto& r : d.folders) {
    if (sorvaline::text::ascii_iequals(r.name, "INBOX")) return r.index;
  }
  if (!d.folders.empty()) return d.folders.front().index;
  return std::nullopt;
}

FolderCounts counts(shell::App& app, const atrest::AtRest& store) {
  if (auto* state = app.modules.find<State>()) return state->index.counts(store);
  return folder_counts(store);
}

}  // namespace

const FolderRow* row_of(const std::vector<FolderRow>& rows, std::uint8_t z) {
  for (const auto& r : rows) {
    if (r.index == z) return &r;
  }
  return nullptr;
}

bool has_seen_flag(const std::vector<std::string>& flags) {
  for (const auto& f : flags) {
    if (sorvaline::docs::shows_seen(f)) return true;
  }
  return false;
}

const std::vector<ListedRow>& PageData::rows() const {
  // One shared empty vector, so the returned reference is valid even when no folder was listed.
  static const std::vector<ListedRow> none;
  return listed ? *listed : none;
}

PageData read_page_data(shell::App& app, const ReaderArgs& args) {
  PageData d;
  {
    auto store = shell::lock_sound(app.store);
    auto archive = ensure_local(*store, "Archive");
    d.archive = archive.ok() ? *archive : 0;
    ensure_newsletters(*store);
    d.accounts = accounts(*store);
    // A failure here does not stop the page: an account left without any folder is named in
    // accounts_without_folders below.
    for (const auto& a : d.accounts) (void)ensure_account_inbox(*store, a.id);
    // On failure d.folders stays empty, so no folder is chosen and nothing is listed; table_damage
    // lets the page tell this from an empty store.
    if (auto listed = folders(*store)) d.folders = std::move(*listed);
    else d.table_damage = listed.error();
    d.counts = counts(app, *store);
    d.current = choose_folder(d, args);
    if (d.current) d.listed = folder_listing(app.modules.find<ReaderState>(), *store, *d.current);
    const std::vector<ListedRow>& rows = d.rows();
    // A message of another folder than the chosen one is ignored, since its line cannot be in
    // these rows.
    if (args.msg && d.current && args.msg->z == *d.current) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].coord != *args.msg) continue;
        auto rec = store->get_record(*args.msg);
        if (!rec) break;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing.
        json body = json::parse(rec->second.begin(), rec->second.end(), nullptr, false);
        d.open_row = msg_row(*args.msg, body);
        d.open_ident = message_ident(body);
        // Set only after the record was read, so a failed read leaves the page with nothing open.
        d.open = i;
      }
    }
    for (const auto& a : d.accounts) {
      if (d.table_damage) break;  // their folders are there, only unreadable
      bool has = false;
      for (const auto& r : d.folders) has = has || (!r.account.empty() && r.account == a.id);
      if (!has) d.accounts_without_folders.push_back(account_label(a));
    }
    d.drafts = read_drafts(*store).size();
  }
  {
    // Locked afresh after the first block has let go, so other users of the store may write in
    // between.
    auto store = shell::lock_sound(app.store);
    d.contacts = read_addressbook(*store).first.size();
  }
  return d;
}

}  // namespace mail
