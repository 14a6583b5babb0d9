/*
 * Keeps the program's private files: the identity key, the launch token and the recorded engine
 * path. Start-up calls in a fixed order: the directory is made, check_data_files vets the files in
 * it, and only then is the key read. A missing key is made in memory by fresh_identity and reaches
 * the disk through write_identity once the store has opened with it. Failures come back as error
 * results that name the file or step, and start-up prints them.
 */
#include "tovu_app/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/fs.h"
#include "core/util.h"
#include "gateway/url.h"
#include "shell/app.h"
#include "base/ascii.h"
#include "base/file_trust.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace tovu_app {
namespace {

// A bare name such as "id.key" has no parent part, so "." is returned and the callers still get a
// directory they can create or open.
std::string parent_of(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// A write may take fewer bytes than asked, so off moves on by what was accepted and the loop sends
// the rest. The fsync means success is reported only after the kernel was asked to put the bytes
// on disk.
core::Status write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(base::os_error_text(errno));
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return core::fail(base::os_error_text(errno));
  return core::ok();
}

// Creates `path` holding `bytes` with mode 0600, never replacing a file:
// the bytes go to a private temporary first and are linked into place, so
// a crash leaves no half-written key behind.
core::Status create_private_file(const std::string& path, const std::string& bytes) {
  auto rnd = core::random_bytes(8);
  if (!rnd.ok()) return rnd.take_error();
  std::string tmp = path + ".tmp-" + core::crypto::hex_encode(*rnd);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(base::os_error_text(errno));
  auto st = write_all(fd, bytes);
  ::close(fd);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // link fails with EEXIST if the path already exists, where a rename would silently replace the
  // other key.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may overwrite errno.
  int link_err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (link_err == EEXIST) return core::fail("the file appeared while it was being made");
    // No hard links here: create the file itself, exclusively.
    int fd2 = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd2 < 0) return core::fail(base::os_error_text(errno));
    auto st2 = write_all(fd2, bytes);
    ::close(fd2);
    if (!st2.ok()) return st2;
  }
  // Syncing the directory makes the new name itself last through a crash. This is best effort: a
  // directory that cannot be opened does not fail the call.
  int dfd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return core::ok();
}

}  // namespace

core::Result<std::string> create_data_dir(const std::string& dir) { return core::ensure_private_dir(dir); }

// Must run before any of these files is read, since start-up takes the key, the token and the
// settings from them afterwards. The first file that untrusted_file objects to ends the check with
// a denied error. The key and the token file are marked secret, the others are not.
core::Status check_data_files(const std::string& dir, const std::string& key_path,
                              const std::optional<std::string>& token_file) {
  struct Named {
    std::string path;
    bool secret;
  };
  std::vector<Named> files = {{key_path, true}};
  if (token_file) files.push_back({*token_file, true});
  // settings.json (the relay address), sorvaline.path (a program that is
  // run), and the messaging side files.
  for (const char* name : {"settings.json", "sorvaline.path", "inbox.json", "peers.json", "groups.json"})
    files.push_back({shell::join_path(dir, name), false});
  for (const Named& f : files)
    if (auto why = base::untrusted_file(f.path, {.secret = f.secret, .follow_link = true}))
      return core::fail(core::ErrorKind::denied, *why);
  return core::ok();
}

// Returns none for good text, otherwise the first problem. Characters are checked before the
// length, so "12g" reports 'g' at position 2 and not the odd count, while "abc" reports the odd
// count. Unprintable bytes are shown by number: an inner newline reads "byte 10". Empty text
// passes here and is caught by the size check in read_identity.
std::optional<std::string> hex_problem(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!base::is_hex_digit(text[i])) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      std::string shown = c >= 0x20 && c < 0x7f ? std::string("'") + text[i] + "'" : "byte " + std::to_string(c);
      return "invalid hex character " + shown + " at position " + std::to_string(i);
    }
  }
  if (text.size() % 2 != 0) return std::string("odd number of hex digits");
  return std::nullopt;
}

// Does read, make and write in one go. Start-up takes the three steps separately instead, so that
// a new key is not written before the store has accepted it.
core::Result<core::crypto::Ed25519Key> read_or_create_identity(const std::string& path) {
  auto existing = read_identity(path);
  if (!existing.ok()) return existing.take_error();
  if (existing->has_value()) return **existing;
  auto key = fresh_identity(path);
  if (!key.ok()) return key;
  CORE_TRY(write_identity(path, *key));
  return key;
}

// Writes nothing: path serves only to word the errors.
core::Result<core::crypto::Ed25519Key> fresh_identity(const std::string& path) {
  auto seed = core::random_bytes(32);
  if (!seed.ok()) return core::fail("writing key file " + path + ": " + seed.error());
  auto key = core::crypto::ed25519_from_seed(*seed);
  if (!key.ok()) return core::fail("writing key file " + path + ": " + key.error());
  return key;
}

core::Status write_identity(const std::string& path, const core::crypto::Ed25519Key& key) {
  std::error_code ec;
  std::filesystem::create_directories(parent_of(path), ec);  // failure shows in the write
  // The seed alone is stored, as 64 hex digits and a newline; read_identity trims the newline and
  // derives the key pair from the seed again.
  auto st = create_private_file(path, core::crypto::hex_encode(key.seed) + "\n");
  if (!st.ok()) return core::fail("writing key file " + path + ": " + st.error());
  return core::ok();
}

// Three outcomes must be kept apart: an error, an empty optional when there is no file, and the
// key. Only the empty optional lets the callers make a new identity, so a damaged file is reported
// and never taken for a missing one.
core::Result<std::optional<core::crypto::Ed25519Key>> read_identity(const std::string& path) {
  using Found = std::optional<core::crypto::Ed25519Key>;
  auto existing = core::read_file_if_exists(path, 1 << 20);
  if (!existing.ok()) return core::fail("key file " + path + ": " + existing.error());
  if (!existing->has_value()) return Found();
  const std::string& raw = **existing;
  if (!base::valid_utf8(raw)) return core::fail("key file " + path + ": the file is not text");
  std::string text = std::string(base::trim(raw));
  if (auto why = hex_problem(text)) return core::fail("key file " + path + ": " + *why);
  auto bytes = core::crypto::hex_decode(text);
  if (!bytes.ok()) return core::fail("key file " + path + ": " + bytes.error());
  if (bytes->size() != 32) return core::fail("key file " + path + ": expected 32-byte hex seed");
  auto key = core::crypto::ed25519_from_seed(*bytes);
  if (!key.ok()) return core::fail("key file " + path + ": " + key.error());
  return Found(std::move(*key));
}

// A token file is reused only if its trimmed text is exactly 64 hex digits, the length that 32
// random bytes encode to. Anything else, an unreadable file included, leads to a new token.
core::Result<std::string> launch_token(const std::optional<std::string>& token_file) {
  if (token_file) {
    auto text = core::read_file(*token_file, 1 << 16);
    if (text.ok()) {
      std::string t = std::string(base::trim(*text));
      bool good = t.size() == 64;
      for (char c : t) good = good && base::is_hex_digit(c);
      if (good) return t;
    }
  }
  auto bytes = core::random_bytes(32);
  if (!bytes.ok()) return core::fail("making the launch token: " + bytes.error());
  std::string token = core::crypto::hex_encode(*bytes);
  // The result is dropped on purpose: a token that could not be saved still serves this run, and
  // only its reuse at the next start is lost.
  if (token_file) (void)core::write_file_atomic(*token_file, token, 0600);
  return token;
}

core::Status record_engine_path(const std::string& data_dir, const std::string& path) {
  return core::write_file_atomic(shell::join_path(data_dir, "sorvaline.path"), std::string(base::trim(path)), 0600);
}

}  // namespace tovu_app
