// An IMAP4rev1 client session over a Transport: greeting, STARTTLS, LOGIN,
// AUTHENTICATE with a caller-supplied responder, LIST, SELECT, FETCH,
// UID STORE / COPY / EXPUNGE, EXPUNGE, UID SEARCH, APPEND, IDLE, LOGOUT.
//
// Errors are finished sentences. A tagged NO or BAD comes back as its status
// and text ("NO [AUTHENTICATIONFAILED] Authentication failed."); transport
// failures as the transport's text. After a transport failure the session is
// unusable (every later call fails). One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sorvaline/imap/response.h"
#include "sorvaline/imap/transport.h"

namespace sorvaline::imap {

struct MailboxInfo {
  uint32_t exists = 0;
  std::optional<uint32_t> uidvalidity;
  std::optional<uint32_t> uidnext;
  bool read_only = false;
};

// Bounds on one command, from sending it to its tagged completion: a
// server that answers without end, or too slowly, ends the command (and the
// session) with a clear error instead of holding it, or memory, for ever.
struct CommandLimits {
  std::size_t max_untagged = 200000;             // untagged responses
  std::size_t max_bytes = std::size_t{1} << 30;  // bytes of all its responses
  std::chrono::milliseconds total{300000};       // the whole exchange
};

// LIST: folders per answer and bytes of the answer.
inline constexpr std::size_t kMaxListEntries = 10000;
inline constexpr std::size_t kMaxListBytes = 16u << 20;

// What an IDLE wait ended with.
enum class IdleEvent { change, quiet };

class Session {
 public:
  // Connects and reads the greeting; with implicit_tls false, STARTTLS is
  // required (the server must offer it) before anything else is sent.
  static core::Result<std::unique_ptr<Session>> open(const Endpoint& endpoint);
  // Over an already connected transport (tests).
  static core::Result<std::unique_ptr<Session>> over(std::unique_ptr<Transport> t, bool starttls);

  ~Session();

  core::Status login(std::string_view user, std::string_view password);
  // AUTHENTICATE mechanism: `respond` gets each decoded continuation
  // challenge and gives the raw answer, which is sent Base64-encoded.
  using Responder = std::function<std::string(std::string_view challenge)>;
  core::Status authenticate(std::string_view mechanism, const Responder& respond);

  // With `status_items` (say "MESSAGES UIDNEXT"; the server must offer
  // LIST-STATUS) the one LIST also returns each folder's STATUS data, and
  // the children and special-use attributes a plain LIST gives. A folder
  // whose STATUS answer is out of shape or comes twice gets none.
  core::Result<std::vector<ListEntry>> list(std::string_view reference, std::string_view pattern,
                                            std::string_view status_items = {});
  core::Result<MailboxInfo> select(std::string_view mailbox);
  // FETCH of a sequence set (uid = false) or UID set; `on_message` gets each
  // FETCH answer as it arrives (unsolicited ones included).
  core::Status fetch(std::string_view set, std::string_view items, bool uid,
                     const std::function<void(FetchData&&)>& on_message, const CommandLimits* limits = nullptr);
  core::Status uid_store(uint32_t uid, std::string_view action, std::string_view flags);
  core::Status uid_copy(uint32_t uid, std::string_view target);
  // The same COPY, with the copy's place in the target folder when the
  // server tells it (UIDPLUS: "COPYUID validity src dst"); none otherwise.
  struct CopiedTo {
    uint32_t uidvalidity = 0;
    uint32_t uid = 0;
  };
  core::Result<std::optional<CopiedTo>> uid_copy_to(uint32_t uid, std::string_view target);
  // UID MOVE (the server offers MOVE): copy and removal in one step, so
  // the message is never in both folders nor in neither.
  core::Result<std::optional<CopiedTo>> uid_move_to(uint32_t uid, std::string_view target);
  core::Status uid_expunge(uint32_t uid);
  core::Status expunge();
  core::Result<std::vector<uint32_t>> uid_search(std::string_view criteria);
  core::Status append(std::string_view mailbox, std::string_view flags, std::string_view message);
  core::Status create(std::string_view mailbox);

  // IDLE: start, wait for the next server line until `deadline`, and DONE.
  core::Status idle_start();
  // change: the server reported something other than a keep-alive;
  // quiet: the deadline passed. Keep-alive lines ("* OK Still here")
  // do not move the deadline.
  core::Result<IdleEvent> idle_wait(std::chrono::steady_clock::time_point deadline);
  core::Status idle_done();

  core::Status logout();

  bool has_capability(std::string_view cap);
  // The bounds of every later command (the greeting had the defaults).
  void set_limits(const CommandLimits& l) { limits_ = l; }
  const CommandLimits& limits() const { return limits_; }
  Transport& transport() { return *t_; }

 private:
  explicit Session(std::unique_ptr<Transport> t);
  core::Status greet(bool starttls);
  core::Status refresh_capabilities();
  std::string next_tag();
  core::Result<Response> read();
  // Sends a command and reads until its tagged answer; every untagged
  // response is passed to `on_untagged`. NO/BAD become errors.
  core::Result<Response> command(std::string_view cmd,
                                 const std::function<core::Status(Response&)>& on_untagged = nullptr,
                                 const CommandLimits* limits = nullptr);
  // Starts the accounting of one exchange (its verb names it in errors).
  void begin(std::string_view verb, const CommandLimits* limits = nullptr);
  // Writes a command that may carry literals (split at their markers).
  core::Status send_with_literals(const std::vector<std::string>& pieces, const std::string& tag);
  // Reads (skipping untagged responses) until `tag` completes; NO/BAD
  // become errors.
  core::Status await_done(const std::string& tag);
  void note_capabilities(const Response& r);
  void fail_hard() { broken_ = true; }

  std::unique_ptr<Transport> t_;
  ReadBuffer pending_;
  uint32_t tag_counter_ = 0;
  std::set<std::string> caps_;
  bool caps_known_ = false;
  bool broken_ = false;
  std::string idle_tag_;
  CommandLimits limits_;
  // The exchange under way: its name, bounds, deadline and what it used.
  struct Exchange {
    std::string verb;
    CommandLimits limits;
    std::chrono::steady_clock::time_point deadline;
    std::size_t untagged = 0, bytes = 0;
  } ex_;
};

}  // namespace sorvaline::imap
