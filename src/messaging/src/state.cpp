#include "messaging/state.h"

#include "atrest/sidecar.h"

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
