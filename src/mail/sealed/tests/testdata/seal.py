#!/usr/bin/env python3
"""Seals a message body to an account's relay key, as the sealing service
does, written from the block format alone: X25519 with an ephemeral key,
HKDF-SHA256 (salt = ephemeral public key || account public key, info =
the 20-byte scheme label), ChaCha20-Poly1305 with empty associated data.

usage: seal.py ACCOUNT_PUBKEY_HEX  (plaintext on standard input)
prints the sealed block on standard output."""
import base64
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"TOVU-SEALED-RELAY-v1"


def main():
    account_pub = bytes.fromhex(sys.argv[1])
    plaintext = sys.stdin.buffer.read()
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(account_pub))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_pub + account_pub, info=LABEL).derive(shared)
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, b"")
    text = base64.b64encode(eph_pub + nonce + sealed).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    print("This message was sealed for its recipient.\n\nBEGIN TOVU SEALED")
    print("\n".join(lines))
    print("END TOVU SEALED")


if __name__ == "__main__":
    main()
