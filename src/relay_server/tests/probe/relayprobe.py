"""A client for the relay's wire, written from the protocol alone: a
WebSocket client (masked frames out, unmasked in) carrying "TTR1" relay
frames, and the signed statements. Python standard library, plus the
python3-cryptography package for Ed25519."""

import base64
import hashlib
import json
import os
import socket
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

REGISTRATION_LABEL = "tovu-register"
REGISTRATION_PROOF_LABEL = "tovu-register-proof"
PUBLISH_LABEL = "tovu-publish"
LISTING_LABEL = "tovu-listing"
RATING_LABEL = "tovu-rate"


class Closed(Exception):
    """The relay ended the connection."""


class Identity:
    def __init__(self, seed: bytes):
        self.key = Ed25519PrivateKey.from_private_bytes(seed)
        self.public = self.key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    @property
    def pub_hex(self) -> str:
        return self.public.hex()

    def sign(self, text: str) -> str:
        return self.key.sign(text.encode()).hex()


def compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


class Ws:
    """One upgraded connection."""

    def __init__(self, port: int, path: str = "/relay", timeout: float = 10.0, source: str = None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(req.encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            c = self.sock.recv(1)
            if not c:
                raise Closed("closed during the upgrade")
            head += c
        self.head = head.decode()
        if not self.head.startswith("HTTP/1.1 101"):
            raise AssertionError("no upgrade: " + self.head)
        want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        assert ("Sec-WebSocket-Accept: " + want.decode()) in self.head, self.head
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    # -- WebSocket --
    def send_message(self, payload: bytes, opcode: int = 2, mask: bool = True):
        n = len(payload)
        head = bytes([0x80 | opcode])
        mbit = 0x80 if mask else 0
        if n <= 125:
            head += bytes([mbit | n])
        elif n <= 65535:
            head += bytes([mbit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([mbit | 127]) + struct.pack(">Q", n)
        if mask:
            k = os.urandom(4)
            payload = bytes(b ^ k[i % 4] for i, b in enumerate(payload))
            head += k
        self.sock.sendall(head + payload)

    def _recv_exact(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            c = self.sock.recv(n - len(out))
            if not c:
                raise Closed("the relay closed the connection")
            out += c
        return out

    def _read_message(self) -> bytes:
        while True:
            h = self._recv_exact(2)
            assert h[1] & 0x80 == 0, "the relay masked a frame"
            n = h[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            data = self._recv_exact(n)
            op = h[0] & 0x0F
            if op == 8:
                raise Closed("close frame")
            if op in (9, 10):
                continue
            return data

    def read(self, n: int) -> bytes:
        while len(self.buf) < n:
            self.buf += self._read_message()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    # -- relay frames --
    def send(self, kind: int, payload: bytes = b""):
        self.send_message(b"TTR1" + bytes([kind]) + struct.pack(">H", len(payload)) + payload)

    def recv(self):
        head = self.read(7)
        assert head[:4] == b"TTR1", head
        n = struct.unpack(">H", head[5:7])[0]
        return head[4], self.read(n)

    def recv_json(self):
        kind, payload = self.recv()
        return kind, json.loads(payload)

    def expect_closed(self, wait: float = 10.0):
        """The relay ends the connection without another frame."""
        self.sock.settimeout(wait)
        try:
            kind, payload = self.recv()
        except (Closed, ConnectionResetError):
            return
        raise AssertionError(f"expected the connection to end, got kind {kind}: {payload!r}")


# -- payloads --

def registration(ident: Identity, handle: str) -> bytes:
    h = handle.encode()
    sig = bytes.fromhex(ident.sign(f"{REGISTRATION_LABEL}|{handle}|{ident.pub_hex}"))
    return bytes([len(h)]) + h + ident.public + sig


def registration_proof(ident: Identity, handle: str, challenge: bytes) -> bytes:
    return bytes.fromhex(ident.sign(f"{REGISTRATION_PROOF_LABEL}|{handle}|{ident.pub_hex}|{challenge.hex()}"))


def register(ws: Ws, ident: Identity, handle: str) -> bytes:
    """The whole registration: kind 1, kind 2, the challenge (kind 29)
    signed (kind 30), kind 31. Returns the proof sent."""
    ws.send(1, registration(ident, handle))
    assert ws.recv() == (2, b"")
    kind, challenge = ws.recv()
    assert kind == 29 and len(challenge) == 32, (kind, challenge)
    proof = registration_proof(ident, handle, challenge)
    ws.send(30, proof)
    assert ws.recv() == (31, b"")
    return proof


def binding(ident: Identity, handle: str, ts: int, reach=None) -> bytes:
    obj = {"handle": handle, "pub": ident.pub_hex, "ts": ts,
           "sig": ident.sign(f"{PUBLISH_LABEL}|{handle}|{ident.pub_hex}|{ts}|{reach or ''}")}
    if reach:
        obj["reach"] = reach
    return compact(obj)


def listing(ident: Identity, host: str, coord: str, title: str, summary: str, sha: str, ts: int) -> bytes:
    text = f"{LISTING_LABEL}|{coord}|{host}|{title.encode().hex()}|{summary.encode().hex()}|{sha}|{ts}"
    rec = {"coord": coord, "host": host, "title": title, "summary": summary, "sha256": sha, "ts": ts,
           "pubkey": ident.pub_hex, "sig": ident.sign(text)}
    return json.dumps(rec, separators=(",", ":"), ensure_ascii=False).encode()


def rating(ident: Identity, sha: str, stars: int, ts: int) -> bytes:
    return compact({"pubkey": ident.pub_hex, "sha256": sha, "stars": stars, "ts": ts,
                    "sig": ident.sign(f"{RATING_LABEL}|{sha}|{stars}|{ts}")})


def bridge(caller: str, target: str) -> bytes:
    a, b = caller.encode(), target.encode()
    return bytes([len(a)]) + a + bytes([len(b)]) + b


def deposit(frm: str, to: str, env: bytes, ttl: int = 0) -> bytes:
    return compact({"env": base64.b64encode(env).decode(), "from": frm, "to": to, "ttl": ttl})
