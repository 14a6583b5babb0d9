"""The relay role of the real program, spoken to over WebSocket + TTR1.

usage: relay_probe_test.py PATH-TO-tovu-zedazur
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relayprobe as rp  # noqa: E402

PROGRAM = None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, what: str, timeout: float = 15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Relay:
    """One relay process with its own data and store directories."""

    def __init__(self, root: str, store: bool = True):
        self.root = root
        self.port = free_port()
        self.box = os.path.join(root, "box") if store else None
        self.err_path = os.path.join(root, f"relay-{self.port}.err")
        self.proc = None

    def start(self):
        args = [PROGRAM, "--store", os.path.join(self.root, "data"), "--port", "0",
                "--relay", f"127.0.0.1:{self.port}"]
        if self.box:
            args += ["--relay-store", self.box]
        self.err_file = open(self.err_path, "ab")
        self.mark = self.err_file.tell()
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.err_file, stdin=subprocess.DEVNULL)
        wait_for(lambda: "relay listening on" in self.err(), "the relay to listen")
        return self

    def err(self) -> str:
        with open(self.err_path, "rb") as f:
            f.seek(self.mark)
            return f.read().decode(errors="replace")

    def wait_err(self, text: str, timeout: float = 10.0):
        wait_for(lambda: text in self.err(), repr(text) + " in the relay's output", timeout)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            self.err_file.close()

    def wait_closed(self, client_port: int):
        """Waits until the relay has closed its end of the connection from
        client_port (the kernel's socket table no longer holds it)."""
        def held() -> bool:
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                with open(table) as f:
                    for line in f.readlines()[1:]:
                        fields = line.split()
                        local, remote, state = fields[1], fields[2], fields[3]
                        if (int(local.rsplit(":", 1)[1], 16) == self.port
                                and int(remote.rsplit(":", 1)[1], 16) == client_port and state != "06"):
                            return True
            return False
        wait_for(lambda: not held(), f"the relay to close the connection from port {client_port}")

    def ws(self) -> rp.Ws:
        return rp.Ws(self.port)

    def ask(self, kind: int, payload: bytes):
        with self.ws() as c:
            c.send(kind, payload)
            return c.recv()


SHA = hashlib.sha256(b"page one").hexdigest()


class RelayProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="relayprobe-")
        cls.relay = Relay(cls.tmp).start()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_plain_request_gets_the_information_page(self):
        page = subprocess.run(["curl", "-s", f"http://127.0.0.1:{self.relay.port}/"], capture_output=True,
                              timeout=20, check=True).stdout.decode()
        self.assertIn("This address is the TOVU relay.", page)
        self.relay.wait_err("relay upgrade: the request is not a websocket upgrade")

    def test_registration_lookup_and_presence(self):
        ann = rp.Identity(b"\x01" * 32)
        kind, payload = self.relay.ask(14, rp.binding(ann, "ann", 100))
        self.assertEqual((kind, payload), (15, b""))
        kind, payload = self.relay.ask(16, rp.compact({"handle": "ann"}))
        self.assertEqual(kind, 17)
        self.assertEqual(payload, rp.compact({"handle": "ann", "pub": ann.pub_hex, "reach": None, "ts": 100}))
        self.assertEqual(self.relay.ask(16, b'{"handle":"nobody"}'), (18, b'{"error":"no such handle"}'))
        self.assertEqual(self.relay.ask(19, b'{"handle":"ann"}'), (20, b'{"handle":"ann","online":false}'))
        listener = self.relay.ws()
        rp.register(listener, ann, "ann")
        self.assertEqual(self.relay.ask(19, b'{"handle":"ann"}'), (20, b'{"handle":"ann","online":true}'))
        listener.close()
        wait_for(lambda: self.relay.ask(19, b'{"handle":"ann"}')[1] == b'{"handle":"ann","online":false}',
                 "ann to go offline")

    def test_one_byte_handle_and_wrong_shapes(self):
        a = rp.Identity(b"\x02" * 32)
        with self.relay.ws() as c:
            c.send(1, rp.registration(a, "a"))
            self.assertEqual(c.recv(), (2, b""))
        with self.relay.ws() as c:
            c.send(1, rp.registration(a, "a") + b"x")
            c.expect_closed()
        self.relay.wait_err("tovu-contact: relay: the registration has the wrong shape")
        eve = rp.Identity(b"\x03" * 32)
        with self.relay.ws() as c:
            bad = bytearray(rp.registration(eve, "eve"))
            bad[-1] ^= 1
            c.send(1, bytes(bad))
            c.expect_closed()
        self.relay.wait_err("tovu-contact: relay: the registration signature does not verify")

    def test_a_circuit_pairs_a_caller_with_the_listener(self):
        bob = rp.Identity(b"\x04" * 32)
        listener = self.relay.ws()
        rp.register(listener, bob, "bob")
        sessions = []
        for round_ in range(2):
            caller = self.relay.ws()
            caller.send(4, rp.bridge("alice", "bob"))
            kind, sid = caller.recv()
            self.assertEqual(kind, 5)
            self.assertEqual(len(sid), 4)
            caller.send_message(b"TTP0 early bytes")  # may be sent before the join
            kind, offer = listener.recv()
            self.assertEqual(kind, 3)
            self.assertEqual(offer, bytes([5]) + b"alice" + sid)
            joiner = self.relay.ws()
            joiner.send(7, sid)
            self.assertEqual(joiner.read(16), b"TTP0 early bytes")
            big = os.urandom(50000)
            joiner.send_message(big)
            self.assertEqual(caller.read(len(big)), big)
            caller.send_message(b"pong")
            self.assertEqual(joiner.read(4), b"pong")
            caller.close()
            joiner.sock.settimeout(10)
            with self.assertRaises((rp.Closed, ConnectionResetError)):
                joiner.read(1)
            joiner.close()
            sessions.append(int.from_bytes(sid, "big"))
        self.assertEqual(sessions[1], sessions[0] + 1)
        # A session that was joined cannot be joined again.
        with self.relay.ws() as again:
            again.send(7, sessions[0].to_bytes(4, "big"))
            again.expect_closed()
        self.relay.wait_err("tovu-contact: relay: no such session")
        listener.close()

    def test_malformed_frames_end_the_connection_with_a_reason(self):
        cases = [
            (b"TTP0\x01\x00\x00", "peer did not start with TTR1"),
            (b"TTR1\x0c\x00\x02{}", "unknown relay frame"),
            (b"TTR1\x02\x00\x00", "unknown relay frame"),
            (b"TTR1\x13\x00\x03{x}", "an unreadable presence question: "),
            (b"TTR1\x07\x00\x03abc", "the join names no session"),
            (b"TTR1\x04\x00\x03\x05ab", "the bridge has the wrong shape"),
            (b"TTR1\x10\x00\x02{}", "the lookup names no handle"),
        ]
        for raw, reason in cases:
            with self.relay.ws() as c:
                c.send_message(raw)
                c.expect_closed()
            self.relay.wait_err("tovu-contact: relay: " + reason)
        # A lying WebSocket length is refused before anything is taken.
        with self.relay.ws() as c:
            c.sock.sendall(bytes([0x82, 0xFF]) + (1 << 40).to_bytes(8, "big") + b"\0\0\0\0")
            c.expect_closed()
        self.relay.wait_err("a websocket frame is too large (1099511627776 bytes)")

    def test_listings_search_and_ratings(self):
        gil = rp.Identity(b"\x05" * 32)
        self.assertEqual(self.relay.ask(21, rp.listing(gil, "gil", "7.1.1.2", "My Garden", "roses", SHA, 10)),
                         (23, b'{"ok":true}'))
        kind, answer = self.relay.ask(22, rp.compact({"field": "title", "q": "GARDEN"}))
        self.assertEqual(kind, 23)
        hits = json.loads(answer)["listings"]
        self.assertEqual([h["coord"] for h in hits], ["7.1.1.2"])
        self.assertNotIn("rating", hits[0])
        self.assertEqual(json.loads(self.relay.ask(22, rp.compact({"field": "Title", "q": "GARDEN"}))[1])["listings"], [])
        r1, r2 = rp.Identity(b"\x06" * 32), rp.Identity(b"\x07" * 32)
        kind, a = self.relay.ask(26, rp.rating(r1, SHA, 5, 1))
        self.assertEqual((kind, json.loads(a)), (27, {"avg": 5.0, "count": 1, "ok": True}))
        kind, a = self.relay.ask(26, rp.rating(r2, SHA, 4, 1))
        self.assertEqual(a, b'{"avg":4.5,"count":2,"ok":true}')
        kind, a = self.relay.ask(26, rp.rating(r2, SHA, 6, 1))
        self.assertEqual((kind, json.loads(a)["error"]), (28, "a rating needs the page's sha256 and one to five stars"))
        hits = json.loads(self.relay.ask(22, rp.compact({"field": "summary", "q": "ROSES"}))[1])["listings"]
        self.assertEqual(hits[0]["rating"], {"avg": 4.5, "count": 2})

    def test_deposits_quota_sweep_and_hand_over(self):
        box = self.relay.box
        ids = set()
        # A bridge to a handle nobody holds offers the mailbox.
        with self.relay.ws() as c:
            c.send(4, rp.bridge("alice", "carol"))
            self.assertEqual(c.recv(), (8, b'{"mail":true}'))
            c.send(9, rp.deposit("alice", "carol", b"TTX1" + os.urandom(60)))
            kind, a = c.recv_json()
            self.assertEqual(kind, 10)
            self.assertEqual(len(a["id"]), 32)
            self.assertTrue(os.path.exists(os.path.join(box, a["id"] + ".json")))
            ids.add(a["id"])
        kind, a = self.relay.ask(9, rp.deposit("dave", "carol", b"\x01" * 100))
        self.assertEqual(kind, 10)
        ids.add(json.loads(a)["id"])
        # Quota: two 40,000-byte envelopes for one recipient.
        kind, first = self.relay.ask(9, rp.deposit("a", "bigb", b"\x02" * 40000))
        self.assertEqual(kind, 10)
        first = json.loads(first)
        held = os.path.getsize(os.path.join(box, first["id"] + ".json"))
        kind, a = self.relay.ask(9, rp.deposit("a", "bigb", b"\x02" * 40000))
        self.assertEqual(kind, 13)
        self.assertEqual(json.loads(a)["error"],
                         f"the mailbox for bigb is full ({held} of 65536 bytes); the message was not stored")
        for payload, error in [(b"nope", "the mail request is not JSON"),
                               (rp.compact({"env": "!!", "from": "a", "to": "b"}), "the envelope is not base64"),
                               (rp.compact({"env": "", "from": "a", "to": "b"}),
                                "the mail request names no sender, target or envelope")]:
            self.assertEqual(self.relay.ask(9, payload), (13, rp.compact({"error": error})))
        # Carol registers: both envelopes come, oldest first; acks delete them.
        carol = rp.Identity(b"\x08" * 32)
        c = self.relay.ws()
        rp.register(c, carol, "carol")
        got = [c.recv_json() for _ in range(2)]
        self.assertEqual([k for k, _ in got], [11, 11])
        self.assertEqual({d["id"] for _, d in got}, ids)
        self.assertEqual({d["from"] for _, d in got}, {"alice", "dave"})
        from_dave = [d for _, d in got if d["from"] == "dave"][0]
        self.assertEqual(base64.b64decode(from_dave["env"]), b"\x01" * 100)
        c.send(12, rp.compact({"id": "../rendezvous"}))  # not one handed over: ignored
        for _, d in got:
            c.send(12, rp.compact({"id": d["id"]}))
        wait_for(lambda: not any(os.path.exists(os.path.join(box, i + ".json")) for i in ids), "the acks")
        self.relay.wait_err("tovu-contact: relay: mailbox handed over for carol")
        c.close()

    def test_a_replayed_registration_gets_nothing_and_displaces_no_one(self):
        hal = rp.Identity(b"\x09" * 32)
        self.assertEqual(self.relay.ask(14, rp.binding(hal, "hal", 1000))[0], 15)
        kind, a = self.relay.ask(9, rp.deposit("x", "hal", b"\x05" * 50))
        self.assertEqual(kind, 10)
        held = json.loads(a)["id"]
        first = self.relay.ws()
        recorded = rp.registration(hal, "hal")
        proof = rp.register(first, hal, "hal")
        kind, d = first.recv_json()
        self.assertEqual((kind, d["id"]), (11, held))
        # Everything first sent, sent again on another connection, with an
        # acknowledgement of the envelope: kind 2 and a new challenge, then
        # the old proof ends the connection. Nothing is deleted.
        for _ in range(2):
            with self.relay.ws() as replay:
                replay.send(1, recorded)
                self.assertEqual(replay.recv(), (2, b""))
                kind, challenge = replay.recv()
                self.assertEqual((kind, len(challenge)), (29, 32))
                replay.send(12, rp.compact({"id": held}))
                replay.send(30, proof)
                replay.expect_closed()
            self.relay.wait_err("tovu-contact: relay: the registration proof does not verify")
            self.assertTrue(os.path.exists(os.path.join(self.relay.box, held + ".json")))
        # The live holder still gets the offers.
        caller = self.relay.ws()
        caller.send(4, rp.bridge("x", "hal"))
        kind, sid = caller.recv()
        self.assertEqual(kind, 5)
        self.assertEqual(first.recv(), (3, bytes([1]) + b"x" + sid))
        caller.close()
        # The owner, proving its key again, takes over (a restart whose old
        # connection the relay has not seen end), and stays when the old
        # one closes; the envelope comes again.
        second = self.relay.ws()
        rp.register(second, hal, "hal")
        kind, d = second.recv_json()
        self.assertEqual((kind, d["id"]), (11, held))
        first_port = first.sock.getsockname()[1]
        first.close()
        caller = self.relay.ws()
        caller.send(4, rp.bridge("x", "hal"))
        kind, sid = caller.recv()
        self.assertEqual(kind, 5)
        self.assertEqual(second.recv(), (3, bytes([1]) + b"x" + sid))
        self.relay.wait_closed(first_port)
        self.assertEqual(self.relay.ask(19, b'{"handle":"hal"}')[1], b'{"handle":"hal","online":true}')
        second.send(12, rp.compact({"id": held}))
        wait_for(lambda: not os.path.exists(os.path.join(self.relay.box, held + ".json")), "the ack")
        caller.close()
        second.close()

    def test_an_old_form_registration_is_answered_but_holds_nothing(self):
        ida = rp.Identity(b"\x0b" * 32)
        kind, a = self.relay.ask(9, rp.deposit("x", "ida", b"\x06" * 20))
        self.assertEqual(kind, 10)
        with self.relay.ws() as old:
            old.send(1, rp.registration(ida, "ida"))
            self.assertEqual(old.recv(), (2, b""))
            self.assertEqual(old.recv()[0], 29)
            self.assertEqual(self.relay.ask(19, b'{"handle":"ida"}'), (20, b'{"handle":"ida","online":false}'))
            with self.relay.ws() as caller:
                caller.send(4, rp.bridge("x", "ida"))
                self.assertEqual(caller.recv(), (8, b'{"mail":true}'))
            old.send(30, bytes(64))
            old.expect_closed()
        self.assertTrue(os.path.exists(os.path.join(self.relay.box, json.loads(a)["id"] + ".json")))


class RelayRestart(unittest.TestCase):
    def test_bindings_survive_a_restart_in_byte_exact_files(self):
        tmp = tempfile.mkdtemp(prefix="relayprobe-")
        try:
            relay = Relay(tmp)
            # Envelopes already in the folder are read at the start: one
            # whose time is up goes with the next deposit, one still young
            # is handed over.
            os.makedirs(relay.box)
            stale, young = "0000000000000001-000001-00000001", "0000000000000002-000001-00000001"
            now = int(time.time())
            with open(os.path.join(relay.box, stale + ".json"), "w") as f:
                f.write('{"from":"x","to":"kim","ts":1,"expires_at":2,"env":"AA=="}')
            with open(os.path.join(relay.box, young + ".json"), "w") as f:
                f.write('{"from":"y","to":"kim","ts":%d,"expires_at":%d,"env":"AQ=="}' % (now, now + 3600))
            relay.start()
            self.assertEqual(relay.ask(9, rp.deposit("a", "zed", b"\x03"))[0], 10)
            self.assertFalse(os.path.exists(os.path.join(relay.box, stale + ".json")))
            with relay.ws() as kim:
                rp.register(kim, rp.Identity(b"\x0c" * 32), "kim")
                kind, d = kim.recv_json()
                self.assertEqual((kind, d["id"], d["from"], d["env"]), (11, young, "y", "AQ=="))
            ann = rp.Identity(b"\x0a" * 32)
            payload = rp.binding(ann, "ann", 77, "home:80/relay")
            self.assertEqual(relay.ask(14, payload)[0], 15)
            relay.stop()
            with open(os.path.join(relay.box, "rendezvous.json"), "rb") as f:
                text = f.read().decode()
            sig = json.loads(payload)["sig"]
            expect = json.dumps([{"handle": "ann", "pubkey": ann.pub_hex, "ts": 77, "sig": sig,
                                  "reach": "home:80/relay"}], indent=2)
            self.assertEqual(text, expect)
            self.assertFalse(text.endswith("\n"))
            relay.start()
            relay.wait_err("tovu-contact: relay: 1 handle binding(s) loaded")
            kind, a = relay.ask(16, b'{"handle":"ann"}')
            self.assertEqual(json.loads(a)["reach"], "home:80/relay")
            # A damaged bindings file is never replaced: the relay does not start.
            relay.stop()
            with open(os.path.join(relay.box, "rendezvous.json"), "w") as f:
                f.write("[{")
            relay.err_file = open(relay.err_path, "ab")
            relay.mark = relay.err_file.tell()
            relay.proc = subprocess.Popen(
                [PROGRAM, "--store", os.path.join(tmp, "data"), "--port", "0", "--relay",
                 f"127.0.0.1:{relay.port}", "--relay-store", relay.box],
                stdout=subprocess.DEVNULL, stderr=relay.err_file, stdin=subprocess.DEVNULL)
            # The program stops (it does not run on without its relay),
            # naming the file and the fault, and leaves the file as it was.
            self.assertEqual(relay.proc.wait(20), 1)
            path = os.path.join(relay.box, "rendezvous.json")
            self.assertIn("tovu-contact: relay: the bindings file " + path + " is damaged (", relay.err())
            self.assertNotIn("relay listening on", relay.err())
            with open(path) as f:
                self.assertEqual(f.read(), "[{")
            relay.stop()
            # A missing file is an empty directory.
            os.remove(path)
            relay.start()
            self.assertEqual(relay.ask(16, b'{"handle":"ann"}')[0], 18)
            relay.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class RelayFlood(unittest.TestCase):
    def test_a_deposit_flood_from_32_addresses_leaves_another_client_answered(self):
        import threading
        tmp = tempfile.mkdtemp(prefix="relayprobe-")
        relay = Relay(tmp).start()
        stop = threading.Event()
        answers = []

        def flood(source: str):
            i = 0
            while not stop.is_set():
                i += 1
                try:
                    with rp.Ws(relay.port, source=source) as c:
                        c.send(9, rp.deposit("flood", f"{source}-{i}", b"\x07" * 40000))
                        kind = c.recv()[0]
                    answers.append(kind)
                    if kind == 25:
                        time.sleep(0.01)
                except (rp.Closed, OSError):
                    answers.append(None)

        flooders = [threading.Thread(target=flood, args=(f"127.0.0.{10 + s}",)) for s in range(32)]
        try:
            for t in flooders:
                t.start()
            wait_for(lambda: answers.count(10) >= 64, "the flood to be stored")
            me = "127.0.0.200"
            nia = rp.Identity(b"\x0d" * 32)
            for i in range(3):
                with rp.Ws(relay.port, source=me) as c:
                    c.send(9, rp.deposit("amy", f"nia{i}", b"\x08" * 40000))
                    self.assertEqual(c.recv_json()[0], 10)
                with rp.Ws(relay.port, source=me) as c:
                    c.send(16, b'{"handle":"nobody"}')
                    self.assertEqual(c.recv()[0], 18)
                with rp.Ws(relay.port, source=me) as c:
                    rp.register(c, nia, f"nia{i}")
                    self.assertEqual(c.recv_json()[0], 11)
            self.assertGreater(answers.count(10), 64)
        finally:
            stop.set()
            for t in flooders:
                t.join()
            relay.stop()
            shutil.rmtree(tmp, ignore_errors=True)


class RelayRateLimit(unittest.TestCase):
    def test_after_120_rapid_connections_the_next_is_limited_then_served_again(self):
        tmp = tempfile.mkdtemp(prefix="relayprobe-")
        relay = Relay(tmp, store=False).start()
        try:
            began = time.monotonic()
            for i in range(120):
                self.assertEqual(relay.ask(19, b'{"handle":"x"}')[0], 20, f"question {i + 1}")
            # The bucket refills at two a second while the questions go, so a
            # slow machine gets that many more answers before the limit.
            kind, a = relay.ask(19, b'{"handle":"x"}')
            extra = 0
            while kind == 20 and extra < 1000:
                extra += 1
                kind, a = relay.ask(19, b'{"handle":"x"}')
            self.assertEqual(kind, 25)
            self.assertLessEqual(extra, 2 * (time.monotonic() - began) + 1, "answers past what the refill allows")
            self.assertEqual(json.loads(a), {"error": "too many requests from this address — wait a moment and try again"})
            relay.wait_err("tovu-contact: relay: rate limited (127.0.0.1)")
            limited_at = time.monotonic()
            kind = 25
            while kind == 25 and time.monotonic() - limited_at < 3:
                time.sleep(0.1)
                kind = relay.ask(19, b'{"handle":"x"}')[0]
            self.assertEqual(kind, 20)
            self.assertLess(time.monotonic() - limited_at, 1.5)
            self.assertIn("it pairs circuits, it cannot read them)", relay.err())
        finally:
            relay.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
