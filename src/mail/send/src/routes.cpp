// The compose form's routes and the unsubscribe routes. Store steps take
// the App's store lock each for its own short hold; nothing waits for the
// mail server.
#include <iostream>
#include <tuple>

#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/readers.h"
#include "gateway/respond.h"
#include "mail/accounts.h"
#include "mail/addressbook.h"
#include "mail/drafts.h"
#include "mail/lists.h"
#include "mail/module.h"
#include "mail/one_click.h"
#include "mail/pages.h"
#include "mail/predicates.h"
#include "mail/send.h"
#include "mail/sent.h"
#include "mail/text.h"
#include "mail/unsub.h"
#include "shell/links.h"
#include "shell/url.h"
#include "sorvaline/records.h"
#include "sorvaline/send/message.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

// An absent key and a key sent with an empty value both come back as an empty string, so callers
// test for empty and never for missing.
std::string field(const Form& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// The compose form, or the answer already sent for a form that cannot be
// read (413 for the attachment limits when `limits_413`, else 400).
std::optional<ComposeForm> read_compose(gateway::Ctx& c, bool limits_413) {
  // A request without the header gives an empty type and is read as an ordinary form, with no
  // attachments.
  std::string ctype(c.req.header("content-type").value_or(""));
  // Media types ignore case and carry parameters, so the value is lowered and matched as a prefix:
  // "Multipart/Form-Data; boundary=b" takes the multipart path.
  if (sorvaline::text::ascii_lower(ctype).rfind("multipart/form-data", 0) != 0) {
    auto form = gateway::read_form(c.req);
    if (!form) {
      gateway::refuse_read(c.req, form.error());
      return std::nullopt;
    }
    return ComposeForm{std::move(*form), {}};
  }
  auto body = gateway::read_raw_body(c.req);
  if (!body) {
    gateway::refuse_read(c.req, body.error());
    return std::nullopt;
  }
  // The header goes in as received, not lowered, because a multipart boundary is case sensitive.
  auto got = compose_form_from(ctype, *body);
  if (auto* e = std::get_if<ComposeError>(&got)) {
    // An oversized attachment answers 413 on the send route, which passes true, and 400 on the
    // draft route, which passes false.
    gateway::respond_err(c.req, e->too_large && limits_413 ? 413 : 400, e->text);
    return std::nullopt;
  }
  return std::get<ComposeForm>(std::move(got));
}

// The compose form shown again, as typed, with the reason nothing was sent.
void compose_again(gateway::Ctx& c, const Form& f, const std::string& note) {
  ComposeFields cf;
  cf.to = field(f, "to");
  cf.cc = field(f, "cc");
  cf.subject = field(f, "subject");
  cf.body = field(f, "body");
  cf.draft = std::string(sorvaline::text::trim(field(f, "draft")));
  cf.forward = field(f, "fwd");
  // A blank account leaves the field at its default instead of overwriting it with an empty
  // choice.
  if (auto a = field(f, "account"); !a.empty()) cf.account = a;
  cf.note = PageNote{note, true};
  c.page(render_mail_compose(c.app, std::move(cf)));
}

// Both wordings promise a copy in Sent, so the note may be shown only once that copy is filed.
std::string sending_note(std::size_t attachments) {
  if (attachments == 0)
    return "sending now \xE2\x80\x94 the copy is filed in Sent; if the server cannot deliver it, an undeliverable "
           "note arrives in this inbox.";
  return "sending now with " + std::to_string(attachments) +
         " attachment(s) \xE2\x80\x94 the copy is filed in Sent; a failure comes back as an undeliverable note.";
}

SendState& send_state(gateway::Ctx& c) {
  SendState* st = c.app.modules.find<SendState>();
  if (!st) throw std::logic_error("the mail send module's state is missing");
  return *st;
}

// Runs in a fixed order: read the form, fetch forwarded parts, look up draft and account under one
// lock, check the recipients, store the outbox record and Sent copy under a second lock, then hand
// over to a worker. The refusals before the second lock have written nothing to undo.
void send_route(gateway::Ctx& c) {
  auto form = read_compose(c, true);
  if (!form) return;
  const Form& f = form->fields;
  const std::string draft_id(sorvaline::text::trim(field(f, "draft")));
  const std::string account_key = field(f, "account");
  // Header values typed into the form never carry a line break onward.
  const std::string subject = header_clean(field(f, "subject"));
  const std::string body = field(f, "body");

  std::optional<Account> account;
  std::string to, cc;
  // Fetched before the store is locked: a server copy's parts come over
  // the network.
  auto fwd = forwarded_attachments(c.app, f);
  if (!fwd)
    return compose_again(
        c, f, "the forwarded message's attachments could not be taken along, so nothing was sent: " + fwd.error());
  std::vector<OutAttachment> atts;
  {
    auto store = shell::lock_sound(c.app.store);
    std::optional<Draft> draft;
    if (!draft_id.empty()) draft = draft_by_id(*store, draft_id);
    // The draft's kept files and the new uploads come first, and forwarded ones follow.
    atts = kept_attachments(draft, f, std::move(form->attachments));
    for (auto& a : *fwd) atts.push_back(std::move(a));
    for (auto& a : accounts(*store)) {
      // The key may be an id, matched exactly, or a name in any case, so "Work" finds "work". The
      // first match in stored order wins; accounts sharing a name can be told apart only by id.
      if (a.id == account_key || sorvaline::text::ascii_iequals(a.name, account_key)) {
        account = std::move(a);
        break;
      }
    }
    // Expansion reads the store, so it shares this lock; the results are plain strings that
    // outlive it.
    if (account) std::tie(to, cc) = expand_recipients(*store, field(f, "to"), field(f, "cc"));
  }
  if (!account) return compose_again(c, f, "no account to send from \xE2\x80\x94 add one under the gear.");
  // Cleaned after expansion, so text the expansion put in passes through the same step as typed
  // text.
  to = header_clean(to);
  cc = header_clean(cc);
  Outgoing o;
  o.rcpts = recipient_list(to, cc);
  if (o.rcpts.empty())
    return compose_again(c, f, "give at least one recipient address, like ann@example.org.");
  o.account = account->id;
  o.from = header_clean(sender_line(*account));
  std::string reply_to(sorvaline::text::trim(header_clean(account->reply_to)));
  if (!reply_to.empty()) o.reply_to = reply_to;
  o.to_text = to;
  o.cc_text = cc;
  o.draft_id = draft_id;
  o.subject = subject;
  o.body = body;
  o.attachments = std::move(atts);
  o.at = sorvaline::docs::now_secs();
  // If no id can be made, message_id stays empty and the Sent copy below gets none either.
  if (auto id = sorvaline::send::new_message_id(from_addr(o.from))) o.message_id = *id;

  SentCopy copy;
  copy.from = o.from;
  copy.to = to;
  copy.cc = cc;
  copy.subject = subject;
  copy.text = body;
  copy.reply_to = header_clean(account->reply_to);
  if (!o.message_id.empty()) copy.message_id = "<" + o.message_id + ">";
  for (const auto& a : o.attachments) {
    copy.attachments.push_back(a.name);
    // The data is copied, not moved, because the outbox record and the delivery still need it.
    copy.kept.push_back({a.name, a.mime, a.data});
  }

  // Both start as failures, so a step that is skipped counts as failed. When queueing fails, filed
  // is still "not filed", which is why queued is checked first below.
  core::Result<Czyx> filed = core::fail("not filed");
  core::Result<Czyx> queued = core::fail("not queued");
  {
    auto store = shell::lock_sound(c.app.store);
    // The outbox record first: once "sending now" is answered the message
    // is in the store, whatever happens to this process.
    queued = put_outbox(*store, o);
    if (queued) {
      filed = save_sent_copy(*store, copy, *account);
      // The record must go when the copy fails; otherwise the next start would send a message the
      // user was told was not sent.
      if (!filed) (void)clear_outbox(*store, *queued);
    }
    if (queued && filed) {
      // Flushed before the answer, so a process killed during delivery still finds the record at
      // its next start.
      if (auto st = store->flush(); !st) {
        filed = core::fail(st.error().display());
        (void)clear_outbox(*store, *queued);
      }
    }
  }
  if (!queued) return compose_again(c, f, "the message could not be queued, so nothing was sent: " + queued.error());
  if (!filed)
    return compose_again(c, f, "the Sent copy could not be stored, so nothing was sent: " + filed.error());

  SendState& st = send_state(c);
  // The worker can outlive this request, so it holds the App by shared pointer and takes the rest
  // by value; it must not capture c.
  std::shared_ptr<shell::App> app = c.app_ref;
  const Czyx at = *queued;
  SendFn send = st.send;
  // The stop token is ignored, so a delivery already running is not cut short through it.
  bool started = st.pool.submit([app, at, o, send](std::stop_token) { deliver(*app, at, o, send); });
  std::string note = sending_note(o.attachments.size());
  // No worker free: the message waits in the outbox for the next start.
  if (!started) note = "the message is queued in the outbox and goes out when the program starts next.";
  gateway::respond_redirect(c.req, "/mail?folder=" + std::to_string(filed->z) + "&note=" + pct_encode(note));
}

// Saves without checking account or recipients, so an unfinished message can be kept.
void draft_route(gateway::Ctx& c) {
  auto form = read_compose(c, false);
  if (!form) return;
  Draft d = draft_from_form(form->fields);
  // A forward's attachments are kept with its draft, which has no link to
  // the original any more.
  auto fwd = forwarded_attachments(c.app, form->fields);
  std::string missing;
  if (!fwd)
    missing = " \xE2\x80\x94 without the forwarded message's attachments, which could not be taken along: " +
              fwd.error();
  core::Result<std::string> saved = core::fail("not saved");
  {
    auto store = shell::lock_sound(c.app.store);
    std::optional<Draft> old;
    // The old draft is read and the new one saved under the same lock, so no other store step can
    // change its attachments in between.
    if (!d.id.empty()) old = draft_by_id(*store, d.id);
    auto all = kept_attachments(old, form->fields, std::move(form->attachments));
    if (fwd)
      for (auto& a : *fwd) all.push_back(std::move(a));
    for (const auto& a : all) d.attachments.push_back(draft_attach(a));
    saved = save_draft(*store, std::move(d));
  }
  if (!saved) {
    gateway::respond_redirect(c.req, "/mail/drafts?note=" + pct_encode(saved.error()) + "&err=1");
    return;
  }
  // The draft is saved even when the forward's files are missing; err=1 then marks the note as a
  // problem.
  gateway::respond_redirect(c.req, "/mail/drafts?note=" + pct_encode("saved as a draft." + missing) +
                                       (missing.empty() ? "" : "&err=1"));
}

void draft_delete_route(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) {
    gateway::refuse_read(c.req, form.error());
    return;
  }
  core::Status st;
  {
    auto store = shell::lock_sound(c.app.store);
    // Deleting the same id twice fails the second time, and the redirect then carries the store's
    // reason and err=1.
    st = delete_draft(*store, field(*form, "id"));
  }
  if (!st) {
    gateway::respond_redirect(c.req, "/mail/drafts?note=" + pct_encode(st.error()) + "&err=1");
    return;
  }
  gateway::respond_redirect(c.req, "/mail/drafts?note=" + pct_encode("draft deleted."));
}

// The one-click request goes to the list's own advertised URL, found by
// the key (never a URL the request names), sent from here, and recorded
// only after the list's server answered 2xx.
std::pair<std::string, bool> one_click(gateway::Ctx& c, const std::string& key) {
  // The address is copied out under a short lock, the request goes out with no lock held, and a
  // second lock records it. The returned pair is the note and whether it is an error.
  std::optional<std::string> url;
  {
    auto store = shell::lock_sound(c.app.store);
    for (const auto& r : mail_lists(*store))
      if (sorvaline::text::ascii_iequals(r.key, key) && r.one_click && r.unsubscribe_url) {
        url = r.unsubscribe_url;
        break;
      }
  }
  if (!url) return {"that list offers no one-click request, so nothing was sent", true};
  OneClickOptions opts;
  if (const State* st = c.app.modules.find<State>()) opts.allow_private = st->allow_private_unsubscribe;
  if (auto sent = send_one_click(*url, opts); !sent)
    return {"the one-click request was not accepted, so nothing was recorded: " + sent.error(), true};
  core::Status st;
  {
    auto store = shell::lock_sound(c.app.store);
    st = record_unsub(*store, key, "one-click", *url);
  }
  // Worded apart from the refusal above, because here the request did go out and only the record
  // is lacking.
  if (!st) return {"the list's server took the one-click request, but it could not be recorded: " + st.error(), true};
  return {"sent a one-click request for " + key + " and the list's server took it. The list owner decides what "
          "happens next.", false};
}

void unsub_route(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) {
    gateway::refuse_read(c.req, form.error());
    return;
  }
  // The query string wins over the form body: ?l=a with l=b posted gives "a".
  auto value = [&](const char* key) {
    if (auto q = c.q_opt(key)) return *q;
    return field(*form, key);
  };
  const std::string key = value("l");
  std::string method = value("m");
  if (method.empty()) method = "link";
  // Used only when recording other methods; the one-click branch never reads it.
  std::string target = value("u");
  std::string note;
  bool err = false;
  if (key.empty()) {
    note = "no list was named, so nothing was recorded";
    err = true;
  } else if (method == "one-click") {
    std::tie(note, err) = one_click(c, key);
  } else {
    core::Status st;
    {
      auto store = shell::lock_sound(c.app.store);
      st = record_unsub(*store, key, method, target);
    }
    if (st) {
      note = "recorded a " + method + " request for " + key + ". The list owner decides what happens next.";
    } else {
      note = "could not record the request: " + st.error();
      err = true;
    }
  }
  gateway::respond_redirect(c.req, "/mail/lists?note=" + pct_encode(note) + "&err=" + (err ? "1" : "0"));
}

// GET /open: hands an http or https link to the system browser, and
// records an unsubscribe request when the list pages name one (l and m).
void open_route(gateway::Ctx& c) {
  const std::string u = c.q("u");
  const auto url = shell::parse_url(u);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    c.refuse(400, "only http and https links are opened");
    return;
  }
  auto l = c.q_opt("l");
  auto m = c.q_opt("m");
  // A plain link without both values is opened and nothing is recorded. The lock ends with this
  // block, before the browser is asked to open the link.
  if (l && m) {
    auto store = shell::lock_sound(c.app.store);
    // A failure to record changes nothing about opening the link.
    if (auto st = record_unsub(*store, *l, *m, u); !st)
      std::cerr << "tovu-contact: the unsubscribe request was not recorded: " << st.error() << "\n";
  }
  c.page(shell::open_external_page(u));
}

}  // namespace

// The handlers have internal linkage, so this function is their only way out of the file. /open is
// the one GET here, and it has effects: it opens a browser and may write to the ledger.
void register_send_routes(gateway::Routes& routes) {
  routes.post("/mail/send", send_route);
  routes.post("/mail/draft", draft_route);
  routes.post("/mail/draft/delete", draft_delete_route);
  routes.post("/mail/lists/unsub", unsub_route);
  routes.get_action("/open", open_route);
}

}  // namespace mail
