// The receiving half of file transfer: "file-begin", "file-chunk" and
// "file-end". Bytes gather in memory per sender key and name, bounded by
// the declared size (at most 2 MiB) and by a few open transfers per
// sender; the end checks count and SHA-256 and stores one record on
// plane 10.
#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/util.h"
#include "messaging/handle.h"
#include "ops.h"

namespace messaging {
namespace {

namespace cc = core::crypto;
using nlohmann::json;

std::uint64_t g_begun = 0;  // guarded by the pending-files lock

std::string prefix_of(const Key32& peer) { return cc::hex_encode(peer) + "|"; }

// The latest transfer this sender began, or end().
PendingFiles::iterator latest_of(PendingFiles& files, const std::string& prefix) {
  auto best = files.end();
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
    if (best == files.end() || it->second.begun > best->second.begun) best = it;
  return best;
}

std::size_t count_of(const PendingFiles& files, const std::string& prefix) {
  std::size_t n = 0;
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) ++n;
  return n;
}

// The name is the key's text after the first "|", up to the next one.
std::string name_of(const std::string& key) {
  auto bar = key.find('|');
  std::string rest = key.substr(bar + 1);
  return rest.substr(0, rest.find('|'));
}

}  // namespace

core::Result<std::string> on_file_begin(Messaging& m, const Key32& peer, const json& op, std::uint64_t channel) {
  const std::string claimed = op_text(op, "from").value_or("?");
  const std::string name = op_text(op, "name").value_or("file");
  const std::uint64_t total = op_number(op, "total").value_or(0);
  const std::string sha = op_text(op, "sha256").value_or("");
  if (total > kMaxFileBytes) return refusal("too-big", "files are capped at 2 MiB");
  // Taken before the transfers' lock: the peers lock stands alone.
  auto checked = check_sender(m, claimed, peer);
  if (!checked) return refusal("bad-from", checked.error());
  const Sender& sender = *checked;
  const std::string prefix = prefix_of(peer);
  const std::string key = prefix + name;
  {
    auto files = shell::lock_sound(m.pending_files);
    if (!files->count(key)) {
      if (count_of(*files, prefix) >= kMaxTransfersPerSender)
        return refusal("too-many", "at most " + std::to_string(kMaxTransfersPerSender) +
                                       " files at once from one sender");
      if (files->size() >= kMaxTransfers)
        return refusal("too-many", "this program takes at most " + std::to_string(kMaxTransfers) +
                                       " files at once");
    }
    (*files)[key] = PendingFile{sender.name, sender.unverified, sha, {}, total, channel, ++g_begun};
  }
  json a;
  a["ok"] = true;
  a["chunk"] = 0;
  return core::compact_json(a);
}

core::Result<std::string> on_file_chunk(Messaging& m, const Key32& peer, const json& op) {
  const std::uint64_t seq = op_number(op, "seq").value_or(0);
  // Data that is not Base64 counts as an empty chunk.
  auto decoded = cc::base64_decode(op_text(op, "data").value_or(""));
  const cc::Bytes chunk = decoded ? std::move(decoded.value()) : cc::Bytes{};
  std::uint64_t got = 0;
  {
    auto files = shell::lock_sound(m.pending_files);
    auto it = latest_of(*files, prefix_of(peer));
    if (it == files->end()) return refusal("no-begin");
    PendingFile& f = it->second;
    if (f.data.size() + chunk.size() > f.total) return refusal("overrun");
    f.data.insert(f.data.end(), chunk.begin(), chunk.end());
    got = f.data.size();
  }
  json a;
  a["ok"] = true;
  a["seq"] = seq;
  a["got"] = got;
  return core::compact_json(a);
}

core::Result<std::string> on_file_end(Messaging& m, const Key32& peer) {
  std::string key;
  PendingFile f;
  {
    auto files = shell::lock_sound(m.pending_files);
    auto it = latest_of(*files, prefix_of(peer));
    if (it == files->end()) return refusal("no-begin");
    key = it->first;
    f = std::move(it->second);
    files->erase(it);
  }
  // From here on the transfer is gone whatever the outcome.
  if (f.data.size() != f.total) {
    json a;
    a["ok"] = false;
    a["code"] = "short";
    a["got"] = f.data.size();
    a["want"] = f.total;
    return core::compact_json(a);
  }
  const std::string sha = cc::sha256_hex(f.data);
  if (!f.sha256.empty() && f.sha256 != sha) return refusal("hash-mismatch");
  const std::string name = name_of(key);

  Czyx seat{};
  std::uint64_t seq = 0;
  {
    auto store = shell::lock_sound(m.app->store);
    auto at = next_file_seat(*store);
    if (!at) return at.take_error();
    seat = *at;
    tovucoords::TovuHeader h;
    h.title = name;
    h.doc_type = "file";
    h.written_at = core::now_secs();
    h.size_bytes = f.data.size();
    h.flags = 15;
    auto put = store->put_record(seat, h, f.data);
    if (!put.ok()) return core::fail("writing file " + core::coord_str(seat) + ": " + put.error().display());
    auto fl = store->flush();
    if (!fl.ok()) return core::fail("flush: " + fl.error().display());
    seq = store->store().last_seq();
  }
  InboxEntry e;
  e.title = name;
  e.coord = core::coord_str(seat);
  e.sha256 = sha;
  e.kind = "file";
  e.from = f.from;
  e.unverified = f.unverified;
  e.to = m.app->handle;
  add_inbox(m, std::move(e));

  json a;
  a["ok"] = true;
  a["stored"] = core::coord_str(seat);
  a["sha256"] = sha;
  a["seq"] = seq;
  return core::compact_json(a);
}

void drop_channel_transfers(Messaging& m, std::uint64_t channel) {
  if (channel == 0) return;
  auto files = m.pending_files.lock();
  std::erase_if(*files, [&](const auto& kv) { return kv.second.channel == channel; });
}

}  // namespace messaging
