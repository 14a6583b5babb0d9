// One-message server actions. Each logs in, does its one thing and logs out;
// a failure after login drops the connection without LOGOUT.
#include "sorvaline/sync/actions.h"

#include <algorithm>

namespace sorvaline::sync {
namespace {

// A folder the server refuses to open is not there (gone, or renamed by
// another client); a connection that broke keeps its own kind.
core::Status select_folder(imap::Session& s, const ServerSpot& spot) {
  auto r = s.select(spot.folder);
  if (!r) {
    auto kind = r.kind() == core::ErrorKind::other ? core::ErrorKind::not_found : r.kind();
    return core::fail(kind, "SELECT " + spot.folder + " failed: " + r.error());
  }
  // Compared only when both numbers are known: a spot without one, or a server that reports none,
  // passes unchecked. With 7 in the spot and 9 from the server, the same uid may name a different
  // message, so the action ends here as not_found before it changes anything.
  if (spot.uidvalidity && r->uidvalidity && *r->uidvalidity != *spot.uidvalidity)
    return core::fail(core::ErrorKind::not_found,
                      "the server numbers the messages of " + spot.folder + " afresh (UIDVALIDITY " +
                          std::to_string(*r->uidvalidity) + ", this copy was read under " +
                          std::to_string(*spot.uidvalidity) + "), so uid " + std::to_string(spot.uid) +
                          " may be another message there now");
  return core::ok();
}

// The folder is open and still holds the uid: a STORE or COPY of a uid the
// server no longer has would answer OK and do nothing.
core::Status select_message(imap::Session& s, const ServerSpot& spot) {
  // SELECT comes first because UID SEARCH looks only in the folder that is open. Its error passes
  // through with its kind, so callers can still tell a missing folder from a broken connection.
  CORE_TRY(select_folder(s, spot));
  auto found = s.uid_search("UID " + std::to_string(spot.uid));
  if (!found) return core::fail("UID SEARCH " + std::to_string(spot.uid) + " failed: " + found.error());
  // An absent uid is not an error to the server, it is just missing from the answer, so the list
  // itself has to be looked through.
  if (std::find(found->begin(), found->end(), spot.uid) == found->end())
    return core::fail(core::ErrorKind::not_found,
                      "the server no longer holds uid " + std::to_string(spot.uid) + " in " + spot.folder);
  return core::ok();
}

// Leaves UIDVALIDITY empty, which turns off the renumbering check in select_folder: callers that
// give only folder and uid act on whatever message has that uid now.
ServerSpot spot_of(const std::string& folder, uint32_t uid) { return ServerSpot{folder, std::nullopt, uid}; }

// Removes the one message marked \Deleted. UID EXPUNGE touches only it;
// without UIDPLUS, plain EXPUNGE is safe only while no other message in the
// folder is marked \Deleted.
core::Status expunge_one(imap::Session& s, uint32_t uid) {
  // Keeps why UID EXPUNGE did not do the job, so that an error further down names both attempts.
  std::string first;
  if (s.has_capability("UIDPLUS")) {
    auto st = s.uid_expunge(uid);
    // Only success returns here. A refused UID EXPUNGE goes on to the plain one below, under the
    // same condition as a server without UIDPLUS.
    if (st) return st;
    first = st.error();
  } else {
    first = "the server has no UID EXPUNGE (UIDPLUS)";
  }
  // For uid 12, an answer of 12 alone lets the plain EXPUNGE run, while 12 and 15 refuses it. On
  // refusal the message stays in the folder, still marked; the mark is not taken back.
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

// The result is dropped because the action has already succeeded by now; a failed LOGOUT must not
// turn it into an error.
void finish(imap::Session& s) { (void)s.logout(); }

}  // namespace

// The caller must have opened the right folder on this session and made sure the uid is there, as
// server_delete does through select_message. Flag and expunge are two steps: when the second
// fails, the message remains, marked \Deleted.
core::Status delete_selected(imap::Session& s, uint32_t uid) {
  if (auto st = s.uid_store(uid, "+FLAGS", "(\\Deleted)"); !st)
    return core::fail("mark uid " + std::to_string(uid) + " deleted failed: " + st.error());
  return expunge_one(s, uid);
}

core::Status check_spot(const ServerSettings& cfg, const ServerSpot& spot) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_message(**s, spot));
  finish(**s);
  return core::ok();
}

// Success with an empty optional means the message was moved but the session gave no new
// uidvalidity and uid for it; only an error means the move did not complete.
core::Result<std::optional<MovedTo>> server_move_to(const ServerSettings& cfg, const ServerSpot& spot,
                                                    const std::string& target) {
  const uint32_t uid = spot.uid;
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_message(**s, spot));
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
  // Returning here leaves the source message unmarked, so a failed copy loses nothing.
  if (!copied) return core::fail("COPY uid " + std::to_string(uid) + " to " + target + " failed: " + copied.error());
  // From here on the copy exists in the target, so an error no longer means nothing happened:
  // repeating the whole call would copy the message again.
  if (auto st = (*s)->uid_store(uid, "+FLAGS", "(\\Deleted)"); !st)
    return core::fail("mark uid " + std::to_string(uid) + " deleted failed: " + st.error());
  CORE_TRY(expunge_one(**s, uid));
  finish(**s);
  std::optional<MovedTo> out;
  if (*copied) out = MovedTo{(*copied)->uidvalidity, (*copied)->uid};
  return out;
}

core::Result<std::optional<MovedTo>> server_move_to(const ServerSettings& cfg, const std::string& folder,
                                                    uint32_t uid, const std::string& target) {
  return server_move_to(cfg, spot_of(folder, uid), target);
}

core::Status server_move(const ServerSettings& cfg, const std::string& folder, uint32_t uid,
                         const std::string& target) {
  auto r = server_move_to(cfg, folder, uid, target);
  if (!r) return r.take_error();
  return core::ok();
}

core::Status server_delete(const ServerSettings& cfg, const ServerSpot& spot) {
  const uint32_t uid = spot.uid;
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_message(**s, spot));
  CORE_TRY(delete_selected(**s, uid));
  finish(**s);
  return core::ok();
}

core::Status server_delete(const ServerSettings& cfg, const std::string& folder, uint32_t uid) {
  return server_delete(cfg, spot_of(folder, uid));
}

core::Status set_seen(const ServerSettings& cfg, const ServerSpot& spot, bool seen) {
  const uint32_t uid = spot.uid;
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  CORE_TRY(select_message(**s, spot));
  // +FLAGS and -FLAGS add or remove \Seen alone; a plain FLAGS would replace the message's other
  // flags as well.
  if (auto st = (*s)->uid_store(uid, seen ? "+FLAGS" : "-FLAGS", "(\\Seen)"); !st)
    return core::fail("STORE uid " + std::to_string(uid) + " failed: " + st.error());
  finish(**s);
  return core::ok();
}

core::Status set_seen(const ServerSettings& cfg, const std::string& folder, uint32_t uid, bool seen) {
  return set_seen(cfg, spot_of(folder, uid), seen);
}

core::Result<std::vector<FetchedPart>> fetch_parts(const ServerSettings& cfg, const ServerSpot& spot) {
  const uint32_t uid = spot.uid;
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  // Opens the folder without searching for the uid first: a missing message shows up below as a
  // FETCH that brings no body. BODY.PEEK leaves \Seen as it was.
  CORE_TRY(select_folder(**s, spot));
  std::optional<std::string> body;
  auto st = (*s)->fetch(std::to_string(uid), "(BODY.PEEK[])", true, [&](imap::FetchData&& d) {
    // Takes the first body that fits. Flag updates without a body are passed over, and an answer
    // with no uid is accepted because just one message was asked for.
    if (!body && d.body && (!d.uid || *d.uid == uid)) body = std::move(d.body);
  });
  if (!st) return core::fail("FETCH uid " + std::to_string(uid) + " failed: " + st.error());
  if (!body) return core::fail(core::ErrorKind::not_found, "the server did not return uid " + std::to_string(uid));
  finish(**s);
  auto parts = translator::collect_parts(*body);
  if (!parts) return core::fail("parse the message: " + parts.error());
  return std::move(parts.value());
}

core::Result<std::vector<FetchedPart>> fetch_parts(const ServerSettings& cfg, const std::string& folder, uint32_t uid) {
  return fetch_parts(cfg, spot_of(folder, uid));
}

core::Result<FetchedPart> fetch_attachment(const ServerSettings& cfg, const std::string& folder, uint32_t uid,
                                           uint32_t index) {
  return fetch_attachment(cfg, spot_of(folder, uid), index);
}

core::Result<FetchedPart> fetch_attachment(const ServerSettings& cfg, const ServerSpot& spot, uint32_t index) {
  auto parts = fetch_parts(cfg, spot);
  if (!parts) return parts.take_error();
  // The index counts from 0 and the text from 1: index 2 with two parts reports attachment 3.
  // Widening before adding 1 keeps the largest index from wrapping to 0.
  if (index >= parts->size())
    return core::fail("the server\u2019s copy of this message has no attachment " + std::to_string(uint64_t(index) + 1) +
                      " (it may be a stale local record)");
  return std::move(parts.value()[index]);
}

core::Result<bool> watch_inbox(const ServerSettings& cfg, std::chrono::milliseconds period) {
  // An empty token can never be stopped, so the wait runs to the deadline in one piece.
  return watch_inbox(cfg, period, std::stop_token());
}

core::Result<bool> watch_inbox(const ServerSettings& cfg, std::chrono::milliseconds period, std::stop_token stop) {
  auto s = login_session(cfg);
  if (!s) return s.take_error();
  if (auto r = (*s)->select("INBOX"); !r) return core::fail("SELECT INBOX failed: " + r.error());
  if (auto st = (*s)->idle_start(); !st) return core::fail("IDLE refused: " + st.error());
  // Counted from here, so signing in and starting IDLE do not use up the period.
  const auto deadline = std::chrono::steady_clock::now() + period;
  // Waited in short slices when it can be stopped: a slice that ends
  // quietly keeps any partial line for the next one.
  const auto slice = std::chrono::milliseconds(250);
  core::Result<imap::IdleEvent> ev = imap::IdleEvent::quiet;
  for (;;) {
    // With a token and a period of 600 ms the waits end near 250, 500 and 600 ms, so a stop is
    // noticed about 250 ms late at worst.
    auto until = stop.stop_possible() ? std::min(deadline, std::chrono::steady_clock::now() + slice) : deadline;
    ev = (*s)->idle_wait(until);
    if (!ev || ev.value() != imap::IdleEvent::quiet) break;
    if (until >= deadline || stop.stop_requested()) break;
  }
  if (!ev) return core::fail("idle wait failed: " + ev.error());
  (void)(*s)->idle_done();
  // True means nothing happened, false that the server reported something. A stop during a quiet
  // wait also gives true, so the caller has to ask its own token which it was.
  return ev.value() == imap::IdleEvent::quiet;
}

// The forms from here on pack the loose sign-in values into ServerSettings and forward to the
// folder and uid forms, so they too run without a UIDVALIDITY check.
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
// Takes no stop token, so the calling thread is held until an event, an error or the end of the
// period.
core::Result<bool> watch_inbox(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& secret, bool verify, std::chrono::milliseconds period,
                               bool xoauth2) {
  return watch_inbox(server(host, port, user, secret, verify, xoauth2), period);
}

std::string decode_subject(std::string_view raw) { return translator::decode_subject(raw); }

}  // namespace sorvaline::sync
