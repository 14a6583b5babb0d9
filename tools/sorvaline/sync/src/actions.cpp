// One-message server actions. Each logs in, does its one thing and logs out;
// a failure after login drops the connection without LOGOUT.
#include "sorvaline/sync/actions.h"

#include <algorithm>

namespace sorvaline::sync {
namespace {

core::Status select_folder(imap::Session& s, const std::string& folder) {
  auto r = s.select(folder);
  if (!r) return core::fail("SELECT " + folder + " failed: " + r.error());
  return core::ok();
}

// Removes the one message marked \Deleted. UID EXPUNGE touches only it;
// without UIDPLUS, plain EXPUNGE is safe only while no other message in the
// folder is marked \Deleted.
core::Status expunge_one(imap::Session& s, uint32_t uid) {
  std::string first;
  if (s.has_capability("UIDPLUS")) {
    auto st = s.uid_expunge(uid);
    if (st) return st;
    first = st.error();
  } else {
    first = "the server has no UID EXPUNGE (UIDPLUS)";
  }
  auto marked = s.uid_search("DELETED");
  if (!marked) return core::fail("expunge failed (" + first + "; then " + marked.error() + ")");
  bool others = std::any_of(marked->begin(), marked->end(), [&](uint32_t u) { return u != uid; });
  if (others)
    return core::fail("expunge failed (" + first +
                      "; then left uid " + std::to_string(uid) +
                      " marked \\Deleted: other messages of the folder are marked \\Deleted too, and a plain "
                      "EXPUNGE would remove them as well)");
  auto st = s.expunge();
  if (!st) return core::fail("expunge failed (" + first + "; then " + st.error() + ")");
  return core::ok();
}

void finish(imap::Session& s) { (void)s.logout(); }

}  // namespace

core::Status delete_selected(imap::Session& s, uint32_t uid) {
  if (auto st = s.uid_store(uid, "+FLAGS", "(\\Deleted)"); !st)
    return core::fail("mark uid " + std::to_string(uid) + " deleted failed: " + st.error());
  return expunge_one(s, uid);
}

core::Result<std::optional<MovedTo>> server_move_to(const ServerSettings& cfg, const std::string& folder,
                                                    uint32_t uid, const std::string& target) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_folder(**s, folder));
  if ((*s)->has_capability("MOVE")) {
    auto moved = (*s)->uid_move_to(uid, target);
    // The copy step's text: UID MOVE is the copy and the removal at once.
    if (!moved) return core::fail("COPY uid " + std::to_string(uid) + " to " + target + " failed: " + moved.error());
    finish(**s);
    std::optional<MovedTo> out;
    if (*moved) out = MovedTo{(*moved)->uidvalidity, (*moved)->uid};
    return out;
  }
  // Without MOVE a crash between the copy and the expunge leaves the
  // message in both folders, never in neither.
  auto copied = (*s)->uid_copy_to(uid, target);
  if (!copied) return core::fail("COPY uid " + std::to_string(uid) + " to " + target + " failed: " + copied.error());
  if (auto st = (*s)->uid_store(uid, "+FLAGS", "(\\Deleted)"); !st)
    return core::fail("mark uid " + std::to_string(uid) + " deleted failed: " + st.error());
  CORE_TRY(expunge_one(**s, uid));
  finish(**s);
  std::optional<MovedTo> out;
  if (*copied) out = MovedTo{(*copied)->uidvalidity, (*copied)->uid};
  return out;
}

core::Status server_move(const ServerSettings& cfg, const std::string& folder, uint32_t uid,
                         const std::string& target) {
  auto r = server_move_to(cfg, folder, uid, target);
  if (!r) return r.take_error();
  return core::ok();
}

core::Status server_delete(const ServerSettings& cfg, const std::string& folder, uint32_t uid) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_folder(**s, folder));
  CORE_TRY(delete_selected(**s, uid));
  finish(**s);
  return core::ok();
}

core::Status set_seen(const ServerSettings& cfg, const std::string& folder, uint32_t uid, bool seen) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_folder(**s, folder));
  if (auto st = (*s)->uid_store(uid, seen ? "+FLAGS" : "-FLAGS", "(\\Seen)"); !st)
    return core::fail("STORE uid " + std::to_string(uid) + " failed: " + st.error());
  finish(**s);
  return core::ok();
}

core::Result<std::vector<FetchedPart>> fetch_parts(const ServerSettings& cfg, const std::string& folder, uint32_t uid) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_folder(**s, folder));
  std::optional<std::string> body;
  auto st = (*s)->fetch(std::to_string(uid), "(BODY.PEEK[])", true, [&](imap::FetchData&& d) {
    if (!body && d.body && (!d.uid || *d.uid == uid)) body = std::move(d.body);
  });
  if (!st) return core::fail("FETCH uid " + std::to_string(uid) + " failed: " + st.error());
  if (!body) return core::fail("the server did not return uid " + std::to_string(uid));
  finish(**s);
  auto parts = translator::collect_parts(*body);
  if (!parts) return core::fail("parse the message: " + parts.error());
  return std::move(parts.value());
}

core::Result<FetchedPart> fetch_attachment(const ServerSettings& cfg, const std::string& folder, uint32_t uid,
                                           uint32_t index) {
  auto parts = fetch_parts(cfg, folder, uid);
  if (!parts) return parts.take_error();
  if (index >= parts->size())
    return core::fail("the server\u2019s copy of this message has no attachment " + std::to_string(uint64_t(index) + 1) +
                      " (it may be a stale local record)");
  return std::move(parts.value()[index]);
}

core::Result<bool> watch_inbox(const ServerSettings& cfg, std::chrono::milliseconds period) {
  return watch_inbox(cfg, period, std::stop_token());
}

core::Result<bool> watch_inbox(const ServerSettings& cfg, std::chrono::milliseconds period, std::stop_token stop) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  if (auto r = (*s)->select("INBOX"); !r) return core::fail("SELECT INBOX failed: " + r.error());
  if (auto st = (*s)->idle_start(); !st) return core::fail("IDLE refused: " + st.error());
  const auto deadline = std::chrono::steady_clock::now() + period;
  // Waited in short slices when it can be stopped: a slice that ends
  // quietly keeps any partial line for the next one.
  const auto slice = std::chrono::milliseconds(250);
  core::Result<imap::IdleEvent> ev = imap::IdleEvent::quiet;
  for (;;) {
    auto until = stop.stop_possible() ? std::min(deadline, std::chrono::steady_clock::now() + slice) : deadline;
    ev = (*s)->idle_wait(until);
    if (!ev || ev.value() != imap::IdleEvent::quiet) break;
    if (until >= deadline || stop.stop_requested()) break;
  }
  if (!ev) return core::fail("idle wait failed: " + ev.error());
  (void)(*s)->idle_done();
  return ev.value() == imap::IdleEvent::quiet;
}

core::Status server_move(const std::string& host, uint16_t port, const std::string& user, const std::string& secret,
                         const std::string& folder, uint32_t uid, const std::string& target, bool verify,
                         bool xoauth2) {
  return server_move(server(host, port, user, secret, verify, xoauth2), folder, uid, target);
}
core::Status server_delete(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& secret, const std::string& folder, uint32_t uid, bool verify,
                           bool xoauth2) {
  return server_delete(server(host, port, user, secret, verify, xoauth2), folder, uid);
}
core::Status set_seen(const std::string& host, uint16_t port, const std::string& user, const std::string& secret,
                      const std::string& folder, uint32_t uid, bool seen, bool verify, bool xoauth2) {
  return set_seen(server(host, port, user, secret, verify, xoauth2), folder, uid, seen);
}
core::Result<FetchedPart> fetch_attachment(const std::string& host, uint16_t port, const std::string& user,
                                           const std::string& secret, const std::string& folder, uint32_t uid,
                                           uint32_t index, bool verify, bool xoauth2) {
  return fetch_attachment(server(host, port, user, secret, verify, xoauth2), folder, uid, index);
}
core::Result<bool> watch_inbox(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& secret, bool verify, std::chrono::milliseconds period,
                               bool xoauth2) {
  return watch_inbox(server(host, port, user, secret, verify, xoauth2), period);
}

std::string decode_subject(std::string_view raw) { return translator::decode_subject(raw); }

}  // namespace sorvaline::sync
