/*
 * Builds a small sealed store on disk and damages it in one chosen way, returning the exact answer
 * a reader must then give. The faults work on raw file bytes: small parsers find an image entry, a
 * log frame or a side index slot, a fault changes bytes there, and the expected error text is made
 * from the offsets and checksums found. A fault needs a store fresh from `build` and closed,
 * because the parsers take lengths and counts from the files as they stand. Failed steps throw
 * through `need`. The remaining helpers let a test take the key, count log writes and compare the
 * folder before and after.
 */
#include "atrest_test/store_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/fs.h"
#include "testsupport/keys.h"
#include "tovustore/crc32.h"
#include "tovustore/store_files.h"

namespace atrest_test {
namespace {

using tovustore::Bytes;
namespace durable = tovustore::durable;

// A failed step of building or changing the fixture ends the test binary's
// case with an exception GoogleTest reports, not with a half-made store.
void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("store fault fixture: " + what);
}

std::string file(const std::string& dir, const char* name) { return dir + "/" + name; }

std::string read_all(const std::string& path) {
  auto bytes = core::read_file(path);
  need(bytes.ok(), "reading " + path);
  return *bytes;
}

// Lowest byte first: 01 02 00 00 gives 0x0201, or 513. The casts to uint8_t stop a byte such as
// 0xff from being sign-extended over the higher ones. The caller must know that four bytes are
// there from `at`.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint64_t le64(const std::string& b, std::size_t at) { return le32(b, at) | std::uint64_t(le32(b, at + 4)) << 32; }
// Writes over four bytes that must already exist, lowest first; the string does not grow.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char(v >> (8 * i));
}

// Expected messages are compared as text, so the form is fixed: eight lowercase digits with
// leading zeros, 7 giving 0x00000007.
std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}
// Covers `from` up to but not including `to`.
std::uint32_t crc_of(const std::string& b, std::size_t from, std::size_t to) {
  return tovustore::crc32(b.data() + from, to - from);
}

// Access time first, then modification time, the order utimensat takes them in.
struct Times {
  struct timespec at[2];
};
Times times_of(const std::string& path) {
  struct stat st {};
  need(::stat(path.c_str(), &st) == 0, "stat " + path);
  return Times{{st.st_atim, st.st_mtim}};
}
void set_times(const std::string& path, const Times& t) {
  need(::utimensat(AT_FDCWD, path.c_str(), t.at, 0) == 0, "utimensat " + path);
}

// Writes `bytes` over the file in place (same inode and size).
void overwrite(const std::string& path, const std::string& bytes) {
  // "r+b" opens the existing file without cutting it. Shorter bytes would leave the old tail in
  // place; longer ones make the file grow, which image_trailing and log_backwards rely on.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  need(f != nullptr, "opening " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write, and
  // because buffered bytes may only fail to reach the disk there.
  need(std::fclose(f) == 0 && written, "writing " + path);
}

// The file's bytes changed in place with its size and times kept, as a disk
// that silently lost a bit leaves it; or, `written_since`, with the mtime a
// second later, as a writer that changed the file leaves it.
void change_file(const std::string& path, const std::function<void(std::string&)>& change, bool written_since) {
  // Taken before the read and put back after the write, since both can move the file's times.
  Times t = times_of(path);
  std::string bytes = read_all(path);
  change(bytes);
  overwrite(path, bytes);
  // Index 1 is the modification time. One whole second is enough to differ even where a file
  // system keeps only seconds.
  if (written_since) t.at[1].tv_sec += 1;
  set_times(path, t);
}

// Where each record of the image lies: its entry's start (key, length,
// then the record).
struct Entry {
  std::size_t at = 0;
  std::uint32_t len = 0;
};
// Walks the entries from the end of the header, with their number read from byte 17. An entry is a
// 4-byte key, a 4-byte length and the record, so one at byte 100 with length 50 is followed by one
// at 158.
Entry image_entry(const std::string& image, Czyx key) {
  std::size_t at = durable::kImageHeaderLen;
  const std::uint64_t count = le64(image, 17);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t len = le32(image, at + 4);
    if (le32(image, at) == key.key()) return Entry{at, len};
    at += 8 + len;
  }
  // `need` throws here, so the return below only satisfies the compiler.
  need(false, "no image entry for " + tovucoords::to_text(key));
  return {};
}
// Steps over the entries as image_entry does, without looking at their keys. The result is where
// the image's stored checksum begins.
std::size_t image_entries_end(const std::string& image) {
  std::size_t at = durable::kImageHeaderLen;
  for (std::uint64_t i = le64(image, 17); i > 0; --i) at += 8 + le32(image, at + 4);
  return at;
}

// The log's frames: start, body length, sequence number, key.
struct Frame {
  std::size_t at = 0;
  std::uint32_t body = 0;
  std::uint64_t seq = 0;
  std::uint32_t key = 0;
};
// A frame is a 4-byte length, a 4-byte checksum and the body; in the body, one byte comes before
// the 8-byte sequence number and the 4-byte key. For a frame at byte 100 with a 60-byte body, the
// number is at 109, the key at 117 and the next frame at 168. The lengths are taken as they stand,
// so the log must consist of whole frames.
std::vector<Frame> log_frames(const std::string& log) {
  std::vector<Frame> out;
  for (std::size_t at = durable::kWalHeaderLen; at + 8 <= log.size();) {
    Frame f{at, le32(log, at), le64(log, at + 8 + 1), le32(log, at + 8 + 9)};
    out.push_back(f);
    at += 8 + f.body;
  }
  return out;
}
// A key may have been written more than once; later frames replace earlier ones, so the newest
// write is the one returned.
Frame last_frame_of(const std::string& log, Czyx key) {
  std::optional<Frame> found;
  for (const Frame& f : log_frames(log))
    if (f.key == key.key()) found = f;
  need(found.has_value(), "no log frame for " + tovucoords::to_text(key));
  return *found;
}

// The side index: a 128-byte head (the slot count at 116), the slots' keys
// (4 bytes each, ascending), their slots (16 bytes each), its own CRC-32
// last. Where the slot of `key` lies.
constexpr std::size_t kIndexHead = 128, kIndexSlot = 16;
// The position of a key in the key list is also the position of its slot. With 5 keys, the slot of
// the third (i = 2) starts at 128 + 4 * 5 + 16 * 2 = 180.
std::size_t index_slot(const std::string& idx, Czyx key) {
  const std::uint64_t n = le64(idx, 116);
  for (std::size_t i = 0; i < n; ++i)
    if (le32(idx, kIndexHead + 4 * i) == key.key()) return kIndexHead + 4 * n + kIndexSlot * i;
  need(false, "no side index slot for " + tovucoords::to_text(key));
  return 0;
}

// `then_error` matters only when the next open is refused, so the other outcomes leave it empty.
Outcome damaged(Czyx at, std::string text, Stage then, StoreError then_error = {}) {
  return Outcome{Stage::damaged, at, StoreError::corrupt(std::move(text)), then, std::move(then_error)};
}
Outcome refused(StoreError e) { return Outcome{Stage::refused, std::nullopt, std::move(e), Stage::opens, {}}; }

std::string record_at(Czyx at) { return "the record at " + tovucoords::to_text(at) + " is damaged: "; }

// One byte inside a record's sealed body, in the image or the log. What
// an open that reads the file says of it is the same either way.
Outcome image_record(const std::string& dir, bool written_since, Czyx target = kImageTarget) {
  // Filled in by the callback, because the expected text quotes offsets and checksums that are
  // known only once the bytes have been changed.
  Outcome out;
  change_file(
      file(dir, "store.img"),
      [&](std::string& b) {
        const Entry e = image_entry(b, target);
        // The 8 skips key and length, and the byte hit is the third from the record's end. XOR
        // flips one bit, so the byte is sure to change, while the length stays right for the walk
        // to the end below.
        b[e.at + 8 + e.len - 3] ^= 0x10;
        const std::size_t end = image_entries_end(b);
        // Computed after the flip: the first number is the checksum of the damaged entries, the
        // second the one still stored behind them.
        const StoreError whole = StoreError::corrupt("image checksum " +
                                                     hex32(crc_of(b, durable::kImageHeaderLen, end)) + " != " +
                                                     hex32(le32(b, end)));
        // With a newer modification time the open itself must refuse the image. With the times
        // kept, the open succeeds, reading this record fails, and the open after that is refused
        // with the checksum error.
        out = written_since ? refused(whole)
                            : damaged(target,
                                      record_at(target) + "it does not match its checksum at byte " +
                                          std::to_string(e.at) + " of the image",
                                      Stage::refused, whole);
      },
      written_since);
  return out;
}

Outcome log_frame(const std::string& dir, bool written_since) {
  Outcome out;
  change_file(
      file(dir, "store.wal"),
      [&](std::string& b) {
        const Frame f = last_frame_of(b, kLogTarget);
        // The third byte from the end of the body, well past its sequence number and key, so the
        // frame can still be found by its key.
        b[f.at + 8 + f.body - 3] ^= 0x10;
        // The checksum covers the body only, which starts 8 bytes into the frame; the stored value
        // sits at byte 4 of the frame. Both are read after the flip, so the text holds the
        // mismatch a replay meets.
        const StoreError replay = StoreError::corrupt(
            "write-ahead log damaged at byte " + std::to_string(f.at) + ": frame checksum " +
            hex32(crc_of(b, f.at + 8, f.at + 8 + f.body)) + " != " + hex32(le32(b, f.at + 4)));
        out = written_since ? refused(replay)
                            : damaged(kLogTarget,
                                      record_at(kLogTarget) + "it does not match its frame at byte " +
                                          std::to_string(f.at) + " of the write-ahead log",
                                      Stage::refused, replay);
      },
      written_since);
  return out;
}

// A byte of the side index's slot for the image target: its own checksum
// no longer matches, so the open reads the files, which are sound.
Outcome index_byte(const std::string& dir) {
  change_file(
      file(dir, "store.idx"), [](std::string& b) { b[index_slot(b, kImageTarget) + 6] ^= 0x01; }, false);
  return Outcome{};
}

// The slot for the image target made to name another record's entry, and
// the index's checksum made whole again (as a writer with a fault would
// leave it): the read must not hand out that other record.
Outcome index_pointing_elsewhere(const std::string& dir) {
  const std::string image = read_all(file(dir, "store.img"));
  // The error names the place where the reader looked, so the offset needed is that of the other
  // record's entry and not the target's own.
  const Entry other = image_entry(image, messages()[0].at);
  change_file(
      file(dir, "store.idx"),
      [&](std::string& b) {
        // The key list is left alone: the target's key is still found, but its slot now leads to
        // the first message.
        const std::size_t from = index_slot(b, messages()[0].at), to = index_slot(b, kImageTarget);
        b.replace(to, kIndexSlot, b.substr(from, kIndexSlot));  // length, checksum, offset and place
        // The index's last four bytes are the checksum of everything before them, so this has to
        // follow the slot change. Otherwise the index would be rejected as a whole and the wrong
        // slot never used.
        put32(b, b.size() - 4, crc_of(b, 0, b.size() - 4));
      },
      false);
  return damaged(kImageTarget,
                 record_at(kImageTarget) + "it does not match its checksum at byte " + std::to_string(other.at) +
                     " of the image",
                 Stage::opens);
}

// The target's body in the log rewritten with one byte of its ciphertext
// changed: the store's checksums fit, the seal does not open.
Outcome sealed_body(const std::string& dir, Czyx target = kLogTarget) {
  // This rewrites the record through the store, so the damaged body ends up in the log even when
  // the target, like the folder table, was in the image.
  damage_seal(dir, target);
  return damaged(target,
                 "the sealed body at " + tovucoords::to_text(target) +
                     " does not open: it is damaged, or sealed under another key",
                 Stage::damaged);
}

// The log cut at the start of its last frame.
Outcome log_cut(const std::string& dir) {
  const std::string path = file(dir, "store.wal");
  const std::vector<Frame> frames = log_frames(read_all(path));
  // The message names the write before the last one, so a single frame is not enough.
  need(frames.size() >= 2, "a log of two frames");
  const Frame& last = frames.back();
  // The cut falls between two frames, so what is left still parses as a whole log. With last
  // writes 4 and 5, the text says the log ends after write 4 although it held writes up to 5.
  std::filesystem::resize_file(path, last.at);
  return refused(StoreError::corrupt("store.wal is cut short: it ends at byte " + std::to_string(last.at) +
                                     " after write " + std::to_string(frames[frames.size() - 2].seq) +
                                     ", but the last clean close left it whole with writes up to " +
                                     std::to_string(last.seq) + "; nothing was changed"));
}

Outcome image_missing(const std::string& dir) {
  // The first number left in the log tells which writes the image held: a log starting at write 4
  // means that writes 1 to 3 are gone with it.
  const std::uint64_t first = log_frames(read_all(file(dir, "store.wal"))).front().seq;
  std::filesystem::remove(file(dir, "store.img"));
  return refused(StoreError::corrupt("store.img is missing: store.wal starts at write " + std::to_string(first) +
                                     ", so writes 1 to " + std::to_string(first - 1) +
                                     " were in an image that is gone; nothing was changed"));
}

// The image's header changed in place, size and times kept: the side
// index no longer matches it, and the open that reads the image refuses it
// by what the header's own checksum, magic or version says; never an image
// whose checkpoint number makes the open skip what the log holds.
Outcome image_header(const std::string& dir, std::size_t byte, std::uint8_t bit) {
  Outcome out;
  change_file(
      file(dir, "store.img"),
      [&](std::string& b) {
        b[byte] ^= char(bit);
        // The cases follow the header's layout: bytes 0 to 7 are the magic, byte 8 is the version,
        // and the rest is covered by the header checksum. The magic and the version are also under
        // that checksum, but the expected answer names them first.
        if (byte < 8) {
          out = refused(StoreError::corrupt("image magic mismatch"));
        } else if (byte == 8) {
          // Reads the version after the flip: 2 with its lowest bit flipped is reported as 3.
          out = refused(StoreError::corrupt("image version " + std::to_string(std::uint8_t(b[8])) + " is not 1 or 2"));
        } else {
          // The checksum covers bytes 0 to 24 and is stored at 25. When the flipped byte is in the
          // stored value itself, the computed side is the right one and the text still shows both.
          out = refused(StoreError::corrupt("image header checksum " + hex32(crc_of(b, 0, 25)) + " != " +
                                            hex32(le32(b, 25)) + ": its checkpoint sequence or entry count is damaged"));
        }
      },
      false);
  return out;
}

// Random bytes after the image's checksum.
Outcome image_trailing(const std::string& dir) {
  const std::string path = file(dir, "store.img");
  std::string b = read_all(path);
  // Taken before anything is added, since the message gives the end of the sound image.
  const std::size_t end = b.size();
  // The same bytes on every run: 11, 48, 85 and so on, cut to one byte each.
  for (int i = 0; i < 100; ++i) b += char(i * 37 + 11);
  overwrite(path, b);
  return refused(StoreError::corrupt("image " + path + " has 100 bytes after its checksum, which ends at byte " +
                                     std::to_string(end)));
}

// A second writer's frames after the first's: its count starts again.
Outcome log_backwards(const std::string& dir) {
  const std::string path = file(dir, "store.wal");
  std::string b = read_all(path);
  const std::vector<Frame> frames = log_frames(b);
  need(frames.size() >= 2, "a log of two frames");
  const std::size_t end = b.size();
  // Copies the first frame whole, up to the start of the second, so its checksum still fits and
  // only its number is out of order. A log of writes 4 and 5 then reads 4, 5, 4.
  b += b.substr(frames.front().at, frames[1].at - frames.front().at);
  overwrite(path, b);
  return refused(StoreError::corrupt("write-ahead log runs backwards at byte " + std::to_string(end) + ": write " +
                                     std::to_string(frames.front().seq) + " follows write " +
                                     std::to_string(frames.back().seq) +
                                     ", as when two programs wrote the store at once; nothing was changed"));
}

// The image as an earlier program wrote it (version 1, no header
// checksum): it opens as it was.
Outcome image_of_version_1(const std::string& dir) {
  const std::string path = file(dir, "store.img");
  std::string b = read_all(path);
  need(b[8] == 2, "a version 2 image");
  // Bytes 25 to 28 hold the header checksum that version 1 lacks. The entries move down by four
  // bytes, but the image's own checksum covers only the entries and so still fits.
  b.erase(25, 4);
  b[8] = 1;
  // Replaces the file, because the bytes are now shorter and overwriting in place would leave the
  // old last four behind.
  need(core::write_file_atomic(path, b).ok(), "writing " + path);
  return Outcome{};
}

// The expected error comes from the library's own function, so these cases check that a reader
// reports that refusal, not how it is worded.
Outcome key_refused(const std::string& dir) { return refused(atrest::key_refusal(dir)); }

Outcome other_key(const std::string& dir) {
  const std::string path = file(dir, "id.key");
  std::string key = read_all(path);
  // Turns '0' into '1' and any other digit into '0', so the digit is sure to change and the text
  // stays valid hex of the same length.
  key[5] = key[5] == '0' ? '1' : '0';
  need(core::write_file_atomic(path, key).ok(), "writing id.key");
  return key_refused(dir);
}

Outcome key_gone(const std::string& dir) {
  std::filesystem::remove(file(dir, "id.key"));
  return key_refused(dir);
}

// Both `build` and fixture_seed go through here, which keeps the seed they use the same.
core::crypto::Ed25519Key fixture_identity() { return testsupport::identity(0x5a); }

}  // namespace

std::string fixture_seed() { return core::crypto::hex_encode(fixture_identity().seed); }

// The order carries meaning: `build` puts the first two in the image and the others in the log,
// and gives each its index plus one as uid. index_pointing_elsewhere also relies on the first one
// being in the image.
const std::vector<Message>& messages() {
  static const std::vector<Message> m = {{{70, 1, 1, 1}, "kept in the image"},
                                         {kImageTarget, "flipped in the image"},
                                         {kLogTarget, "flipped in the log"},
                                         {{70, 1, 1, 4}, "kept in the log"}};
  return m;
}

void build(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto id = fixture_identity();
  // The newline after the seed is dropped again by seed_in.
  need(core::write_file_atomic(file(dir, "id.key"), fixture_seed() + "\n").ok(), "writing id.key");
  auto s = durable::DurableStore::open(file(dir, "store.img"));
  need(s.ok(), "opening the fixture store");
  // Takes over the opened store. It goes out of scope at the end of this function, so the files
  // are ready to be changed only after `build` has returned.
  atrest::AtRest a(std::move(s.value()), atrest::key_from_identity(id));
  auto put = [&](Czyx at, const std::string& title, const std::string& body) {
    tovucoords::TovuHeader h;
    h.title = title;
    need(a.put_record(at, h, atrest::view(body)).ok(), "writing " + tovucoords::to_text(at));
  };
  put(kFolderTable, "mail folders", "[{\"index\":1,\"name\":\"INBOX\"}]");
  for (std::size_t i = 0; i < messages().size(); ++i) {
    // The checkpoint falls between the second and third message: the folder table and two messages
    // go into the image, and the two written afterwards stay in the log.
    if (i == 2) need(a.checkpoint().ok(), "checkpoint");
    const Message& m = messages()[i];
    // The subject is put into the JSON without escaping, so the fixture's subjects must hold no
    // quotes or backslashes.
    put(m.at, "m", "{\"subject\":\"" + m.subject + "\",\"uid\":" + std::to_string(i + 1) + "}");
  }
  need(a.flush().ok(), "flush");
}

std::optional<std::string> seed_in(const std::string& dir) {
  const std::string path = file(dir, "id.key");
  // Only a missing file gives nothing; an empty one gives an empty string.
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::string text = read_all(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Without id.key each call generates another key, so a caller that needs the same key twice must
// keep the first.
atrest::Key key_in(const std::string& dir) {
  const auto seed = seed_in(dir);
  auto id = seed ? core::crypto::ed25519_from_seed(core::crypto::hex_decode(*seed).value())
                 : core::crypto::ed25519_generate();
  need(id.ok(), "the key of " + dir);
  return atrest::key_from_identity(*id);
}

// Faults do not undo what they change, so each needs its own fresh folder. The names also become
// test names through test_name, so two of them must not differ in punctuation alone. In the
// checkpoint case, the number starts at byte 9 with its lowest byte first, so the low bit of byte
// 14 is bit 5 * 8 = 40.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> f = {
      {"nothing changed", [](const std::string&) { return Outcome{}; }},
      {"image record: a byte flipped, size and times kept", [](const std::string& d) { return image_record(d, false); }},
      {"image record: a byte flipped, the image written since", [](const std::string& d) { return image_record(d, true); }},
      {"side index: a byte of an entry flipped", index_byte},
      {"side index: an entry naming another record, its checksum whole", index_pointing_elsewhere},
      {"log frame: a byte flipped, size and times kept (read through the side index)",
       [](const std::string& d) { return log_frame(d, false); }},
      {"log frame: a byte flipped, the log written since (replayed)", [](const std::string& d) { return log_frame(d, true); }},
      {"sealed body: a byte of the ciphertext changed", [](const std::string& d) { return sealed_body(d); }},
      {"folder table: a byte flipped in the image, size and times kept",
       [](const std::string& d) { return image_record(d, false, kFolderTable); }},
      {"folder table: a byte of its sealed body changed", [](const std::string& d) { return sealed_body(d, kFolderTable); }},
      {"store.wal cut short", log_cut},
      {"image header: the checkpoint number's bit 40 flipped", [](const std::string& d) { return image_header(d, 9 + 5, 0x01); }},
      {"image header: the entry count changed", [](const std::string& d) { return image_header(d, 17, 0x01); }},
      {"image header: the version changed", [](const std::string& d) { return image_header(d, 8, 0x01); }},
      {"image header: the magic changed", [](const std::string& d) { return image_header(d, 3, 0x20); }},
      {"image header: its checksum changed", [](const std::string& d) { return image_header(d, 26, 0x04); }},
      {"image: 100 bytes after its checksum", image_trailing},
      {"store.wal: write numbers running backwards", log_backwards},
      {"an image of the earlier version", image_of_version_1},
      {"store.img missing", image_missing},
      {"id.key of another identity (one hex digit changed)", other_key},
      {"id.key missing", key_gone, true},
  };
  return f;
}

// A run of other characters becomes one "_", with none at the start or the end: "image: 100 bytes
// after its checksum" gives "image_100_bytes_after_its_checksum". An index past the table throws,
// through `at`.
std::string test_name(std::size_t i) {
  std::string out;
  for (const char* p = faults().at(i).name; *p; ++p) {
    // isalnum is undefined for negative values, which a plain char can have.
    const bool word = std::isalnum(static_cast<unsigned char>(*p)) != 0;
    if (word) out += *p;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

void damage_seal(const std::string& dir, Czyx at) {
  auto s = durable::DurableStore::open(file(dir, "store.img"));
  need(s.ok(), "reopening the store");
  // Reads through the durable store and not through AtRest, so the body comes back still sealed
  // and can be changed as it is.
  auto rec = s->read_record(at);
  need(rec.ok() && rec->has_value(), "reading " + tovucoords::to_text(at));
  auto [header, body] = std::move(**rec);
  // Guards the access to byte 20 below.
  need(body.size() > 20, "a sealed body at " + tovucoords::to_text(at));
  // Past the 4-byte marker and the 12-byte nonce, so both stay whole and the body still looks
  // sealed.
  body[20] ^= 0x04;
  // Writing it back as an ordinary record gives it fresh, matching store checksums, so only
  // opening the seal can show the damage.
  need(s->put_record(at, header, body).ok() && s->flush().ok(), "rewriting " + tovucoords::to_text(at));
}

std::size_t log_writes_of(const std::string& dir, Czyx at) {
  std::size_t n = 0;
  // The comparison adds 1 for each frame with this key. A record that is only in the image counts
  // 0.
  for (const Frame& f : log_frames(read_all(file(dir, "store.wal")))) n += f.key == at.key();
  return n;
}

Files files_of(const std::string& dir) {
  Files out;
  // Looks at this folder only and leaves out subfolders and anything else that is not a regular
  // file.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = read_all(e.path().string());
  return out;
}

std::string changed(const Files& before, const Files& after) {
  std::string out;
  // The first pass finds files that are gone or differ, the second those that are new. A renamed
  // file therefore shows up twice, as gone under its old name and new under the other.
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) out += name + " is gone\n";
    else if (it->second != bytes) out += name + " changed\n";
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) out += name + " is new\n";
  return out;
}

}  // namespace atrest_test
