#!/usr/bin/env python3
"""Per-item costs of the desktop program as the data grows, measured through
its own gateway over loopback (a fresh connection per request).

Mail, one folder growing to 1,000, 10,000 and 64,000 messages:
  - import: POST /mail/import of an mbox, in uploads of 5,000 (the first
    of 1,000, and one of 4,000 to land on each size);
    the per-message time of the upload that reaches each size;
  - GET /mail/counts right after the upload (it catches up on the writes),
    GET /mail of the folder: the first load after the upload and a reload
    (median of 5), GET /search (median of 3);
  - the first GET /mail after a clean restart (SIGTERM) and after kill -9.
  Each is divided by the folder's size, and the table gives the ratio of
  that per-message cost to the one at 1,000 (target: at most 1.5x), and
  the first load beside a reload at the largest size (target 1.5x).
  Answers are read into memory this client keeps, so that its own fresh
  memory is not counted as the program's time.

Chat, two programs with --ttp on loopback: POST /compose from one to the
other (median of 15), beside the median of 50 fdatasync calls on the data
folders' file system measured in the same run (target: at most 6x); five
untimed sends in a row under strace count the sync calls of each side,
those of side files rewritten after the answers included.

usage: costs_bench.py TOVU_ZEDAZUR [--sizes 1000,10000,64000] [--no-compose]
"""
import argparse
import http.client
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

WORDS = ("invoice meeting report garden holiday budget python release coffee "
         "train ticket photo family weekend update server backup concert").split()


def message(i, rng):
    """One message of about 1-3 KB (an upload of 5,000 stays under the
    gateway's 20 MiB body cap): plain, HTML or multipart/alternative."""
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 7))) + f" #{i}"
    body = "\n".join(" ".join(rng.choice(WORDS) for _ in range(10)) for _ in range(rng.randint(3, 25)))
    head = (f"From: Sender {i % 37} <sender{i % 37}@example{i % 5}.org>\nTo: me@example.org\n"
            f"Subject: {subject}\nDate: Tue, 15 Dec 2026 10:{i % 60:02d}:00 +0000\n"
            f"Message-ID: <{i}.costs@example.org>\nMIME-Version: 1.0\n")
    kind = i % 3
    if kind == 0:
        return head + "Content-Type: text/plain; charset=utf-8\n\n" + body + "\n"
    if kind == 1:
        return head + "Content-Type: text/html; charset=utf-8\n\n<p>" + body.replace("\n", "</p><p>") + "</p>\n"
    return (head + "Content-Type: multipart/alternative; boundary=AA\n\n--AA\nContent-Type: text/plain\n\n" +
            body + "\n--AA\nContent-Type: text/html\n\n<p>" + body + "</p>\n--AA--\n")


def mbox(first, count, rng):
    return "".join("From bench@example.org Tue Dec 15 10:00:00 2026\n" + message(i, rng)
                   for i in range(first, first + count)).encode()


def touched(size):
    """Memory written through once by this client and once by the system
    (read from /dev/zero), as a socket read writes it: on a virtual machine
    the system's first write into memory costs a fault per page, some 30 ms
    for a 16 MB page, which would count as the program's first load."""
    room = bytearray(size)
    for i in range(0, size, 4096):
        room[i] = 1
    with open("/dev/zero", "rb", buffering=0) as zero:
        view, done = memoryview(room), 0
        while done < size:
            done += zero.readinto(view[done:done + (1 << 20)])
    return room


class Program:
    def __init__(self, binary, data, extra=()):
        self.binary, self.data, self.extra = binary, data, list(extra)
        self.room = touched(32 << 20)  # more than a 64,000-message page
        self.start()

    def start(self):
        self.p = subprocess.Popen([self.binary, "--headless", "--store", self.data, "--port", "0", *self.extra],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        head = "TOVU Zedazur gateway (headless): "
        lines = [self.p.stdout.readline() for _ in range(3)]  # address, store, public key
        if not lines[0].startswith(head):
            raise SystemExit("the program did not start: " + " | ".join(lines))
        url = lines[0][len(head):].strip()
        self.port = int(url.split(":")[2].split("/")[0])
        self.token = url.split("?t=")[1]
        keys = re.findall(r"[0-9a-f]{64}", lines[2])
        self.pubkey = keys[-1] if keys else ""

    def request(self, method, path, body=None, ctype=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Cookie": "tovu_token=" + self.token}
        if ctype:
            headers["Content-Type"] = ctype
        t0 = time.perf_counter()
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data, grown = self.read_body(r)
        took = time.perf_counter() - t0 - grown
        c.close()
        return r.status, r.getheader("Location") or "", data, took

    def read_body(self, r):
        """The body, read into memory this client keeps between requests
        (valid until the next one), and the time spent growing that memory.
        Read into fresh memory, a 16 MB page costs this client some 3,900
        page faults and 0.15-0.23 s of its own CPU, twice (a fresh
        allocation, then a fresh stretch of heap), so a first load of each
        new size would measure the client rather than the program."""
        n = int(r.getheader("Content-Length") or 0)
        grown = 0.0
        if n > len(self.room):
            t0 = time.perf_counter()
            self.room = touched(n + n // 2)
            grown = time.perf_counter() - t0
        view = memoryview(self.room)
        got = 0
        while got < n:
            k = r.readinto(view[got:n])
            if not k:
                break
            got += k
        return view[:got], grown

    def get(self, path):
        status, _, data, took = self.request("GET", path)
        if status != 200:
            raise SystemExit(f"GET {path}: {status}")
        return took, data

    def stop(self, kill=False):
        if kill:
            self.p.kill()
        else:
            self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=120)
        self.p.stdout.close()


def upload(prog, data, folder):
    b = "costsbenchboundary"
    parts = []
    if folder is not None:
        parts.append(f"--{b}\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\n{folder}\r\n".encode())
    parts.append(f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.mbox\"\r\n"
                 "Content-Type: application/mbox\r\n\r\n".encode() + data + b"\r\n")
    parts.append(f"--{b}--\r\n".encode())
    status, location, _, took = prog.request("POST", "/mail/import", b"".join(parts),
                                             "multipart/form-data; boundary=" + b)
    m = re.search(r"folder=(\d+)", location)
    if status != 303 or not m or "err=1" in location:
        raise SystemExit(f"import failed: {status} {location}")
    return int(m.group(1)), took


def median_of(n, fn):
    return statistics.median(fn() for _ in range(n))


def mail_costs(binary, work, sizes):
    data = os.path.join(work, "mail")
    prog = Program(binary, data)
    rng = random.Random(7)
    plan, have = [], 0  # the first upload makes the first size, then 5,000s
    for target in sizes:
        while have < target:
            step = target - have if have == 0 else min(5000, target - have)
            plan.append(step)
            have += step
    rows = {}
    have, folder = 0, None
    for step in plan:
        folder, took = upload(prog, mbox(have, step, rng), folder)
        have += step
        if have not in sizes:
            continue
        r = {"import": (took, step)}
        r["counts (after the upload)"] = (prog.get("/mail/counts")[0], have)
        r["GET /mail first load"] = (prog.get(f"/mail?folder={folder}")[0], have)
        r["GET /mail reload"] = (median_of(5, lambda: prog.get(f"/mail?folder={folder}")[0]), have)
        r["GET /mail/counts"] = (median_of(5, lambda: prog.get("/mail/counts")[0]), have)
        r["GET /search"] = (median_of(3, lambda: prog.get("/search?q=" + quote("garden"))[0]), have)
        prog.stop()
        prog.start()
        r["first GET /mail after a clean restart"] = (prog.get(f"/mail?folder={folder}")[0], have)
        prog.stop(kill=True)
        prog.start()
        r["first GET /mail after kill -9"] = (prog.get(f"/mail?folder={folder}")[0], have)
        rows[have] = r
        print(f"{have} messages: " + ", ".join(f"{k} {v[0]:.3f}s" for k, v in r.items()), flush=True)
    prog.stop()
    small, large = sizes[0], sizes[-1]
    print(f"\n| workload | {' | '.join(f'{n} messages' for n in sizes)} | per message, {large} / {small} |")
    print("|---|" + "---|" * len(sizes) + "---|")
    for what in rows[small]:
        per = {n: rows[n][what][0] / rows[n][what][1] for n in sizes}
        cells = " | ".join(f"{rows[n][what][0] * 1000:.1f} ms ({per[n] * 1e6:.1f} us/msg)" for n in sizes)
        print(f"| {what} | {cells} | {per[large] / per[small]:.2f}x |")
    first, reload = rows[large]["GET /mail first load"][0], rows[large]["GET /mail reload"][0]
    print(f"\nGET /mail at {large}: first load {first:.3f} s, reload {reload:.3f} s: {first / reload:.2f}x (target 1.5x)")


def fdatasync_median(folder, n=50):
    path = os.path.join(folder, "fdatasync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    times = []
    for _ in range(n):
        os.write(fd, b"x" * 200)
        t0 = time.perf_counter()
        os.fdatasync(fd)
        times.append(time.perf_counter() - t0)
    os.close(fd)
    os.unlink(path)
    return statistics.median(times)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Sends traced for their sync calls.
TRACED_SENDS = 5


def compose_costs(binary, work):
    def wait_listening(port):
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.025)
        raise SystemExit("the listener did not start")

    progs = {}
    for name in ("alice", "bob"):
        port = free_port()
        progs[name] = Program(binary, os.path.join(work, name), ["--handle", name, "--ttp", f"127.0.0.1:{port}"])
        progs[name].ttp = f"127.0.0.1:{port}"
        wait_listening(port)
    alice, bob = progs["alice"], progs["bob"]
    form = lambda i: (f"to=bob&peer={quote(bob.ttp)}&pin={bob.pubkey}&text=" + quote(f"hello {i}")).encode()

    def send(i):
        status, _, _, took = alice.request("POST", "/compose", form(i), "application/x-www-form-urlencoded")
        if status != 200:
            raise SystemExit(f"POST /compose: {status}")
        return took

    send(0)  # the first send pins bob's key (peers.json written once)
    time.sleep(4.0)  # and its inbox.json rewrite, which waits for a pause, is done before tracing
    syncs = {}
    if shutil.which("strace"):
        logs = {}
        tracers = []
        for name, p in progs.items():
            logs[name] = os.path.join(work, f"strace-{name}")
            tracers.append(subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,sync_file_range",
                                             "-o", logs[name], "-p", str(p.p.pid)], stderr=subprocess.DEVNULL))
        time.sleep(1.0)  # strace attaches to every thread
        # A burst, then long enough for side files written after the
        # answers (inbox.json waits for a pause in the lines) to be counted.
        for i in range(TRACED_SENDS):
            send(1 + i)
        time.sleep(4.0)
        for t in tracers:
            t.send_signal(signal.SIGINT)
            t.wait()
        for name, path in logs.items():
            with open(path) as f:
                syncs[name] = sum(1 for line in f if re.search(r"\b(fsync|fdatasync)\(", line))
    times, probes = [], []
    for i in range(15):
        times.append(send(i + 1 + TRACED_SENDS))
        probes.append(fdatasync_median(work, 10))
    for p in progs.values():
        p.stop()
    took, sync = statistics.median(times), statistics.median(probes)
    print(f"\nPOST /compose: median {took * 1000:.1f} ms of 15; fdatasync median {sync * 1000:.2f} ms "
          f"(interleaved, same file system): {took / sync:.1f}x (target 6x)")
    if syncs:
        print(f"sync calls of {TRACED_SENDS} sends in a row, side files written after the answers included: " +
              ", ".join(f"{k} {v} ({v / TRACED_SENDS:.1f} per send)" for k, v in syncs.items()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sizes", default="1000,10000,64000")
    ap.add_argument("--no-compose", action="store_true")
    ap.add_argument("--no-mail", action="store_true")
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="costs-bench-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    try:
        print(f"load average {os.getloadavg()[0]:.1f} at the start")
        if not a.no_mail:
            mail_costs(a.binary, work, sizes)
        if not a.no_compose:
            compose_costs(a.binary, work)
        print(f"load average {os.getloadavg()[0]:.1f} at the end")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
