#include "messaging/state.h"

#include <algorithm>
#include <unordered_map>

#include "atrest/sidecar.h"
#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "core/util.h"

namespace messaging {
namespace {

template <class T, class Parse>
T load_one(const atrest::Key& key, const std::string& path, Parse parse, std::optional<std::string>& unusable) {
  atrest::SideFile f = atrest::read_side_file(key, path);
  switch (f.state) {
    case atrest::SideFileState::missing:
      return T{};
    case atrest::SideFileState::failed:
      unusable = f.error;
      return T{};
    case atrest::SideFileState::unopened:
      unusable = "its seal does not open under this identity";
      return T{};
    case atrest::SideFileState::opened:
    case atrest::SideFileState::plain:
      break;
  }
  auto v = parse(f.text);
  if (v) return std::move(v.value());
  unusable = "it is not the expected JSON: " + v.error();
  return T{};
}

}  // namespace

Loaded load_side_files(const atrest::Key& key, const std::string& data_dir) {
  Loaded l;
  // Peers first, then inbox, then groups, as start-up always read them.
  l.peers = load_one<PeerMap>(key, shell::join_path(data_dir, "peers.json"), parse_peers, l.peers_unusable);
  l.inbox = load_one<Inbox>(key, shell::join_path(data_dir, "inbox.json"), parse_inbox, l.inbox_unusable);
  l.groups = load_one<Groups>(key, shell::join_path(data_dir, "groups.json"), parse_groups, l.groups_unusable);
  return l;
}

Messaging::Messaging(shell::App& a, Loaded l) {
  std::call_once(loaded_, [&] { take(a, std::move(l)); });
}

void Messaging::load(shell::App& a) {
  std::call_once(loaded_, [&] { take(a, load_side_files(a.sidecar_key, a.data_dir)); });
}

void Messaging::take(shell::App& a, Loaded l) {
  app = &a;
  *inbox.lock() = std::move(l.inbox);
  *peers.lock() = std::move(l.peers);
  *groups.lock() = std::move(l.groups);
  auto bind = [&](SideFile& f, const char* name, const std::optional<std::string>& unusable) {
    f.bind(shell::join_path(a.data_dir, name), a.sidecar_key);
    if (unusable) f.keep_aside_before_write(*unusable);
  };
  bind(inbox_file, "inbox.json", l.inbox_unusable);
  bind(peers_file, "peers.json", l.peers_unusable);
  bind(groups_file, "groups.json", l.groups_unusable);
}

void take_stored_lines(Messaging& m) {
  // The file is left as it is until the next change rewrites it.
  auto store = shell::lock_sound(m.app->store);
  auto held = shell::lock_sound(m.inbox);
  Inbox missing = lines_missing(*store, *held);
  if (missing.empty()) return;
  held->insert(held->begin(), std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
  if (held->size() > kInboxCap) held->resize(kInboxCap);
}

Messaging* find(shell::App& app) {
  Messaging* m = app.modules.find<Messaging>();
  if (m) m->load(app);
  return m;
}

std::shared_ptr<Messaging> share(shell::App& app) {
  auto m = app.modules.share<Messaging>();
  if (m) m->load(app);
  return m;
}

namespace {

// One side file rewritten from a copy taken under its collection's lock,
// after an optional change made in the same holding.
template <class T, class Change, class Render>
void rewrite(shell::Locked<T>& held, SideFile& file, Change change, Render render) {
  T copy;
  std::uint64_t gen;
  {
    auto g = shell::lock_sound(held);
    change(*g);
    copy = *g;
    gen = file.next_generation();
  }
  file.write(gen, render(copy));
}

}  // namespace

void add_inbox(Messaging& m, InboxEntry e) {
  rewrite(
      m.inbox, m.inbox_file,
      [&](Inbox& in) {
        in.insert(in.begin(), std::move(e));
        if (in.size() > kInboxCap) in.resize(kInboxCap);
      },
      inbox_json);
}

namespace {

void write_inbox(Messaging& m) {
  rewrite(m.inbox, m.inbox_file, [](Inbox&) {}, inbox_json);
}

// Rewrites the file until no line waits for it, each time once the lines
// pause. A stop leaves what waits to finish_inbox.
void write_waiting(Messaging& m, std::stop_token stop) {
  auto& later = m.inbox_later;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(later.mu);
      for (;;) {
        if (!later.dirty || stop.stop_requested()) {
          later.running = false;
          return;
        }
        const auto due = std::min(later.last + kInboxQuiet, later.first + kInboxMaxWait);
        if (std::chrono::steady_clock::now() >= due) break;
        later.cv.wait_until(g, stop, due, [] { return false; });
      }
      later.dirty = false;
    }
    write_inbox(m);
  }
}

}  // namespace

void add_message_line(Messaging& m, const std::string& coord, std::string_view body) {
  auto e = message_line(coord, body);
  if (!e) return;  // not a chat message record: its writer is wrong, and no line could be made again
  {
    auto in = shell::lock_sound(m.inbox);
    in->insert(in->begin(), std::move(*e));
    if (in->size() > kInboxCap) in->resize(kInboxCap);
  }
  {
    std::lock_guard<std::mutex> g(m.inbox_later.mu);
    const auto now = std::chrono::steady_clock::now();
    if (!m.inbox_later.dirty) m.inbox_later.first = now;
    m.inbox_later.last = now;
    m.inbox_later.dirty = true;
    if (m.inbox_later.running) return;
    m.inbox_later.running = true;
  }
  if (!m.inbox_writer.submit([&m](std::stop_token stop) { write_waiting(m, stop); })) {
    // No thread (stopping, or none to be had): the line waits for the
    // next one, the stop, or the next start.
    std::lock_guard<std::mutex> g(m.inbox_later.mu);
    m.inbox_later.running = false;
  }
}

void finish_inbox(Messaging& m, core::net::Deadline d) {
  (void)m.inbox_writer.stop(d);
  bool waiting = false;
  {
    std::lock_guard<std::mutex> g(m.inbox_later.mu);
    waiting = m.inbox_later.dirty;
    m.inbox_later.dirty = false;
  }
  if (waiting) write_inbox(m);
}

Inbox lines_missing(const atrest::AtRest& store, const Inbox& inbox) {
  // The newest write that a line of the file names, with the very bytes
  // it was made from (a seat written over since does not count).
  std::uint64_t covered = 0;
  std::unordered_map<std::string, std::string> listed;  // coord -> sha256
  for (const auto& e : inbox) {
    listed.emplace(e.coord, e.sha256);
    auto at = core::parse_coord(e.coord);
    if (!at) continue;
    auto rec = store.read_record(*at);
    if (!rec) continue;
    if (core::crypto::sha256_hex(rec->body) != e.sha256) continue;
    covered = std::max(covered, rec->header.stamp);
  }
  // Chat messages live on class 3. Headers are plain: only records
  // written after that one are opened.
  std::vector<std::pair<std::uint64_t, InboxEntry>> found;
  for (const auto& at : store.keys()) {
    if (at.c != 3) continue;
    auto head = store.store().get_record(at);
    if (!head || head->first.stamp <= covered || head->first.doc_type != "tovu-message") continue;
    auto rec = store.read_record(at);
    if (!rec) continue;
    std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
    auto line = message_line(core::coord_str(at), body);
    if (!line) continue;
    if (auto it = listed.find(line->coord); it != listed.end() && it->second == line->sha256) continue;
    found.emplace_back(rec->header.stamp, std::move(*line));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (found.size() > kInboxCap) found.resize(kInboxCap);
  Inbox out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void persist_peers(Messaging& m) {
  rewrite(m.peers, m.peers_file, [](PeerMap&) {}, peers_json);
}

void bind_peer(Messaging& m, const std::string& handle, PeerBind b) {
  PeerMap copy;
  std::uint64_t gen;
  {
    auto peers = shell::lock_sound(m.peers);
    auto it = peers->find(handle);
    if (it != peers->end() && it->second == b) return;
    (*peers)[handle] = std::move(b);
    copy = *peers;
    gen = m.peers_file.next_generation();
  }
  m.peers_file.write(gen, peers_json(copy));
}

void persist_groups(Messaging& m) {
  rewrite(m.groups, m.groups_file, [](Groups&) {}, groups_json);
}

}  // namespace messaging
