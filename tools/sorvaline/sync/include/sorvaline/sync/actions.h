// Single server actions, each over a connection of its own: move, delete,
// set or clear \Seen, fetch one attachment, and the IDLE watch of INBOX.
// Nothing survives a call; no locks. Errors are finished sentences.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sorvaline/sync/session.h"
#include "sorvaline/translator/parts.h"

namespace sorvaline::sync {

using translator::FetchedPart;

// Where one message is on its server: the folder as the server names it,
// that folder's UIDVALIDITY when the caller knows it, and the uid. Every
// action below first checks that the spot still names a message: a folder
// that is gone or renumbered (another UIDVALIDITY), or a uid it no longer
// holds, fails with ErrorKind::not_found before anything is changed.
struct ServerSpot {
  std::string folder;
  std::optional<uint32_t> uidvalidity;
  uint32_t uid = 0;
};

// Moves the message to `target`: UID MOVE where the server offers MOVE;
// otherwise copies it, marks it \Deleted and expunges it alone.
// Without UIDPLUS a plain EXPUNGE would also remove every other message
// marked \Deleted, so it is sent only when no other message of the folder
// carries \Deleted; otherwise the message stays marked and the error says so.
core::Status server_move(const ServerSettings& s, const std::string& folder, uint32_t uid,
                         const std::string& target);
// The same move, with the message's new place when the server names it
// (UIDPLUS COPYUID), so a local copy can keep standing for its message.
struct MovedTo {
  uint32_t uidvalidity = 0;
  uint32_t uid = 0;
};
// Only the check: ok when the spot still names a message, changing nothing.
core::Status check_spot(const ServerSettings& s, const ServerSpot& spot);
core::Result<std::optional<MovedTo>> server_move_to(const ServerSettings& s, const ServerSpot& spot,
                                                    const std::string& target);
core::Result<std::optional<MovedTo>> server_move_to(const ServerSettings& s, const std::string& folder, uint32_t uid,
                                                    const std::string& target);
core::Status server_delete(const ServerSettings& s, const ServerSpot& spot);
core::Status server_delete(const ServerSettings& s, const std::string& folder, uint32_t uid);
// The delete of server_delete in a session whose folder is selected.
core::Status delete_selected(imap::Session& s, uint32_t uid);
core::Status set_seen(const ServerSettings& s, const ServerSpot& spot, bool seen);
core::Status set_seen(const ServerSettings& s, const std::string& folder, uint32_t uid, bool seen);
// The part at `index` (from 0) of the named leaf parts of the message.
core::Result<FetchedPart> fetch_attachment(const ServerSettings& s, const ServerSpot& spot, uint32_t index);
core::Result<FetchedPart> fetch_attachment(const ServerSettings& s, const std::string& folder, uint32_t uid,
                                           uint32_t index);
// Every named leaf part of the message, in that order (what the indexes of
// fetch_attachment count).
core::Result<std::vector<FetchedPart>> fetch_parts(const ServerSettings& s, const ServerSpot& spot);
core::Result<std::vector<FetchedPart>> fetch_parts(const ServerSettings& s, const std::string& folder, uint32_t uid);

// Waits in IDLE on INBOX: true when `period` passed without news, false
// when the server reported a change. Keep-alive lines do not extend the
// period: the wait ends at the latest `period` after IDLE began.
core::Result<bool> watch_inbox(const ServerSettings& s, std::chrono::milliseconds period);
// The same wait, which also ends (as quiet) soon after `stop` is asked, so
// the owner of a watching thread can join it.
core::Result<bool> watch_inbox(const ServerSettings& s, std::chrono::milliseconds period, std::stop_token stop);

// The argument orders of the engine's other callers.
core::Status server_move(const std::string& host, uint16_t port, const std::string& user, const std::string& secret,
                         const std::string& folder, uint32_t uid, const std::string& target, bool verify,
                         bool xoauth2);
core::Status server_delete(const std::string& host, uint16_t port, const std::string& user,
                           const std::string& secret, const std::string& folder, uint32_t uid, bool verify,
                           bool xoauth2);
core::Status set_seen(const std::string& host, uint16_t port, const std::string& user, const std::string& secret,
                      const std::string& folder, uint32_t uid, bool seen, bool verify, bool xoauth2);
core::Result<FetchedPart> fetch_attachment(const std::string& host, uint16_t port, const std::string& user,
                                           const std::string& secret, const std::string& folder, uint32_t uid,
                                           uint32_t index, bool verify, bool xoauth2);
core::Result<bool> watch_inbox(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& secret, bool verify, std::chrono::milliseconds period,
                               bool xoauth2);

// The subject text of an envelope's raw subject bytes (encoded words decoded).
std::string decode_subject(std::string_view raw);

}  // namespace sorvaline::sync
