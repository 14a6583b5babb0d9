#!/usr/bin/env python3
"""A misbehaving IMAP server for the engine's tests (standard library only).

usage: hostile_imap.py MODE CERT KEY

Listens on a free loopback port with implicit TLS (CERT/KEY, signed by the
test CA), prints the port on the first line of standard output, then serves
connections in MODE until 60 seconds have passed. Every command a client
sends is printed as "CMD <line>" (LOGIN arguments left out).

Modes:
  greeting-trickle  the greeting line never ends: one byte every 0.3 s
  list-flood        LIST answers with folders without end
  exists-flood      SELECT answers with "* n EXISTS" lines without end
  fetch-trickle     FETCH answers one untagged line every 0.3 s, never tagged
  fetch-flood       FETCH answers repeated untagged FETCH lines without end
  big               INBOX holds 3 messages of 3 MiB each
  liar              INBOX holds 1 message announced as 1000 bytes, sent as 8 MiB
  many-folders      LIST gives 300 empty folders, INBOX and Junk listed last
  cut-literal       Archive holds 1 message; INBOX holds 2, and the answer to
                    a FETCH of INBOX bodies breaks off inside the first literal
  list-attrs        offers LIST-STATUS; LIST names a parent that does not exist
                    (SELECT of it fails) beside folders with children and
                    special-use attributes, all empty
  skips             INBOX holds 3 small messages; the body FETCH leaves out uid 2
  repeats           INBOX holds 3 small messages; the body FETCH answers each
                    twice and adds uid 9, which was not asked for
  stall             INBOX and ten folders A00..A09 hold 1 small message each;
                    the body FETCH of A05 prints "STALL" and then never
                    answers (the connection stays open and silent)
"""
import socket
import ssl
import sys
import threading
import time

MODE = sys.argv[1]
END = time.monotonic() + 60
BIG = 3 << 20
NO_KIDS = "\\HasNoChildren"
CAPS = {"list-attrs": "IMAP4rev1 CONDSTORE LIST-EXTENDED LIST-STATUS SPECIAL-USE"}
ATTR_FOLDERS = [("\\HasNoChildren", "INBOX"), ("\\NonExistent \\HasChildren", "Parent"),
                ("\\HasNoChildren \\UnMarked \\Archive", "Parent/Child"), ("\\HasNoChildren \\Junk", "Junk"),
                ("\\HasNoChildren \\Sent", "Sent")]
# Messages per folder, by mode.
SIZES = {"big": {"INBOX": [BIG] * 3}, "liar": {"INBOX": [1000]},
         "cut-literal": {"Archive": [600], "INBOX": [700, 800]}, "skips": {"INBOX": [1000] * 3},
         "repeats": {"INBOX": [1000] * 3},
         "stall": {n: [600] for n in ["INBOX"] + [f"A{i:02d}" for i in range(10)]}}


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def message(uid, size):
    head = (f"From: a@example.org\r\nTo: b@example.org\r\nSubject: m{uid}\r\n"
            "Content-Type: text/plain\r\n\r\n").encode()
    return head + b"x" * max(0, size - len(head) - 2) + b"\r\n"


def alive():
    return time.monotonic() < END


class Conn:
    def __init__(self, s):
        self.s = s
        self.buf = b""

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line.decode(errors="replace")


def flood(c, make):
    n = 0
    while alive():
        c.send("".join(make(n + i) for i in range(200)))
        n += 200


def serve(raw, ctx):
    try:
        s = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        return
    c = Conn(s)
    box = None
    try:
        if MODE == "greeting-trickle":
            c.send("* OK")
            while alive():
                c.send(" ")
                time.sleep(0.3)
            return
        c.send(f"* OK [CAPABILITY {CAPS.get(MODE, 'IMAP4rev1')}] hostile ready\r\n")
        while alive():
            line = c.line()
            if line is None:
                return
            tag, _, rest = line.partition(" ")
            verb = rest.split(" ")[0].upper()
            out("CMD " + (tag + " LOGIN" if verb == "LOGIN" else line))
            if verb == "LOGIN":
                c.send(f"{tag} OK logged in\r\n")
            elif verb == "CAPABILITY":
                c.send(f"* CAPABILITY {CAPS.get(MODE, 'IMAP4rev1')}\r\n{tag} OK done\r\n")
            elif verb == "LOGOUT":
                c.send(f"* BYE bye\r\n{tag} OK bye\r\n")
                return
            elif verb == "LIST":
                if MODE == "list-flood":
                    pad = "x" * 200
                    flood(c, lambda i: f'* LIST ({NO_KIDS}) "/" "folder-{i:09d}-{pad}"\r\n')
                    return
                names = ["INBOX"]
                if MODE == "many-folders":
                    names = [f"f{i:03d}" for i in range(300)] + ["Junk", "INBOX"]
                if MODE == "cut-literal":
                    names = ["Archive", "INBOX"]
                if MODE == "stall":
                    names = list(SIZES["stall"])
                attrs = {"Junk": "\\HasNoChildren \\Junk"}
                if MODE == "list-attrs":
                    attrs = {n: a for a, n in ATTR_FOLDERS}
                    names = [n for _, n in ATTR_FOLDERS]
                c.send("".join(f'* LIST ({attrs.get(n, NO_KIDS)}) "/" "{n}"\r\n' for n in names))
                if "STATUS" in rest:
                    for i, n in enumerate(names):
                        if "NonExistent" not in attrs.get(n, ""):
                            c.send(f'* STATUS "{n}" (MESSAGES 0 UIDNEXT 1 UIDVALIDITY {70 + i} HIGHESTMODSEQ 1)\r\n')
                c.send(f"{tag} OK listed\r\n")
            elif verb == "SELECT":
                if MODE == "exists-flood":
                    flood(c, lambda i: f"* {i} EXISTS\r\n")
                    return
                box = rest.split(" ", 1)[1].strip('"') if " " in rest else ""
                if MODE == "list-attrs" and box == "Parent":
                    c.send(f"{tag} NO Mailbox doesn't exist: Parent\r\n")
                    continue
                count = {"fetch-trickle": 1, "fetch-flood": 1}.get(MODE, len(SIZES.get(MODE, {}).get(box, [])))
                c.send(f"* {count} EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] selected\r\n")
            elif verb in ("FETCH", "UID"):
                if not fetch(c, tag, rest, box):
                    return
            else:
                c.send(f"{tag} BAD unknown\r\n")
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            raw.close()
        except OSError:
            pass


def fetch(c, tag, rest, box):
    """Answers one FETCH; False when the connection is to be dropped."""
    if MODE == "fetch-trickle":
        while alive():
            c.send("* 1 FETCH (FLAGS ())\r\n")
            time.sleep(0.3)
        return True
    if MODE == "fetch-flood":
        flood(c, lambda i: "* 1 FETCH (UID 1 FLAGS ())\r\n")
        return True
    sizes = SIZES.get(MODE, {}).get(box, [])
    if rest.upper().startswith("UID SEARCH"):
        # "UID SEARCH UID <n>": the folder holds uids 1 to its count.
        words = rest.split(" ")
        n = int(words[3]) if len(words) > 3 and words[3].isdigit() else 0
        c.send("* SEARCH" + (f" {n}" if 1 <= n <= len(sizes) else "") + "\r\n")
        c.send(f"{tag} OK searched\r\n")
        return True
    if "RFC822.SIZE" in rest:
        for i, size in enumerate(sizes):
            c.send(f"* {i + 1} FETCH (UID {i + 1} RFC822.SIZE {size})\r\n")
        c.send(f"{tag} OK fetched\r\n")
        return True
    if "BODY.PEEK[]" not in rest:
        for i, size in enumerate(sizes):
            c.send(f"* {i + 1} FETCH (UID {i + 1} FLAGS ())\r\n")
        c.send(f"{tag} OK fetched\r\n")
        return True
    if MODE == "stall" and box == "A05":
        out("STALL")
        c.s.settimeout(0.2)
        while alive():
            try:
                if not c.s.recv(4096):
                    return False
            except socket.timeout:
                continue
            except OSError:
                return False
        return False
    # "UID FETCH <set> (...)": the set is a list of numbers and ranges.
    words = rest.split(" ")
    wanted = set()
    for part in words[2].split(","):
        a, _, b = part.partition(":")
        wanted.update(range(int(a), int(b or a) + 1))
    for uid in sorted(wanted):
        if uid > len(sizes) or (MODE == "skips" and uid == 2):
            continue
        body = message(uid, 8 << 20 if MODE == "liar" else sizes[uid - 1])
        env = f'("Tue, 15 Dec 2026 10:00:00 +0000" "m{uid}" ((NIL NIL "a" "example.org")) NIL NIL NIL NIL NIL NIL NIL)'
        head = f"* {uid} FETCH (UID {uid} FLAGS () ENVELOPE {env} BODY[] {{{len(body)}}}\r\n".encode()
        if MODE == "cut-literal" and box == "INBOX":
            c.send(head + body[:len(body) // 2])
            return False
        c.send(head + body + b")\r\n")
        if MODE == "repeats":
            c.send(head + body + b")\r\n")
    if MODE == "repeats":
        body = message(9, 600)
        c.send(f"* 9 FETCH (UID 9 FLAGS () BODY[] {{{len(body)}}}\r\n".encode() + body + b")\r\n")
    c.send(f"{tag} OK fetched\r\n")
    return True


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(0.5)
    out(str(srv.getsockname()[1]))
    while alive():
        try:
            raw, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(raw, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
