#include "mailbox/mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/fs.h"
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

std::string reason(int err) { return std::strerror(err); }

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

core::Result<Mailbox> Mailbox::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail("creating the mailbox at " + dir + ": " + ec.message());
  if (!std::filesystem::is_directory(dir, ec))
    return core::fail("creating the mailbox at " + dir + ": " + reason(ENOTDIR));
  return Mailbox(dir);
}

core::Result<Deposit> Mailbox::store(const std::string& from, const std::string& to,
                                     core::crypto::ByteView envelope, std::uint64_t ttl) const {
  return store_at(from, to, envelope, ttl, now_secs());
}

core::Result<Deposit> Mailbox::store_at(const std::string& from, const std::string& to,
                                        core::crypto::ByteView envelope, std::uint64_t ttl,
                                        std::uint64_t now) const {
  (void)sweep(now);
  std::uint64_t life = lifetime_for(ttl);
  std::uint64_t expires_at = now > UINT64_MAX - life ? UINT64_MAX : now + life;

  std::uint64_t total = 0, for_recipient = 0;
  for_each_file(dir_, [&](const std::string&, const std::string& path, std::uint64_t size) {
    auto text = read_entry(path, size);
    if (!text) return;
    total += text->size();
    auto e = parse_stored(*text);
    if (e && e->to == to) for_recipient += text->size();
  });
  const std::uint64_t need = envelope.size() + kDepositOverhead;
  if (for_recipient + need > kRecipientQuota)
    return core::fail("the mailbox for " + to + " is full (" + std::to_string(for_recipient) + " of " +
                      std::to_string(kRecipientQuota) + " bytes); the message was not stored");
  if (total + need > kMailboxQuota) return core::fail("the relay's mailbox is full; the message was not stored");

  StoredEnvelope rec{from, to, now, expires_at, core::crypto::base64_encode(envelope)};
  std::string tmp = temp_path(dir_);
  if (auto w = write_temp(tmp, to_json(rec)); !w) return w.context("writing the mailbox record");
  for (std::uint64_t t = now;; ++t) {
    std::string id = envelope_id(t, to);
    int err = place_no_replace(tmp, dir_ + "/" + id + ".json");
    if (err == 0) {
      sync_dir(dir_);
      return Deposit{id, expires_at};
    }
    if (err != EEXIST || t == UINT64_MAX) {
      ::unlink(tmp.c_str());
      return core::fail("writing the mailbox record: " + reason(err));
    }
  }
}

std::vector<Held> Mailbox::pending_for(const std::string& to) const {
  std::vector<Held> out;
  for_each_file(dir_, [&](const std::string& id, const std::string& path, std::uint64_t size) {
    auto text = read_entry(path, size);
    if (!text) return;
    auto e = parse_stored(*text);
    if (e && e->to == to) out.push_back(Held{id, std::move(*e)});
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const Held& a, const Held& b) { return a.envelope.ts < b.envelope.ts; });
  return out;
}

void Mailbox::ack(const std::string& id) const {
  if (!is_envelope_id(id)) return;
  (void)::unlink((dir_ + "/" + id + ".json").c_str());
}

std::pair<std::uint64_t, std::uint64_t> Mailbox::sweep(std::uint64_t now) const {
  std::uint64_t count = 0, bytes = 0;
  bool listed = for_each_file(dir_, [&](const std::string&, const std::string& path, std::uint64_t size) {
    auto text = read_entry(path, size);
    if (!text) return;
    auto e = parse_stored(*text);
    if (e && e->expires_at > now) return;
    if (::unlink(path.c_str()) == 0) {
      ++count;
      bytes += size;
    }
  });
  if (listed) clear_stale_temps(dir_, now);
  return {count, bytes};
}

std::pair<std::uint64_t, std::uint64_t> Mailbox::stats() const {
  std::uint64_t count = 0, bytes = 0;
  for_each_file(dir_, [&](const std::string&, const std::string&, std::uint64_t size) {
    ++count;
    bytes += size;
  });
  return {bytes, count};
}

}  // namespace mailbox
