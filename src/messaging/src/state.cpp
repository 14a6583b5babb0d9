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
  inbox_file.bind(shell::join_path(a.data_dir, "inbox.json"), a.sidecar_key);
  peers_file.bind(shell::join_path(a.data_dir, "peers.json"), a.sidecar_key);
  groups_file.bind(shell::join_path(a.data_dir, "groups.json"), a.sidecar_key);
  if (l.inbox_unusable) inbox_file.keep_aside_before_write(*l.inbox_unusable);
  if (l.peers_unusable) peers_file.keep_aside_before_write(*l.peers_unusable);
  if (l.groups_unusable) groups_file.keep_aside_before_write(*l.groups_unusable);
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

void add_inbox(Messaging& m, InboxEntry e) {
  Inbox copy;
  std::uint64_t gen;
  {
    auto g = shell::lock_sound(m.inbox);
    g->insert(g->begin(), std::move(e));
    if (g->size() > kInboxCap) g->resize(kInboxCap);
    copy = *g;
    gen = m.inbox_file.next_generation();
  }
  m.inbox_file.write(gen, inbox_json(copy));
}

void persist_peers(Messaging& m) {
  PeerMap copy;
  std::uint64_t gen;
  {
    auto g = shell::lock_sound(m.peers);
    copy = *g;
    gen = m.peers_file.next_generation();
  }
  m.peers_file.write(gen, peers_json(copy));
}

void persist_groups(Messaging& m) {
  Groups copy;
  std::uint64_t gen;
  {
    auto g = shell::lock_sound(m.groups);
    copy = *g;
    gen = m.groups_file.next_generation();
  }
  m.groups_file.write(gen, groups_json(copy));
}

}  // namespace messaging
