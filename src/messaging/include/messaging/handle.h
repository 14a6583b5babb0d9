// transport_handle: the one handler of incoming peer operations. Every
// channel this program serves, direct or over a relay circuit, hands each
// opened operation to it together with the channel's authenticated key,
// and seals the answer back. An answer (compact JSON, sorted keys, "ok"
// true or a refusal with a "code") keeps the channel open; an error result
// ends it without an answer.
//
// "msg" and "file-*" take the sender's handle from the operation. A handle
// holding control, format or invisible characters is refused. When the
// handle, or one a reader could take for it (check_sender), has a pinned
// key (or is our own handle) and the channel's key is not it, the item is
// kept with the claimed handle and the verdict "unverified" beside it, and
// starts no agent and no group. "call-*" operations go to the call
// module's hook.
//
// Runs on the channel's thread; shared state only under the module's and
// the App's locks.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "messaging/state.h"
#include "tovucoords/tovucoords.h"

namespace messaging {

using tovucoords::Czyx;

// Bounds on incoming transfers: open at once per sender key and in all.
inline constexpr std::size_t kMaxTransfersPerSender = 4;
inline constexpr std::size_t kMaxTransfers = 64;
inline constexpr std::uint64_t kMaxFileBytes = 2 * 1024 * 1024;

// One served channel. Its transfers are dropped when it ends, so a sender
// that goes away mid-file leaves nothing behind.
class Channel {
 public:
  Channel(Messaging& m, const Key32& peer);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  core::Result<std::string> handle(const std::string& op);
  std::uint64_t id() const { return id_; }

 private:
  Messaging& m_;
  Key32 peer_;
  std::uint64_t id_;
};

// One operation outside any channel's lifetime (channel id 0: its
// transfers stay until their end or the program's).
core::Result<std::string> transport_handle(Messaging& m, const Key32& peer, const std::string& op,
                                           std::uint64_t channel = 0);

// The first free coordinate 3.z.y.x (z outermost, x fastest, each 1..255);
// error "no free message seat left in class 3". The caller holds the store
// lock through its write.
core::Result<Czyx> next_message_seat(const atrest::AtRest& store);
// The same walk on plane 10, for received files.
core::Result<Czyx> next_file_seat(const atrest::AtRest& store);

// A known room id changes nothing; an unknown one adds the group
// {room, group or "group", [sender, own handle]} and rewrites groups.json.
void ensure_room(Messaging& m, const std::optional<std::string>& room, const std::optional<std::string>& group,
                 const std::string& sender);

// Hands one incoming message to the agent hook when an agent command is set.
void agent_react(Messaging& m, const std::string& from, const std::string& text);

// Who an item from `claimed` on a channel with `channel_key` is from. The
// verdict is "unverified" when the handle is pinned (our own handle: to our
// own key) to another key, or, when it is not pinned itself, when handles
// that look the same (handle_skeleton) are pinned and none to this key.
struct Sender {
  std::string name;                       // the handle as claimed
  std::optional<std::string> unverified;  // "key {first 16 hex digits}…"
  // As pages show it: "{name} (unverified key …)" when unverified.
  std::string label() const;
};
// Fails with handle_refusal's reason for a handle that cannot be taken.
core::Result<Sender> check_sender(Messaging& m, const std::string& claimed, const Key32& channel_key);

// The pinned handle (or our own) that `handle` looks like while spelled
// otherwise, or nothing: such a member must not be looked up and pinned as
// a new peer beside the one it imitates.
std::optional<std::string> pinned_look_alike(Messaging& m, const std::string& handle);

// How a stored sender is shown: its name, with " (unverified {why})" when a
// verdict was kept beside it. Older records carry the marking in the name.
std::string sender_label(const std::string& name, const std::optional<std::string>& unverified);

}  // namespace messaging
