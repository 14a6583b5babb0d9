// An independent TTP0 peer built only on audited JavaScript primitives, so
// the C++ side is checked against a second reading of the protocol.
//
//   node peer.mjs client HOST:PORT PIN_HEX SEED_HEX OP...
//     handshake as client, send each OP as a cell (seq 1, 2, ...), print
//     "answer SEQ TEXT" for each, send the end frame, print "done".
//   node peer.mjs server SEED_HEX
//     listen on 127.0.0.1:0, print "listening PORT PUBHEX", serve one
//     session: print "client HEX", then "op TEXT" per cell (answered with
//     {"node":TEXT}), "end" at the end frame.
// Any failure prints "error: ..." and exits 1.
import net from 'node:net';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { bytesToHex, hexToBytes, randomBytes, concatBytes } from '@noble/hashes/utils.js';
import { gcm } from '@noble/ciphers/aes.js';

// Must equal the C++ side's labels byte for byte.
const HELLO_LABEL = 'tovu-zedazur hello c v0\n';
const REPLY_LABEL = 'tovu-zedazur hello s v0\n';
const KEY_LABEL = 'tovu-zedazur ttp0';
const enc = new TextEncoder();

function frame(kind, seq, payload) {
  const out = new Uint8Array(19 + payload.length);
  out.set(enc.encode('TTP0'), 0);
  out[4] = kind;
  const dv = new DataView(out.buffer);
  dv.setUint32(5, 0);
  dv.setBigUint64(9, BigInt(seq));
  dv.setUint16(17, payload.length);
  out.set(payload, 19);
  return out;
}

// Buffers socket data and hands out exact lengths.
class StreamReader {
  constructor(sock) {
    this.buf = new Uint8Array(0);
    this.waiters = [];
    this.ended = false;
    sock.on('data', (d) => { this.buf = concatBytes(this.buf, new Uint8Array(d)); this.wake(); });
    sock.on('end', () => { this.ended = true; this.wake(); });
    sock.on('error', () => { this.ended = true; this.wake(); });
  }
  wake() { const w = this.waiters; this.waiters = []; w.forEach((f) => f()); }
  async exact(n) {
    while (this.buf.length < n) {
      if (this.ended) throw new Error('stream ended');
      await new Promise((r) => this.waiters.push(r));
    }
    const out = this.buf.slice(0, n);
    this.buf = this.buf.slice(n);
    return out;
  }
  async frame() {
    const h = await this.exact(19);
    if (new TextDecoder().decode(h.slice(0, 4)) !== 'TTP0') throw new Error('bad magic');
    const dv = new DataView(h.buffer, h.byteOffset);
    const kind = h[4];
    const seq = dv.getBigUint64(9);
    const len = dv.getUint16(17);
    return { kind, seq, payload: await this.exact(len) };
  }
}

function nonce(seq) {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, BigInt(seq));
  return n;
}

class Channel {
  constructor(sealKey, openKey) { this.sealKey = sealKey; this.openKey = openKey; this.last = -1n; }
  seal(seq, text) {
    const op = enc.encode(text);
    if (op.length > 1022) throw new Error('op too large');
    const plain = new Uint8Array(1024);
    plain[0] = op.length >> 8; plain[1] = op.length & 255; plain.set(op, 2);
    const aad = frame(3, seq, new Uint8Array(0));
    return frame(3, seq, gcm(this.sealKey, nonce(seq), aad).encrypt(plain));
  }
  open(seq, payload) {
    if (payload.length !== 1040) throw new Error('cell size ' + payload.length);
    const plain = gcm(this.openKey, nonce(seq), frame(3, seq, new Uint8Array(0))).decrypt(payload);
    if (seq <= this.last) throw new Error('replayed seq ' + seq);
    this.last = seq;
    const n = (plain[0] << 8) | plain[1];
    if (n === 0 || n > 1022) throw new Error('cell length out of range');
    return new TextDecoder('utf-8', { fatal: true }).decode(plain.slice(2, 2 + n));
  }
}

function keys(xss, kss, hello, reply) {
  const transcript = sha256(concatBytes(hello, frame(2, 0, reply)));
  const okm = hkdf(sha256, concatBytes(xss, kss), transcript, enc.encode(KEY_LABEL), 64);
  return [okm.slice(0, 32), okm.slice(32, 64)];
}

const verify = (sig, text, pub) => ed25519.verify(sig, enc.encode(text), pub, { zip215: false });

async function clientHalf(sock, reader, pin, seed) {
  const idPub = ed25519.getPublicKey(seed);
  const xSecret = randomBytes(32);
  const xPub = x25519.getPublicKey(xSecret);
  const kem = ml_kem768.keygen(randomBytes(64));
  const text = HELLO_LABEL + bytesToHex(idPub) + bytesToHex(xPub) + bytesToHex(kem.publicKey);
  const hello = concatBytes(xPub, kem.publicKey, idPub, ed25519.sign(enc.encode(text), seed));
  sock.write(frame(1, 0, hello));
  const f = await reader.frame();
  if (f.kind !== 2 || f.payload.length !== 1216) throw new Error('not a reply');
  const r = f.payload;
  const sx = r.slice(0, 32), ct = r.slice(32, 1120), sed = r.slice(1120, 1152), sig = r.slice(1152);
  if (bytesToHex(sed) !== bytesToHex(pin)) throw new Error('server key is not the pinned key');
  const rtext = REPLY_LABEL + bytesToHex(sha256(hello)) + bytesToHex(sx) + bytesToHex(ct) + bytesToHex(sed);
  if (!verify(sig, rtext, sed)) throw new Error('reply signature does not verify');
  const xss = x25519.getSharedSecret(xSecret, sx);
  const kss = ml_kem768.decapsulate(ct, kem.secretKey);
  const [c2s, s2c] = keys(xss, kss, hello, r);
  return new Channel(c2s, s2c);
}

async function serverHalf(sock, reader, seed) {
  const f = await reader.frame();
  if (f.kind !== 1 || f.payload.length !== 1312) throw new Error('not a hello');
  const h = f.payload;
  const cx = h.slice(0, 32), ek = h.slice(32, 1216), ced = h.slice(1216, 1248), sig = h.slice(1248);
  const text = HELLO_LABEL + bytesToHex(ced) + bytesToHex(cx) + bytesToHex(ek);
  if (!verify(sig, text, ced)) throw new Error('hello signature does not verify');
  const idPub = ed25519.getPublicKey(seed);
  const xSecret = randomBytes(32);
  const xPub = x25519.getPublicKey(xSecret);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek);
  const rtext = REPLY_LABEL + bytesToHex(sha256(h)) + bytesToHex(xPub) + bytesToHex(cipherText) + bytesToHex(idPub);
  const reply = concatBytes(xPub, cipherText, idPub, ed25519.sign(enc.encode(rtext), seed));
  const [c2s, s2c] = keys(x25519.getSharedSecret(xSecret, cx), sharedSecret, h, reply);
  sock.write(frame(2, 0, reply));
  return { channel: new Channel(s2c, c2s), client: bytesToHex(ced) };
}

function fail(e) {
  console.log('error: ' + (e && e.message ? e.message : String(e)));
  process.exit(1);
}

async function runClient([addr, pinHex, seedHex, ...ops]) {
  const [host, port] = [addr.slice(0, addr.lastIndexOf(':')), Number(addr.slice(addr.lastIndexOf(':') + 1))];
  const sock = net.connect({ host, port });
  sock.setNoDelay(true);
  const reader = new StreamReader(sock);
  const ch = await clientHalf(sock, reader, hexToBytes(pinHex), hexToBytes(seedHex));
  let seq = 1;
  for (const op of ops) {
    sock.write(ch.seal(seq++, op));
    const a = await reader.frame();
    if (a.kind !== 3) throw new Error('answer is not a cell');
    console.log('answer ' + a.seq + ' ' + ch.open(a.seq, a.payload));
  }
  sock.end(frame(4, 0, new Uint8Array(0)));
  console.log('done');
}

async function runServer([seedHex]) {
  const seed = hexToBytes(seedHex);
  const server = net.createServer((sock) => {
    server.close();
    sock.setNoDelay(true);
    const reader = new StreamReader(sock);
    (async () => {
      const { channel, client } = await serverHalf(sock, reader, seed);
      console.log('client ' + client);
      for (let answer = 1; ; answer++) {
        const f = await reader.frame();
        if (f.kind === 4) { console.log('end'); sock.end(() => process.exit(0)); return; }
        if (f.kind !== 3) throw new Error('expected a cell frame');
        const op = channel.open(f.seq, f.payload);
        console.log('op ' + op);
        sock.write(channel.seal(answer, JSON.stringify({ node: op })));
      }
    })().catch(fail);
  });
  server.listen(0, '127.0.0.1', () => {
    console.log('listening ' + server.address().port + ' ' + bytesToHex(ed25519.getPublicKey(seed)));
  });
}

const [mode, ...args] = process.argv.slice(2);
setTimeout(() => fail(new Error('timed out')), 20000).unref();
(mode === 'client' ? runClient(args) : mode === 'server' ? runServer(args) : Promise.reject(new Error('mode?'))).catch(fail);
