#include "mailbox/mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/fs.h"
#include "base/os_error.h"
#include "core/json.h"
#include "mailbox/envelope.h"

namespace mailbox {
namespace {

constexpr std::size_t kIdLen = 32;  // 16 + 1 + 6 + 1 + 8
// No envelope file the relay writes comes near this; a larger file is not
// one of ours and is not read into memory.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;
// Deposits are written under this prefix (outside the id form) and renamed
// into place when complete; one left by a crash is cleared after an hour.
constexpr std::string_view kTempPrefix = ".deposit-";
constexpr std::uint64_t kStaleTempSecs = 3600;

std::string reason(int err) { return base::os_error_text(err); }

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id of a mailbox file name, or nothing for every other name.
std::optional<std::string> id_of_file(std::string_view name) {
  if (name.size() != kIdLen + 5 || name.substr(kIdLen) != ".json") return std::nullopt;
  std::string id(name.substr(0, kIdLen));
  if (!is_envelope_id(id)) return std::nullopt;
  return id;
}

// The regular files of the directory that have the mailbox's names, in the
// order the directory lists them. False: the directory cannot be listed.
template <class Fn>
bool for_each_file(const std::string& dir, Fn&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* de = ::readdir(d)) {
    auto id = id_of_file(de->d_name);
    if (!id) continue;
    std::string path = dir + "/" + de->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fn(*id, path, static_cast<std::uint64_t>(st.st_size));
  }
  ::closedir(d);
  return true;
}

std::optional<std::string> read_small(const std::string& path) {
  auto text = core::read_file(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A file that exists but is too large to be an envelope reads as a
// non-envelope (not as an unreadable file, which would be kept for ever).
std::optional<std::string> read_entry(const std::string& path, std::uint64_t size) {
  if (size > kMaxFileBytes) return std::string();
  return read_small(path);
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string temp_path(const std::string& dir) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t r[8]{};
  (void)core::crypto::random_fill(r);
  return dir + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + core::crypto::hex_encode(r) + ".tmp";
}

core::Status write_temp(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(reason(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return core::fail(reason(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return core::fail(reason(e));
  }
  return core::ok();
}

// Moves the complete temporary file to its final name only when that name
// is free. EEXIST: the name is taken.
int place_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void clear_stale_temps(const std::string& dir, std::uint64_t now) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name.substr(0, kTempPrefix.size()) != kTempPrefix) continue;
    std::string path = dir + "/" + de->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = static_cast<std::uint64_t>(st.st_mtime < 0 ? 0 : st.st_mtime);
    if (mtime + kStaleTempSecs < now) ::unlink(path.c_str());
  }
  ::closedir(d);
}

std::string hex_field(std::uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string to_json(const StoredEnvelope& e) {
  nlohmann::ordered_json j;
  j["from"] = e.from;
  j["to"] = e.to;
  j["ts"] = e.ts;
  j["expires_at"] = e.expires_at;
  j["env"] = e.env;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<StoredEnvelope> parse_stored(std::string_view text) {
  auto j = core::parse_json_strict(text);
  if (!j) return j.take_error();
  if (!j->is_object()) return core::fail("an envelope record is an object");
  StoredEnvelope e;
  auto text_field = [&](const char* k, std::string& out) -> core::Status {
    auto it = j->find(k);
    if (it == j->end()) return core::fail(std::string("missing field `") + k + "`");
    if (!it->is_string()) return core::fail(std::string("field `") + k + "` is not a text");
    out = it->get<std::string>();
    return core::ok();
  };
  auto u64_field = [&](const char* k, std::uint64_t& out) -> core::Status {
    auto it = j->find(k);
    if (it == j->end()) return core::fail(std::string("missing field `") + k + "`");
    if (!core::is_u64(*it)) return core::fail(std::string("field `") + k + "` is not an unsigned integer");
    out = it->get<std::uint64_t>();
    return core::ok();
  };
  CORE_TRY(text_field("from", e.from));
  CORE_TRY(text_field("to", e.to));
  CORE_TRY(u64_field("ts", e.ts));
  CORE_TRY(u64_field("expires_at", e.expires_at));
  CORE_TRY(text_field("env", e.env));
  return e;
}

bool is_envelope_id(std::string_view id) {
  return id.size() == kIdLen && id[16] == '-' && id[23] == '-' && is_hex(id.substr(0, 16)) &&
         is_hex(id.substr(17, 6)) && is_hex(id.substr(24, 8));
}

std::string envelope_id(std::uint64_t time, std::string_view to) {
  auto digest = core::crypto::sha256(core::crypto::as_bytes(to));
  std::string recipient = core::crypto::hex_encode(core::crypto::ByteView(digest.data(), 4));
  return hex_field(time, 16) + "-" + hex_field(static_cast<std::uint64_t>(::getpid()) & 0xffff, 6) +
         "-" + recipient;
}

std::uint64_t lifetime_for(std::uint64_t ttl) {
  if (ttl == 0) return kDefaultLifetime;
  return std::clamp(ttl, kShortestLifetime, kLongestLifetime);
}

Clocks Clocks::system() {
  return Clocks{now_secs, [] {
                  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::steady_clock::now().time_since_epoch())
                                                       .count());
                }};
}

namespace {

constexpr std::int64_t kDueNow = INT64_MIN;        // files that are not envelopes go first
constexpr std::int64_t kJumpSecs = 86400;           // a wall clock jump worth a line

std::int64_t add_sat(std::int64_t a, std::uint64_t b) {
  if (b > static_cast<std::uint64_t>(INT64_MAX) || a > INT64_MAX - static_cast<std::int64_t>(b)) return INT64_MAX;
  return a + static_cast<std::int64_t>(b);
}

}  // namespace

struct Mailbox::State {
  struct Entry {
    std::string to;
    std::uint64_t size = 0;  // bytes of the file
    std::uint64_t ts = 0;
    std::int64_t due = kDueNow;  // monotonic second at which it goes
    bool envelope = false;       // false: named like one, readable, not an envelope
    std::uint64_t seq = 0;       // when it entered the index
  };
  struct Recipient {
    std::uint64_t bytes = 0;     // of the entries held
    std::uint64_t reserved = 0;  // of deposits under way
    std::set<std::pair<std::uint64_t, std::string>> by_ts;  // (ts, id)
  };

  std::string dir;
  Clocks clocks;
  std::uint64_t wall_open = 0;
  std::int64_t mono_open = 0;

  std::mutex mu;
  std::map<std::string, Entry> entries;  // by id
  std::unordered_map<std::string, Recipient> recipients;
  std::set<std::pair<std::int64_t, std::string>> by_due;  // (due, id)
  std::uint64_t total = 0;     // bytes of every entry
  std::uint64_t reserved = 0;  // of deposits under way
  std::uint64_t next_seq = 1;
  std::map<std::string, std::uint64_t> unreadable;  // files that cannot be read: counted by stats only
  std::int64_t last_skew = 0;

  // The directory sync that deposits share.
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  std::uint64_t sync_asked = 0, sync_done = 0;
  bool syncing = false;

  std::string path_of(const std::string& id) const { return dir + "/" + id + ".json"; }

  // The monotonic second at which a stored envelope is due: its lifetime
  // from its deposit, the deposit's age measured against the wall clock
  // as it read at open (never less than none).
  std::int64_t due_of_stored(const StoredEnvelope& e) const {
    std::uint64_t life = e.expires_at > e.ts ? e.expires_at - e.ts : 0;
    std::uint64_t age = wall_open > e.ts ? wall_open - e.ts : 0;
    if (age >= life) return mono_open - 1;
    return add_sat(mono_open, life - age);
  }

  // Under mu.
  void insert(const std::string& id, Entry e) {
    erase(id);
    e.seq = next_seq++;
    total += e.size;
    if (e.envelope) {
      Recipient& r = recipients[e.to];
      r.bytes += e.size;
      r.by_ts.emplace(e.ts, id);
    }
    by_due.emplace(e.envelope ? e.due : kDueNow, id);
    entries.emplace(id, std::move(e));
  }
  // Under mu; false when the id was not held.
  bool erase(const std::string& id) {
    auto it = entries.find(id);
    if (it == entries.end()) return false;
    const Entry& e = it->second;
    total -= e.size;
    if (e.envelope) {
      auto r = recipients.find(e.to);
      if (r != recipients.end()) {
        r->second.bytes -= e.size;
        r->second.by_ts.erase({e.ts, id});
        if (r->second.by_ts.empty() && r->second.reserved == 0) recipients.erase(r);
      }
    }
    by_due.erase({e.envelope ? e.due : kDueNow, id});
    entries.erase(it);
    return true;
  }
  // Under mu: takes every entry due at `now` out of the index; the caller
  // removes their files once the lock is let go.
  std::vector<std::pair<std::string, std::uint64_t>> take_due(std::int64_t now) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    while (!by_due.empty() && by_due.begin()->first <= now) {
      std::string id = by_due.begin()->second;
      out.emplace_back(id, entries.at(id).size);
      erase(id);
    }
    return out;
  }

  // Every file named like an envelope, read once: an entry, nothing (the
  // file cannot be read), or an entry that is not an envelope.
  std::optional<Entry> read_entry_file(const std::string& path, std::uint64_t size) const {
    auto text = read_entry(path, size);
    if (!text) return std::nullopt;
    Entry e;
    e.size = text->size();
    auto rec = parse_stored(*text);
    if (rec) {
      e.envelope = true;
      e.to = rec->to;
      e.ts = rec->ts;
      e.due = due_of_stored(*rec);
    }
    return e;
  }

  // Deposits that finish together share one sync of the directory; each
  // returns only after a sync that began after its rename.
  void sync_directory() {
    std::unique_lock<std::mutex> g(sync_mu);
    const std::uint64_t mine = ++sync_asked;
    while (sync_done < mine) {
      if (syncing) {
        sync_cv.wait(g);
        continue;
      }
      syncing = true;
      const std::uint64_t upto = sync_asked;
      g.unlock();
      sync_dir(dir);
      g.lock();
      syncing = false;
      sync_done = std::max(sync_done, upto);
      sync_cv.notify_all();
    }
  }
};

core::Result<Mailbox> Mailbox::open(const std::string& dir, Clocks clocks) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail("creating the mailbox at " + dir + ": " + ec.message());
  if (!std::filesystem::is_directory(dir, ec))
    return core::fail("creating the mailbox at " + dir + ": " + reason(ENOTDIR));
  auto s = std::make_shared<State>();
  s->dir = dir;
  s->clocks = std::move(clocks);
  s->wall_open = s->clocks.wall();
  s->mono_open = s->clocks.mono();
  s->last_skew = static_cast<std::int64_t>(s->wall_open) - s->mono_open;
  for_each_file(dir, [&](const std::string& id, const std::string& path, std::uint64_t size) {
    auto e = s->read_entry_file(path, size);
    if (e) s->insert(id, std::move(*e));
    else s->unreadable[id] = size;
  });
  return Mailbox(std::move(s));
}

const std::string& Mailbox::dir() const { return s_->dir; }

namespace {

// Removes the files of entries already taken out of the index.
std::pair<std::uint64_t, std::uint64_t> remove_files(const Mailbox::State& s,
                                                     const std::vector<std::pair<std::string, std::uint64_t>>& gone) {
  std::uint64_t count = 0, bytes = 0;
  for (const auto& [id, size] : gone) {
    if (::unlink(s.path_of(id).c_str()) == 0) {
      ++count;
      bytes += size;
    }
  }
  return {count, bytes};
}

}  // namespace

core::Result<Deposit> Mailbox::store(const std::string& from, const std::string& to,
                                     core::crypto::ByteView envelope, std::uint64_t ttl) const {
  State& s = *s_;
  const std::uint64_t now = s.clocks.wall();
  const std::int64_t mono = s.clocks.mono();
  const std::uint64_t life = lifetime_for(ttl);
  const std::uint64_t expires_at = now > UINT64_MAX - life ? UINT64_MAX : now + life;
  const std::uint64_t need = envelope.size() + kDepositOverhead;

  // Quotas count what is held once what is due is gone, as a sweep before
  // the deposit would leave it; the room taken is held for this deposit
  // until its file is in, so deposits at once cannot overfill a quota.
  std::vector<std::pair<std::string, std::uint64_t>> due;
  std::string refusal;
  {
    std::lock_guard<std::mutex> g(s.mu);
    due = s.take_due(mono);
    auto r = s.recipients.find(to);
    const std::uint64_t held = r == s.recipients.end() ? 0 : r->second.bytes;
    const std::uint64_t reserved = r == s.recipients.end() ? 0 : r->second.reserved;
    if (held + reserved + need > kRecipientQuota) {
      refusal = "the mailbox for " + to + " is full (" + std::to_string(held) + " of " +
                std::to_string(kRecipientQuota) + " bytes); the message was not stored";
    } else if (s.total + s.reserved + need > kMailboxQuota) {
      refusal = "the relay's mailbox is full; the message was not stored";
    } else {
      s.recipients[to].reserved += need;
      s.reserved += need;
    }
  }
  (void)remove_files(s, due);
  if (!refusal.empty()) return core::fail(refusal);
  auto settle = [&](const std::optional<std::pair<std::string, State::Entry>>& placed) {
    std::lock_guard<std::mutex> g(s.mu);
    s.reserved -= need;
    auto r = s.recipients.find(to);
    if (r != s.recipients.end()) {
      r->second.reserved -= need;
      if (r->second.reserved == 0 && r->second.by_ts.empty()) s.recipients.erase(r);
    }
    if (placed) s.insert(placed->first, placed->second);
  };

  StoredEnvelope rec{from, to, now, expires_at, core::crypto::base64_encode(envelope)};
  const std::string text = to_json(rec);
  std::string tmp = temp_path(s.dir);
  if (auto w = write_temp(tmp, text); !w) {
    settle(std::nullopt);
    return w.context("writing the mailbox record");
  }
  for (std::uint64_t t = now;; ++t) {
    std::string id = envelope_id(t, to);
    int err = place_no_replace(tmp, s.path_of(id));
    if (err == 0) {
      s.sync_directory();
      State::Entry e;
      e.to = to;
      e.size = text.size();
      e.ts = now;
      e.due = add_sat(mono, life);
      e.envelope = true;
      settle(std::make_pair(id, std::move(e)));
      return Deposit{id, expires_at};
    }
    if (err != EEXIST || t == UINT64_MAX) {
      ::unlink(tmp.c_str());
      settle(std::nullopt);
      return core::fail("writing the mailbox record: " + reason(err));
    }
  }
}

std::vector<Held> Mailbox::pending_for(const std::string& to) const {
  State& s = *s_;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto r = s.recipients.find(to);
    if (r == s.recipients.end()) return {};
    for (const auto& [ts, id] : r->second.by_ts) ids.push_back(id);
  }
  std::vector<Held> out;
  for (const std::string& id : ids) {
    auto text = read_small(s.path_of(id));
    if (!text) continue;  // acknowledged or swept meanwhile, or unreadable now
    auto e = parse_stored(*text);
    if (e && e->to == to) out.push_back(Held{id, std::move(*e)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Held& a, const Held& b) { return a.envelope.ts < b.envelope.ts; });
  return out;
}

void Mailbox::ack(const std::string& id) const {
  if (!is_envelope_id(id)) return;
  State& s = *s_;
  (void)::unlink(s.path_of(id).c_str());
  std::lock_guard<std::mutex> g(s.mu);
  s.erase(id);
  s.unreadable.erase(id);
}

SweepReport Mailbox::sweep() const {
  State& s = *s_;
  SweepReport report;
  const std::uint64_t wall = s.clocks.wall();
  const std::int64_t mono = s.clocks.mono();

  // Take in what the directory holds beside the index: files put there by
  // other hands, and entries whose files went. Entries that came in after
  // the listing began are left alone.
  std::uint64_t listed_from;
  {
    std::lock_guard<std::mutex> g(s.mu);
    listed_from = s.next_seq;
  }
  std::map<std::string, std::uint64_t> on_disk;
  bool listed = for_each_file(s.dir, [&](const std::string& id, const std::string&, std::uint64_t size) {
    on_disk.emplace(id, size);
  });
  if (listed) {
    std::vector<std::pair<std::string, std::uint64_t>> unknown;
    {
      std::lock_guard<std::mutex> g(s.mu);
      for (auto it = s.entries.begin(); it != s.entries.end();) {
        auto next = std::next(it);
        if (it->second.seq < listed_from && !on_disk.count(it->first)) s.erase(it->first);
        it = next;
      }
      for (const auto& [id, size] : on_disk)
        if (!s.entries.count(id)) unknown.emplace_back(id, size);
    }
    std::vector<std::pair<std::string, State::Entry>> found;
    std::map<std::string, std::uint64_t> unreadable;
    for (const auto& [id, size] : unknown) {
      auto e = s.read_entry_file(s.path_of(id), size);
      if (e) found.emplace_back(id, std::move(*e));
      else unreadable[id] = size;
    }
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& [id, e] : found)
      if (!s.entries.count(id)) s.insert(id, std::move(e));
    s.unreadable = std::move(unreadable);
  }

  std::vector<std::pair<std::string, std::uint64_t>> due;
  {
    std::lock_guard<std::mutex> g(s.mu);
    due = s.take_due(mono);
    // The wall clock against the monotonic one: a jump is reported, and
    // expiry, which keeps to the monotonic clock, is not moved by it.
    std::int64_t skew = static_cast<std::int64_t>(wall) - mono;
    if (skew - s.last_skew > kJumpSecs || s.last_skew - skew > kJumpSecs) report.wall_jump = skew - s.last_skew;
    s.last_skew = skew;
  }
  auto [count, bytes] = remove_files(s, due);
  report.count = count;
  report.bytes = bytes;
  if (listed) clear_stale_temps(s.dir, wall);
  return report;
}

std::pair<std::uint64_t, std::uint64_t> Mailbox::stats() const {
  State& s = *s_;
  std::lock_guard<std::mutex> g(s.mu);
  std::uint64_t bytes = s.total, count = s.entries.size();
  for (const auto& [id, size] : s.unreadable) {
    bytes += size;
    ++count;
  }
  return {bytes, count};
}

}  // namespace mailbox
