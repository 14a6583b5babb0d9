// messaging::Messaging: the messaging module's state. It owns the inbox,
// the peer bindings, the groups (each behind its own lock and mirrored in
// its sealed side file) and the incoming file transfers, and reaches the
// rest of the program (store, identity, handle, relays) through the App.
//
// Locks: pending files, then store, then inbox, never the other way round;
// peers and groups are taken alone. No lock is held across a network
// exchange. The writers below take their collection's lock themselves, so
// callers call them with it released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/crypto/bytes.h"
#include "core/net/pool.h"
#include "core/result.h"
#include "messaging/records.h"
#include "messaging/side_file.h"
#include "shell/app.h"
#include "shell/locked.h"

namespace messaging {

using core::crypto::Bytes;
using core::crypto::Key32;

// One incoming file transfer in progress.
struct PendingFile {
  std::string from;    // the sender's handle as "file-begin" named it
  std::optional<std::string> unverified = std::nullopt;  // the verdict on it (check_sender)
  std::string sha256;  // declared, may be empty
  Bytes data;          // received so far
  std::uint64_t total = 0;
  std::uint64_t channel = 0;  // the channel that began it
  std::uint64_t begun = 0;    // order of beginning, to find the latest
};
// Keyed by the sender key's hex, "|", the name as given.
using PendingFiles = std::map<std::string, PendingFile>;

// What the call module answers for the "call-*" operations: the peer's
// authenticated key, the op name, the parsed operation and the served
// channel's id (0: outside a channel). An error result ends the channel
// without an answer.
using CallOps = std::function<core::Result<std::string>(const Key32& peer, const std::string& op,
                                                        const std::string& text, std::uint64_t channel)>;
// Told when a served channel ends (its peer's key and id): a call that
// rings for it has lost its caller.
using ChannelClosed = std::function<void(const Key32& peer, std::uint64_t channel)>;
// Started for each incoming message that is not from an unverified sender
// when an agent command is set (the agent thread is not this module's).
using AgentHook = std::function<void(const std::string& from, const std::string& text)>;

// A handle's rendezvous binding as a relay answers a lookup.
struct RelayBinding {
  std::string pubkey_hex;
  std::uint64_t ts = 0;
  std::optional<std::string> reach;  // where the handle lives, when named
};

// What the relay client gives this module; each hook left empty fails
// with kNoRelayClient.
struct RelayClientHooks {
  std::function<core::Result<std::string>(const std::string& relay, const core::crypto::Ed25519Key& identity,
                                          const std::string& from, const std::string& to, const Key32& pin,
                                          const std::string& op)>
      push_via_relay;
  std::function<core::Result<std::string>(const std::string& relay, const core::crypto::Ed25519Key& identity,
                                          const std::string& from, const std::string& to, const Key32& pin,
                                          const std::string& name, core::crypto::ByteView data)>
      push_file_via_relay;
  std::function<core::Result<std::optional<RelayBinding>>(const std::string& relay, const std::string& handle)>
      lookup_handle;
  std::function<core::Result<bool>(const std::string& relay, const std::string& handle)> presence;
};
inline constexpr const char* kNoRelayClient = "this program does not reach relays yet";

// The side files as start-up found them.
struct Loaded {
  Inbox inbox;
  PeerMap peers;
  Groups groups;
  // A file that was there but could not be used, with the reason; it is
  // moved aside before its first rewrite.
  std::optional<std::string> inbox_unusable, peers_unusable, groups_unusable;
};

// The receipts index (messaging/receipts.h).
struct ReceiptIndex {
  bool built = false;
  std::unordered_map<std::string, std::string> envelopes;  // envelope SHA-256 -> seat
  std::unordered_map<std::string, std::string> messages;   // from, '\n', message id -> seat
  std::unordered_map<std::string, std::string> sent;       // message id of a sent copy -> seat
  std::map<std::string, std::set<std::string>> seen;        // sender handle -> channel keys (hex)
  std::unordered_map<std::string, std::set<std::string>> alike;  // skeleton -> seen handles
};

class Messaging {
 public:
  // Empty until load(); the module's state as start-up adds it.
  Messaging() = default;
  // Already loaded (tests, tools).
  Messaging(shell::App& app, Loaded loaded);
  Messaging(const Messaging&) = delete;
  Messaging& operator=(const Messaging&) = delete;

  // Reads the side files of app's data folder, once; later calls return
  // at once. Every entry point calls it (through `find`) before touching
  // the collections, so nothing is ever written over unread files.
  void load(shell::App& app);

  shell::App* app = nullptr;  // set by load
  shell::Locked<Inbox> inbox;  // newest first, at most 200 after an addition
  shell::Locked<PeerMap> peers;
  shell::Locked<Groups> groups;  // in order of creation
  shell::Locked<PendingFiles> pending_files;
  shell::Locked<ReceiptIndex> receipts;  // taken after the store lock

  // Hooks of later modules; set once at start-up, before serving.
  CallOps call_ops;
  ChannelClosed channel_closed;
  AgentHook agent;
  RelayClientHooks relay;

  SideFile inbox_file, peers_file, groups_file;

  // The rewrite of inbox.json that lines of stored messages wait for, run
  // off the answering thread once lines stop coming for a moment (or have
  // waited long enough): a burst of messages costs one rewrite, and it does
  // not sync beside the store flush of the next message.
  struct InboxLater {
    std::mutex mu;
    std::condition_variable_any cv;
    bool dirty = false, running = false;  // guarded by mu
    std::chrono::steady_clock::time_point first, last;  // of the lines waiting; guarded by mu
  } inbox_later;
  // After every member its job uses, so it is stopped (and the job
  // joined) before any of them goes.
  core::net::WorkerPool inbox_writer{1};

 private:
  void take(shell::App& app, Loaded loaded);
  std::once_flag loaded_;
};

// The messaging state of this program, loaded; null when the module is
// not built in.
Messaging* find(shell::App& app);
std::shared_ptr<Messaging> share(shell::App& app);

// Reads the three side files of data_dir under the side-file key, the
// plain JSON of earlier versions included. Never fails: an absent file
// gives an empty collection, an unusable one an empty collection and its
// reason.
Loaded load_side_files(const atrest::Key& key, const std::string& data_dir);

// The entry goes first; the inbox keeps the 200 newest; the file follows.
void add_inbox(Messaging& m, InboxEntry e);
// The same for the line of a chat message just stored at `coord` with
// `body` and flushed (`message_line`). Its file rewrite runs later, off
// this thread, once no line came for kInboxQuiet or the first waiting one
// has waited kInboxMaxWait: the line is on disk already, in the record it
// can be made again from, and the next start makes it again when the file
// lacks it.
void add_message_line(Messaging& m, const std::string& coord, std::string_view body);
inline constexpr std::chrono::milliseconds kInboxQuiet{300}, kInboxMaxWait{3000};
// Writes inbox.json now when lines of stored messages wait for it (the
// module's stop): the pool is stopped first.
void finish_inbox(Messaging& m, core::net::Deadline d);

// The lines of chat messages in `store` that `inbox` (as a start read it)
// lacks, newest first: those of message records written after the newest
// record a line of `inbox` names (the same bytes as when the line was
// made), at most kInboxCap of them. A crash between a message's store
// flush and its file rewrite loses no line this way.
Inbox lines_missing(const atrest::AtRest& store, const Inbox& inbox);
// Puts those lines in front of the loaded inbox: the module's start, after
// the load and before peers are served (it takes the store lock, which a
// caller of `find` may hold).
void take_stored_lines(Messaging& m);
// Rewrite peers.json / groups.json from the current collection.
void persist_peers(Messaging& m);
// Binds the handle to the route and key; peers.json is rewritten only
// when that changes the binding (a message to a known peer writes no file).
void bind_peer(Messaging& m, const std::string& handle, PeerBind b);
void persist_groups(Messaging& m);

}  // namespace messaging
