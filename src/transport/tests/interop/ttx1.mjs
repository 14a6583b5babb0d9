// An independent "TTX1" mailbox envelope: X25519 to the Montgomery form of
// the recipient's Ed25519 key, HKDF-SHA256 without salt, AES-256-GCM with
// the magic as additional data.
//   node ttx1.mjs seal RECIPIENT_PUB_HEX TEXT    -> envelope hex on stdout
//   node ttx1.mjs open SEED_HEX ENVELOPE_HEX     -> the text on stdout
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { bytesToHex, hexToBytes, randomBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import { gcm } from '@noble/ciphers/aes.js';

const MAGIC = utf8ToBytes('TTX1');
const LABEL = utf8ToBytes('tovu-mailbox-v1');

const keyFor = (shared) => hkdf(sha256, shared, undefined, LABEL, 32);

function seal(recipientPubHex, text) {
  const xPub = ed25519.utils.toMontgomery(hexToBytes(recipientPubHex));
  const eph = randomBytes(32);
  const ephPub = x25519.getPublicKey(eph);
  const nonce = randomBytes(12);
  const ct = gcm(keyFor(x25519.getSharedSecret(eph, xPub)), nonce, MAGIC).encrypt(utf8ToBytes(text));
  return bytesToHex(concatBytes(MAGIC, ephPub, nonce, ct));
}

function open(seedHex, envHex) {
  const env = hexToBytes(envHex);
  if (env.length < 64 || bytesToHex(env.subarray(0, 4)) !== bytesToHex(MAGIC)) throw new Error('not TTX1');
  const xSecret = sha512(hexToBytes(seedHex)).subarray(0, 32);
  const shared = x25519.getSharedSecret(xSecret, env.subarray(4, 36));
  const plain = gcm(keyFor(shared), env.subarray(36, 48), MAGIC).decrypt(env.subarray(48));
  return new TextDecoder('utf-8', { fatal: true }).decode(plain);
}

const [mode, a, b] = process.argv.slice(2);
try {
  if (mode === 'seal') process.stdout.write(seal(a, b) + '\n');
  else if (mode === 'open') process.stdout.write(open(a, b) + '\n');
  else throw new Error('mode is seal or open');
} catch (e) {
  process.stderr.write(String(e.message || e) + '\n');
  process.exit(1);
}
