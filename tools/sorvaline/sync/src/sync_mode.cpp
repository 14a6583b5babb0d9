/*
 * Builds a full sync request from the caller's settings and runs it, letting the stored account
 * entry decide whether STARTTLS is switched on.
 */
#include "sorvaline/sync/sync_mode.h"

#include "sorvaline/engine_docs.h"
#include "sorvaline/mail_keys.h"
#include "sorvaline/records.h"

namespace sorvaline::sync {

bool account_wants_starttls(const atrest::AtRest& store, const std::string& account_id) {
  if (account_id.empty()) return false;
  auto doc = docs::read_json(store, kAccountsAt);
  if (!doc || !doc->is_object()) return false;
  auto list = doc->find(docs::doc_key::kAccounts);
  if (list == doc->end() || !list->is_array()) return false;
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    auto id = a.find(docs::account_key::kId);
    if (id == a.end() || !id->is_string() || id->get<std::string>() != account_id) continue;
    // The first entry with this id decides, and TLS off there means STARTTLS; a missing document,
    // list or entry gives false.
    return !docs::account_fields(a).tls;
  }
  return false;
}

core::Result<SyncOutcome> run_sync_mode(atrest::AtRest& store, const SyncModeRequest& r, const Progress& progress) {
  SyncRequest req;
  req.account = r.account_id;
  req.server = server(r.host, r.port, r.user, r.secret, r.verify, r.xoauth2);
  // Only ever switched on here: on false, the value set by server() stays.
  if (account_wants_starttls(store, r.account_id)) req.server.starttls = true;
  req.keep = r.keep;
  req.file_list_mail = true;
  return sync_account(store, req, progress);
}

}  // namespace sorvaline::sync
