/*
 * Seals operations into fixed-size AES-256-GCM cells and opens them again. The sequence number
 * feeds both the nonce and the authenticated header, and a window shared through a pointer refuses
 * numbers that do not rise. send_one_op joins the two halves: it seals one operation, sends it and
 * opens the single cell that answers.
 */
#include "transport/secured.h"

#include "core/crypto/aead.h"
#include "base/utf8.h"

namespace transport {

namespace {
// Four zero bytes, then seq in big-endian order: 258 gives 1 and 2 in the last two bytes. GCM must
// not see a nonce twice under one key, so callers of seal have to use a new seq each time.
std::array<std::uint8_t, 12> cell_nonce(std::uint64_t seq) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
  return n;
}
}  // namespace

core::Status check_utf8(ByteView s) {
  const std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t n = base::utf8_decode(text, i, cp, bad);
    if (n) {
      i += n;
      continue;
    }
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // Tells text that stops in the middle of a character from text that is wrong. With 'a', 0xE2,
    // 0x82 decoding fails at byte 1; if bad is 2, then 1 + 2 reaches the end, and the sequence is
    // called incomplete.
    const bool cut_short = lead >= 0xC2 && lead <= 0xF4 && i + bad == text.size();
    return core::fail(std::string(cut_short ? "incomplete" : "invalid") + " utf-8 sequence at byte " +
                      std::to_string(i));
  }
  return core::ok();
}

Secured::~Secured() {
  core::crypto::wipe(seal_key);
  core::crypto::wipe(open_key);
}

core::Result<Bytes> Secured::seal(std::uint64_t seq, ByteView op) const {
  if (op.size() > kMaxOpLen) return core::fail("op too large for one cell");
  // Every cell is zero-filled to the same length, so its size does not show how long the operation
  // is. The first two bytes hold the real length: 300 is stored as 1 and 44.
  Bytes plain(kCellPlainLen, 0);
  plain[0] = static_cast<std::uint8_t>(op.size() >> 8);
  plain[1] = static_cast<std::uint8_t>(op.size());
  std::copy(op.begin(), op.end(), plain.begin() + 2);
  Bytes aad = frame(kKindCell, seq, {});
  auto sealed = core::crypto::aes256gcm_seal(seal_key, cell_nonce(seq), aad, plain);
  core::crypto::wipe(plain);
  if (!sealed) return sealed.take_error();
  Bytes out = frame(kKindCell, seq, *sealed);
  return out;
}

core::Result<std::string> Secured::open(std::uint64_t seq, ByteView aad, ByteView payload) const {
  if (payload.size() != kCellSealedLen)
    return core::fail("cell size " + std::to_string(payload.size()) + " (want " +
                      std::to_string(kCellSealedLen) + ")");
  auto plain = core::crypto::aes256gcm_open(open_key, cell_nonce(seq), aad, payload);
  if (!plain) {
    if (plain.kind() == core::ErrorKind::corrupt)
      return core::fail(core::ErrorKind::corrupt, "the cell did not authenticate (tampered or wrong key)");
    return plain.take_error();
  }
  {
    // Only authentic cells move the window, so a forged cell cannot push
    // it ahead of the real sender.
    std::lock_guard<std::mutex> g(window->mu);
    // Gaps are allowed, repeats are not: after 3, number 5 passes and 4 is then refused. The
    // number is used up even if the length or text check below fails.
    if (window->any && seq <= window->last)
      return core::fail("cell seq " + std::to_string(seq) + " is not above the last accepted seq " +
                        std::to_string(window->last) + " (replayed or out of order)");
    window->any = true;
    window->last = seq;
  }
  std::size_t n = std::size_t{(*plain)[0]} << 8 | (*plain)[1];
  if (n == 0 || n > kMaxOpLen) return core::fail("cell length out of range");
  ByteView text(plain->data() + 2, n);
  auto utf = check_utf8(text);
  if (!utf) return utf.context("cell not utf8");
  return std::string(text.begin(), text.end());
}

core::Result<std::string> send_one_op(Reader& r, Writer& w, const Secured& keys, std::uint64_t seq,
                                      ByteView op) {
  auto cell = keys.seal(seq, op);
  if (!cell) return cell.take_error();
  CORE_TRY(write_exact(w, *cell));
  auto answer = read_frame(r);
  if (!answer) {
    // The whole cell left: the far side may have carried it out.
    core::Error e = answer.take_error();
    e.kind = core::ErrorKind::unknown;
    return e;
  }
  if (answer->kind != kKindCell) return core::fail("peer answered with a non-cell frame");
  Bytes aad = frame(kKindCell, answer->seq, {});
  return keys.open(answer->seq, aad, answer->payload);
}

}  // namespace transport
