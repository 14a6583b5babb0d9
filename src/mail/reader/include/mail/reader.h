// The mail reader: GET /mail (folder list and message pane) and GET
// /mail/attach, the text body's link marking, and the marking of an opened
// message as seen.
//
// Renderers take the App's store lock themselves, for short holds, and
// never while writing HTML; they never touch the connection. The module
// owns one worker pool, for the server side of "seen".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/pool.h"
#include "mail/messages.h"
#include "gateway/gateway.h"
#include "mail/linkify.h"
#include "shell/app.h"
#include "shell/module.h"
#include "tovucoords/czyx.h"

namespace mail {

struct ReaderArgs {
  std::optional<std::uint8_t> folder;
  std::optional<tovucoords::Czyx> msg;
  std::optional<std::string> view;
  std::optional<std::pair<std::string, bool>> note;  // (text, error)
  bool images = false;  // the user asked for the open message's remote pictures
};

struct ReaderPage {
  std::string html;
  std::string csp;  // the page's own policy: it may show message HTML
};

ReaderPage render_mail(shell::App& app, const ReaderArgs& args);

// The fixed "loading mail" page GET /mail answers while a sync holds the store.
const std::string& store_busy_page();

// Headers of an attachment answer: the type as declared when it is a
// plain "type/subtype" (else application/octet-stream), a download
// disposition whose file name has no quotes, backslashes or control
// characters, and a policy that runs nothing even when opened as a page.
gateway::http::Response attachment_response(std::string_view name, std::string_view content_type, std::string bytes);

// One line of a folder's list: what the list shows of a message.
struct ListedRow {
  tovucoords::Czyx coord{};
  std::uint32_t uid = 0;
  bool unread = false;  // no flag containing "Seen"
  bool danger = false;  // a scan finding of weight 0.8 or more
  bool damaged = false;  // the record could not be read: the subject says why
  std::string from, subject, date;
  std::string when;  // the date as the list shows it, made once with the line
  bool operator==(const ListedRow&) const = default;
};
ListedRow listed_line(const MsgRow& m);

// One folder's list lines, newest first, as of a store write number: a
// reload of an unchanged store reads no message record again. The lines
// are shared with the pages being written from them: a reload takes a
// reference, never a copy of every line; a catch-up changes them in place
// only when no page holds them.
struct ListingCache {
  std::optional<std::uint64_t> seq;
  std::uint8_t z = 0;
  std::shared_ptr<std::vector<ListedRow>> rows;
};

// Memory for the next reader page, kept between requests: a large folder's
// page written into memory the process has not touched yet costs more than
// writing its text (every page of it faulted in), so each page's memory is
// handed back after its answer and the next page is written into it. What
// is kept is the room of the largest recent page; its text means nothing.
struct PageRoom {
  std::mutex mu;
  std::string kept;
};

// The room a reader page of `lines` list lines is written into, head and
// scripts included; before its head is known, this much is allowed for it
// (frame, style, folder menu).
std::size_t page_bytes(std::size_t head, std::size_t lines);
inline constexpr std::size_t kHeadAllowance = 64 * 1024;
// The kept room, empty (or a new string when another page holds it).
std::string take_room(PageRoom& room);
// Keeps the larger of the kept room and `used`.
void give_back_room(PageRoom& room, std::string used);
// Makes sure the kept room holds at least `bytes`, touched now rather than
// while a page is written; it grows by half again beyond that, so a folder
// that keeps growing seldom needs more.
void make_room(PageRoom& room, std::size_t bytes);

struct ReaderState {
  // Server-side "seen" calls, one job per opened unread server message.
  core::net::WorkerPool seen_pool{4};
  // Taken only while the store lock is held (store lock first).
  std::mutex listing_mu;
  ListingCache listing;
  PageRoom room;
  std::weak_ptr<shell::App> app;
};

// The lines of folder z as of the store's current write number, from the
// cache (read whole without one). Run under the store lock.
std::shared_ptr<const std::vector<ListedRow>> folder_listing(ReaderState* st, const atrest::AtRest& store,
                                                             std::uint8_t z);

// After writes, under the store lock: the lines of plane z (an import into
// it), or with no plane those of the folder the cache holds (a sync; none
// when no folder was listed yet), brought up to date, with room for their
// page, so the page that follows reads and faults nothing.
void follow_writes(ReaderState& st, const atrest::AtRest& store, std::optional<std::uint8_t> z);

// The cache carried between runs in a side file, so the first list after a
// clean restart reads no message record: its saved form names the write
// number it is as of and is taken only when the store was opened at that
// very number and holds the very messages of the folder it lists
// (`listing_text` under the store lock, after a flush up to there).
inline constexpr const char* kListingFile = "mail-listing.json";
std::optional<std::string> listing_text(ReaderState& st, const atrest::AtRest& store);
bool take_listing(ReaderState& st, const atrest::AtRest& store, std::string_view text);

// Marks the message seen in the store when it is unread and, when it lives
// in a server folder of a known account with a uid, queues the server flag
// on the module's pool (with time-outs on the connection). Silent.
void auto_mark_seen(shell::App& app, const tovucoords::Czyx& at);

void register_reader_routes(gateway::Routes& routes);
shell::Module reader_module();

}  // namespace mail
