// POST /mail/import and POST /mail/settings: the import upload, and the
// settings page's account, retention and spam forms, each answered with
// its page (a new account's first sync redirects to its INBOX).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gateway/readers.h"
#include "gateway/respond.h"
#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/import.h"
#include "mail/module.h"
#include "mail/pages.h"
#include "mail/retention.h"
#include "mail/route_util.h"
#include "mail/text.h"
#include "shell/locked.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/session.h"
#include "sorvaline/text.h"
#include "base/utf8.h"

namespace mail::pages {
namespace {

using detail::form_get;
using detail::plane_value;

// A whole upload holds the store lock; other store users wait this long at
// most, and the messages not reached by then are counted as skipped.
constexpr auto kImportBudget = std::chrono::seconds(120);
// Raising or lowering kRawCap stops the build here until the texts that name the limit are changed
// with it.
static_assert(gateway::kRawCap == 20u * 1024 * 1024, "the import's cap texts name 20 MiB");

// Builds the note in order: the count, the move out of a server folder if there was one, then one
// sentence per kind of skip that is not zero. With 3 messages, 1 file and 2 duplicates it reads
// "imported 3 message(s) from 1 file(s) into the store. 2 message(s) skipped: already in that
// folder with the same Message-ID and bytes."
std::string import_note(std::uint64_t messages, std::size_t files, std::uint64_t skipped_large, std::uint64_t skipped_full, std::uint64_t skipped_time,
                        std::uint64_t skipped_same, const std::optional<std::string>& redirected) {
  std::string note = "imported " + std::to_string(messages) + " message(s) from " + std::to_string(files) +
                     " file(s) into the store.";
  if (redirected)
    note += " " + *redirected +
            " is a server folder, whose next sync would drop them, so they are in the local folder Imported of its "
            "account.";
  // A count of zero adds nothing, so a plain import keeps a one-sentence note.
  auto skip = [&](std::uint64_t n, const std::string& why) {
    if (n) note += " " + std::to_string(n) + " message(s) skipped: " + why + ".";
  };
  skip(skipped_large, "larger than 25 MiB each");
  skip(skipped_full, "the folder has no free seat left");
  skip(skipped_time, "the import ran out of its " + std::to_string(kImportBudget.count()) + " seconds");
  skip(skipped_same, "already in that folder with the same Message-ID and bytes");
  return note;
}

// Refusals before any file is imported are drawn straight into the import page. Once
// import_messages has run, the answer is a redirect, so reloading the page the browser lands on
// does not send the upload again.
void import_route(gateway::Ctx& c) {
  auto page = [&](const std::string& note, std::optional<std::uint8_t> folder) {
    c.set_cookie = false;
    c.page(render_mail_import(c.app, folder, PageNote{note, true}));
  };
  std::string ctype(c.req.header("content-type").value_or(""));
  // Only the start of the lowered header is compared, since the value goes on with the boundary
  // parameter. The untouched ctype is what parse_multipart gets below, because a boundary is
  // case-sensitive.
  if (sorvaline::text::ascii_lower(ctype).rfind("multipart/form-data", 0) != 0) {
    page("the import form needs a file upload", std::nullopt);
    return;
  }
  auto body = gateway::read_raw_body(c.req);
  if (!body) {
    // A failed read has two answers: an upload over the cap gets the fixed cap text, anything else
    // shows the reader's own error.
    if (c.req.body_over_cap()) {
      page(kImportCapNote, std::nullopt);
      return;
    }
    page("upload failed: " + body.error(), std::nullopt);
    return;
  }
  auto parts = gateway::parse_multipart(ctype, *body);
  if (!parts) {
    page("upload failed: " + parts.error(), std::nullopt);
    return;
  }
  std::optional<std::uint8_t> folder;
  // These point into *parts, which has to stay alive and unchanged until the import loop is done;
  // the file contents are not copied.
  std::vector<const gateway::FormPart*> files;
  for (const auto& p : *parts) {
    if (p.name == "folder") {
      auto v = plane_value(base::utf8_lossy(p.data));
      // Folder 0 and an unreadable value both count as no choice. If the field comes more than
      // once the last one decides, even when it clears an earlier valid choice.
      folder = v && *v != 0 ? v : std::nullopt;
    } else if (p.name == "file") {
      // A browser sends an empty part when no file was picked. Such parts, and files holding only
      // white space, are left out here, so they neither reach the importer nor add to the file
      // count in the note.
      if (p.data.find_first_not_of(" \t\n\f\r") == std::string::npos) continue;
      files.push_back(&p);
    }
  }
  if (files.empty()) {
    // The chosen folder goes back into the page, so the user only has to pick the file again.
    page("choose at least one .eml or mbox file", folder);
    return;
  }
  ImportOptions opts;
  opts.target = folder;
  // One deadline covers all files of the upload and is not renewed per file. It is set before the
  // lock is asked for, so time spent waiting for the store counts against it too.
  opts.deadline = std::chrono::steady_clock::now() + kImportBudget;
  std::uint64_t total = 0, large = 0, full = 0, late = 0, same = 0;
  std::optional<std::uint8_t> last_z;
  std::optional<std::string> failure, redirected;
  {
    auto store = shell::lock_sound(c.app.store);
    if (auto* st = c.app.modules.find<State>())
      opts.highest_uid = [&](std::uint8_t z) { return st->index.highest_uid(*store, z); };
    for (const auto* f : files) {
      auto r = import_messages(*store, f->data, opts);
      if (!r) {
        // An error for one file does not stop the others. The failure is kept for the answer, and
        // if several files fail the last error is the one shown.
        failure = r.error();
        continue;
      }
      // Added before the failure check, so messages written by a file that then broke off are
      // still in the total the failure note gets.
      total += r->written;
      if (r->failure) {
        // The store refused a write (a full disk): the files after it
        // would fail the same way.
        failure = r->failure;
        break;
      }
      large += r->skipped_large;
      full += r->skipped_full;
      late += r->skipped_time;
      same += r->skipped_same;
      last_z = r->z;
      if (r->redirected_from) redirected = r->redirected_from;
    }
    // Runs while the lock is still held and before the failure is answered, so files that went in
    // before a later one failed are followed up as well.
    if (last_z) after_writes(c.app, *store, last_z);
  }
  if (failure) {
    // One failure makes the whole answer an error, and the skip counts are then left out; the note
    // carries only the failure and the number of messages written.
    gateway::respond_redirect(c.req, "/mail/import?note=" + pct_encode(import_failure_note(*failure, total)) + "&err=1");
    return;
  }
  std::string note = import_note(total, files.size(), large, full, late, same, redirected);
  gateway::respond_redirect(c.req, "/mail?folder=" + (last_z ? std::to_string(*last_z) : std::string()) +
                                       "&note=" + pct_encode(note));
}

// The first sync of a new account: 25 messages per folder, certificate
// checks on, under the store lock for its whole length.
void first_sync(gateway::Ctx& c, const Account& a, std::optional<std::uint8_t> folder) {
  auto settings_page = [&](const std::string& note) {
    SettingsView v;
    v.folder = folder;
    v.notice = PageNote{note, false};
    c.page(render_mail_settings(c.app, v));
  };
  const std::string label = account_label(a);
  auto [cred, xoauth2] = secret(a);
  // A placeholder, so the result can outlive the lock block below; sync_account overwrites it.
  core::Result<sorvaline::sync::SyncOutcome> out = core::fail("not run");
  std::optional<std::uint8_t> inbox, first;
  {
    auto store = shell::lock_sound(c.app.store);
    sorvaline::sync::SyncRequest req;
    req.account = a.id;
    req.trace_prefix = "tovu-contact: ";
    req.server = sorvaline::sync::server(a.host, a.port, a.user, cred, true, xoauth2);
    // An account without TLS on connect asks for STARTTLS, as the engine
    // program's sync does; never a connection in the clear.
    req.server.starttls = !a.tls;
    req.keep = 25;
    // The progress callback does nothing, because this request only answers once the sync is over.
    out = sorvaline::sync::sync_account(*store, req, [](const std::string&) {});
    // Called before the result is looked at, so it also runs after a sync that failed.
    after_writes(c.app, *store);
    if (out) {
      // The store lists folders of every account, so the others are passed over. INBOX is matched
      // without regard to case, and the account's first folder stands in when no INBOX exists. If
      // the list cannot be read it counts as empty and ends in the "named no folders" note.
      for (const auto& r : folders(*store).value_or({})) {
        if (r.account != a.id) continue;
        if (!first) first = r.index;
        if (!inbox && sorvaline::text::ascii_iequals(r.name, "inbox")) inbox = r.index;
      }
    }
  }
  if (!out) {
    settings_page("account " + label + " saved \xE2\x80\x94 the first sync failed: " + out.error() +
                  ". Press sync on its card once the password or host is right.");
    return;
  }
  auto z = inbox ? inbox : first;
  if (!z) {
    settings_page("account " + label + " added \xE2\x80\x94 synced " + std::to_string(out->stored) +
                  " message(s), but the server named no folders.");
    return;
  }
  // Folders that did not sync fail the run, as in every other sync: the
  // note names them first and counts only the folders that did.
  const std::size_t bad = std::min<std::size_t>(out->failed.size(), out->folders);
  std::string note = "account " + label + " added \xE2\x80\x94 ";
  if (!out->failed.empty()) note += "sync failed for " + sorvaline::sync::failed_folders(out->failed) + "; ";
  note += "synced " + std::to_string(out->stored) + " message(s) from " + std::to_string(out->folders - bad) +
          " folder(s).";
  // A partly failed sync still opens the folder, but err=1 goes along with the note.
  gateway::respond_redirect(c.req, "/mail?folder=" + std::to_string(*z) + "&note=" + pct_encode(note) +
                                       (out->failed.empty() ? "" : "&err=1"));
}

// (text, error) of a settings action.
using SettingsNote = std::pair<std::string, bool>;

// A template because the answer is a lambda of settings_route, whose type has no name. It spreads
// the pair into the lambda's note and error arguments.
template <class Answer>
void answer_note(Answer& answer, const SettingsNote& n) {
  answer(n.first, n.second);
}

// The text has to be a number from end to end, otherwise 0.7 is used; the result is then held
// between 0.3 and 0.99. So "abc", "0.5x" and an empty field give 0.7, "0.1" gives 0.3 and "5"
// gives 0.99.
SettingsNote spam_threshold(gateway::Ctx& c, const std::string& text) {
  double v = 0.7;
  std::string t(sorvaline::text::trim(text));
  if (!t.empty()) {
    char* end = nullptr;
    double parsed = std::strtod(t.c_str(), &end);
    // Not a number (NaN included) counts as no value.
    if (end == t.c_str() + t.size() && !std::isnan(parsed)) v = parsed;
  }
  v = std::clamp(v, 0.3, 0.99);
  core::Status st;
  {
    auto store = shell::lock_sound(c.app.store);
    // The settings are read, changed and saved under one lock, so the blocked and allowed lists
    // are written back as they were and no other change can slip in between.
    auto settings = sorvaline::sync::spam_settings(*store);
    settings.threshold = v;
    st = sorvaline::sync::save_spam_settings(*store, settings);
  }
  if (!st) return {st.error(), true};
  char shown[16];
  // The note shows two decimals while the stored value keeps its full precision: 0.856 is saved as
  // typed and shown as 0.86.
  std::snprintf(shown, sizeof shown, "%.2f", v);
  return {std::string("spam settings saved \xE2\x80\x94 files as junk above ") + shown + ".", false};
}

// The address is trimmed and lowered before the comparison, which is exact. An address on neither
// list still saves and gets the same answer, so pressing the button twice does no harm.
SettingsNote unblock(gateway::Ctx& c, const std::string& text) {
  const std::string addr = sorvaline::text::ascii_lower(sorvaline::text::trim(text));
  core::Status st;
  {
    auto store = shell::lock_sound(c.app.store);
    auto settings = sorvaline::sync::spam_settings(*store);
    std::erase(settings.blocked, addr);
    // The address also leaves the allowed list, so afterwards neither list decides about it.
    std::erase(settings.allowed, addr);
    st = sorvaline::sync::save_spam_settings(*store, settings);
  }
  if (!st) return {st.error(), true};
  return {addr + " is no longer blocked.", false};
}

SettingsNote delete_account(gateway::Ctx& c, const std::string& id) {
  // Held from the lookup to the end of the purge, so the account found is the one removed.
  auto store = shell::lock_sound(c.app.store);
  for (const auto& a : accounts(*store)) {
    if (a.id != id) continue;
    auto r = purge_account(*store, a);
    if (!r) return {r.error(), true};
    // The label comes from the list read before the purge, so it can still be shown although the
    // account is gone from the store.
    return {"account " + account_label(a) + " removed \xE2\x80\x94 " + std::to_string(r->messages) +
                " message(s) and " + std::to_string(r->folders) + " folder(s) purged from this store (" +
                std::to_string(r->drafts) +
                " draft(s)). A new account for the same mailbox starts from what the server holds.",
            false};
  }
  return {"no account with id " + id, true};
}

// The action field picks the form. Retention, spam, unblock and delete each end in their own
// answer; any other value, an empty one included, is taken as the account form.
void settings_route(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) {
    gateway::refuse_read(c.req, form.error());
    return;
  }
  auto folder = plane_value(c.q("folder"));
  if (folder && *folder == 0) folder.reset();
  auto get = [&](const char* k) { return form_get(*form, k); };
  // The refused account comes back in the form, its typed password with it.
  auto answer = [&](const std::string& note, bool err, std::optional<Account> refused = std::nullopt) {
    SettingsView v;
    v.folder = folder;
    v.notice = PageNote{note, err};
    // The password is kept only for a refused account that had one typed. In every other answer
    // keep_pass stays false.
    v.keep_pass = refused && !get("pass").empty();
    v.account = std::move(refused);
    c.page(render_mail_settings(c.app, v));
  };
  const std::string action = get("action");
  if (action == "retention") {
    std::uint64_t keep = kDefaultKeep;
    std::string_view t = sorvaline::text::trim(get("keep_max"));
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string_view::npos) {
      // At most five digits get here, so stoull can neither fail nor overflow. A value above 10000
      // falls back to the default and is not cut down to the limit: "10000" is kept, "12000" gives
      // kDefaultKeep.
      std::uint64_t v = std::stoull(std::string(t));
      if (v <= 10000) keep = v;
    }
    core::Status st;
    {
      auto store = shell::lock_sound(c.app.store);
      st = save_retention(*store, keep);
    }
    if (!st) return answer(st.error(), true);
    return answer("retention saved \xE2\x80\x94 keep the newest " + std::to_string(keep) + " message(s) per folder.",
                  false);
  }
  if (action == "spam") return answer_note(answer, spam_threshold(c, get("threshold")));
  if (action == "unblock") return answer_note(answer, unblock(c, get("addr")));
  if (action == "delete") return answer_note(answer, delete_account(c, get("id")));
  std::vector<Account> existing;
  {
    auto store = shell::lock_sound(c.app.store);
    existing = accounts(*store);
  }
  // Read from the posted id and not from the saved account: a blank id means a new account, which
  // decides below whether a first sync follows.
  const bool is_new = sorvaline::text::trim(get("id")).empty();
  auto acct = account_from_form(*form, existing);
  if (!acct) return answer(acct.error(), true, draft_account(*form));
  core::Status st;
  {
    // The lock is released at the end of this block, because first_sync takes it again for itself.
    auto store = shell::lock_sound(c.app.store);
    st = save_account(*store, *acct);
  }
  // A store that refuses the write is handled like a refused form, so nothing the user typed is
  // lost.
  if (!st) return answer(st.error(), true, draft_account(*form));
  if (is_new) return first_sync(c, *acct, folder);
  answer("account " + account_label(*acct) + " saved.", false);
}


}  // namespace

void register_settings_routes(gateway::Routes& routes) {
  routes.post("/mail/import", import_route);
  routes.post("/mail/settings", settings_route);
}

}  // namespace mail::pages
