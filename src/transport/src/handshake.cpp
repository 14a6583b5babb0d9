/*
 * Sets up the keys of a channel with one signed message each way, combining an X25519 exchange
 * with ML-KEM-768. The client sends its fresh public keys in a hello; the server checks it,
 * encapsulates to the client's ML-KEM key and answers with its own X25519 key and the ciphertext.
 * Both then feed the two shared secrets and a hash of the exchanged messages into hkdf, and end up
 * with the same pair of keys in swapped roles. The field offsets, signed texts and transcript must
 * match on both sides, or the handshake fails or the keys differ.
 */
#include "transport/handshake.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"
#include "transport/labels.h"

namespace transport {

namespace cc = core::crypto;

namespace {

// Hello: x25519 | ek | ed25519 | sig.   Reply: x25519 | ct | ed25519 | sig.
constexpr std::size_t kHelloEk = 32, kHelloEd = 1216, kHelloSig = 1248;
// Each offset is the one before plus that part's size: the 1088-byte ciphertext starts at 32, so
// the key follows at 1120 and the signature at 1152.
constexpr std::size_t kReplyCt = 32, kReplyEd = 1120, kReplySig = 1152;

// Does no bounds check, so callers must have verified the payload's length first.
template <std::size_t N>
std::array<std::uint8_t, N> take(ByteView from, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// Fresh X25519 secret from the random source, with its public key.
core::Result<cc::X25519Pair> ephemeral_x25519() {
  cc::X25519Pair p;
  auto r = cc::random_fill(p.secret);
  if (!r) return r.context("random");
  auto pub = cc::x25519_public_from_secret(p.secret);
  if (!pub) return pub.take_error();
  p.public_key = *pub;
  return p;
}

// The hello goes in as its bare payload, but the reply as a whole frame with its header. Both
// sides rebuild that frame with sequence number 0, just as the server sends it.
Key32 transcript_hash(ByteView hello, ByteView reply_payload) {
  Bytes t(hello.begin(), hello.end());
  append(t, frame(kKindReply, 0, reply_payload));
  return sha256(t);
}

// The X25519 secret comes first in the key material, on both sides. What the client seals with,
// the server opens with, so a wrong client flag would leave both ends sealing with the same key.
Secured keys_from(const Key32& x_ss, const Key32& k_ss, const Key32& transcript, bool client) {
  Bytes ikm(x_ss.begin(), x_ss.end());
  append(ikm, k_ss);
  auto [c2s, s2c] = hkdf(ikm, transcript);
  cc::wipe(ikm);
  Secured s;
  s.seal_key = client ? c2s : s2c;
  s.open_key = client ? s2c : c2s;
  cc::wipe(c2s);
  cc::wipe(s2c);
  return s;
}

}  // namespace

// The local copy of the decapsulation key is wiped after copying; the returned one is the caller's
// to wipe.
core::Result<MlkemPair> mlkem_keypair() {
  auto kp = cc::mlkem768_keygen();
  if (!kp) return kp.context("random");
  MlkemPair out{kp->dk, kp->ek};
  cc::wipe(kp->dk);
  return out;
}

core::Result<cc::MlkemEncapsulation> mlkem_encapsulate(ByteView ek) {
  CORE_TRY(cc::mlkem768_check_ek(ek));
  // The 32 random bytes determine the ciphertext and the shared secret, so they are wiped as soon
  // as they are used.
  Key32 m{};
  auto r = cc::random_fill(m);
  if (!r) return r.context("random");
  auto out = cc::mlkem768_encaps_derand(ek, m);
  cc::wipe(m);
  return out;
}

std::pair<Key32, Key32> hkdf(ByteView ikm, ByteView salt) {
  // 64 bytes is far below HKDF's limit, so expansion cannot fail.
  auto okm = cc::hkdf_sha256(ikm, salt, cc::as_bytes(kKeyScheduleLabel), 64).value();
  std::pair<Key32, Key32> out;
  // The first 32 bytes protect client-to-server traffic, the other 32 the way back.
  std::copy_n(okm.begin(), 32, out.first.begin());
  std::copy_n(okm.begin() + 32, 32, out.second.begin());
  cc::wipe(okm);
  return out;
}

// The text that the client signs and the server rebuilds. Its parts have fixed lengths, 64, 64 and
// 2368 hex digits after the label, so they need no separators.
std::string hello_text(const Key32& ed_pub, const Key32& x_pub, ByteView ek) {
  std::string t(kHelloLabel);
  t += cc::hex_encode(ed_pub);
  t += cc::hex_encode(x_pub);
  t += cc::hex_encode(ek);
  return t;
}

// Including the hash of the hello ties the server's signature to this one exchange, so a reply
// made for another hello does not verify.
std::string reply_text(const Key32& hello_hash, const Key32& x_pub, ByteView ct,
                       const Key32& ed_pub) {
  std::string t(kReplyLabel);
  t += cc::hex_encode(hello_hash);
  t += cc::hex_encode(x_pub);
  t += cc::hex_encode(ct);
  t += cc::hex_encode(ed_pub);
  return t;
}

core::Result<Secured> client_handshake(Reader& r, Writer& w, const Key32& pin,
                                       const Ed25519Key& identity) {
  auto x = ephemeral_x25519();
  if (!x) return x.take_error();
  auto kem = mlkem_keypair();
  if (!kem) return kem.take_error();
  auto sig = cc::ed25519_sign(identity, cc::as_bytes(hello_text(identity.public_key, x->public_key, kem->ek)));
  if (!sig) return sig.take_error();

  Bytes hello;
  hello.reserve(kHelloLen);
  append(hello, x->public_key);
  append(hello, kem->ek);
  append(hello, identity.public_key);
  append(hello, *sig);
  CORE_TRY(write_exact(w, frame(kKindHello, 0, hello)));

  auto answer = read_frame(r);
  if (!answer) return answer.take_error();
  // The exact length check is what makes the fixed offsets below valid.
  if (answer->kind != kKindReply || answer->payload.size() != kReplyLen)
    return core::fail("peer did not answer with a v0 HELLO_S");
  const Bytes& reply = answer->payload;
  Key32 server_ed = take<32>(reply, kReplyEd);
  auto point = cc::ed25519_check_point(server_ed);
  if (!point) return point.context("server key");
  // The pin comes before the signature: a wrong server is named as such.
  if (!cc::ct_equal(server_ed, pin))
    return core::fail("the server's signing key is " + cc::hex_encode(server_ed) +
                      " but this connection pinned " + cc::hex_encode(pin));
  Key32 server_x = take<32>(reply, 0);
  // A view into the answer's payload, which must stay alive until decapsulation.
  ByteView ct = ByteView(reply).subspan(kReplyCt, cc::kMlkemCtLen);
  auto server_sig = take<64>(reply, kReplySig);
  auto parsed = cc::ed25519_check_signature(server_sig);
  if (!parsed) return parsed.context("sig_s");
  if (!cc::ed25519_verify(server_ed,
                          cc::as_bytes(reply_text(sha256(hello), server_x, ct, server_ed)),
                          server_sig))
    return core::fail("the server's reply signature does not verify");

  auto x_ss = cc::x25519(x->secret, server_x);
  // Wiped before the result is checked, so a failed exchange clears the secret as well. The ML-KEM
  // key below is treated the same way.
  cc::wipe(x->secret);
  if (!x_ss) return x_ss.take_error();
  auto k_ss = cc::mlkem768_decaps(kem->dk, ct);
  cc::wipe(kem->dk);
  if (!k_ss) return k_ss.take_error();
  Secured keys = keys_from(*x_ss, *k_ss, transcript_hash(hello, reply), true);
  cc::wipe(*x_ss);
  cc::wipe(*k_ss);
  return keys;
}

// An empty allow list admits any client key. The order of checks runs from cheap to costly: size,
// key, list, signature, and only then fresh keys and encapsulation.
core::Result<ServerSession> server_handshake(Reader& r, Writer& w, const std::vector<Key32>& allow,
                                             const Ed25519Key& identity) {
  auto first = read_frame(r);
  if (!first) return first.take_error();
  if (first->kind != kKindHello || first->payload.size() != kHelloLen)
    return core::fail("not a v0 HELLO_C");
  const Bytes& hello = first->payload;
  Key32 client_ed = take<32>(hello, kHelloEd);
  auto point = cc::ed25519_check_point(client_ed);
  if (!point) return point.context("client key");
  // The allow list is checked before any signature work, so an unlisted
  // client costs the server almost nothing.
  if (!allow.empty() &&
      std::none_of(allow.begin(), allow.end(), [&](const Key32& k) { return k == client_ed; }))
    return core::fail("unlisted client key " + cc::hex_encode(client_ed));
  Key32 client_x = take<32>(hello, 0);
  ByteView ek = ByteView(hello).subspan(kHelloEk, cc::kMlkemEkLen);
  auto client_sig = take<64>(hello, kHelloSig);
  auto parsed = cc::ed25519_check_signature(client_sig);
  if (!parsed) return parsed.context("sig_c");
  if (!cc::ed25519_verify(client_ed, cc::as_bytes(hello_text(client_ed, client_x, ek)), client_sig))
    return core::fail("the client's hello signature does not verify");

  auto x = ephemeral_x25519();
  if (!x) return x.take_error();
  // mlkem_encapsulate repeats this check; doing it here first lets the error say that the peer's
  // key was at fault.
  auto ek_ok = cc::mlkem768_check_ek(ek);
  if (!ek_ok) return ek_ok.context("peer ek");
  auto enc = mlkem_encapsulate(ek);
  if (!enc) return enc.take_error();
  auto x_ss = cc::x25519(x->secret, client_x);
  cc::wipe(x->secret);
  if (!x_ss) return x_ss.take_error();

  auto sig = cc::ed25519_sign(
      identity, cc::as_bytes(reply_text(sha256(hello), x->public_key, enc->ct, identity.public_key)));
  if (!sig) return sig.take_error();
  Bytes reply;
  reply.reserve(kReplyLen);
  append(reply, x->public_key);
  append(reply, enc->ct);
  append(reply, identity.public_key);
  append(reply, *sig);

  // The keys are derived and the shared secrets wiped before the reply is written, so a failed
  // write leaves none of them behind in these buffers.
  ServerSession s;
  s.keys = keys_from(*x_ss, enc->shared, transcript_hash(hello, reply), false);
  // Tells the caller which client key signed the hello.
  s.client_key = client_ed;
  cc::wipe(*x_ss);
  cc::wipe(enc->shared);
  CORE_TRY(write_exact(w, frame(kKindReply, 0, reply)));
  return s;
}

}  // namespace transport
