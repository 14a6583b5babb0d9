#!/usr/bin/env python3
"""Mail sync in the desktop program, timed against a real Dovecot on loopback.

1. First sync of N messages (default 10000): the engine program
   (`sorvaline --limit N`) into a fresh store, then the desktop program
   (retention N, POST /mail/sync, GET /mail/sync/state polled every 50 ms
   until "running" is false) into a fresh data directory, same server
   user. Prints both times and the ratio (target: at most 1.2x).
2. IDLE latency: the desktop program with --poll 10 watching the account;
   a message APPENDed to INBOX over IMAP, then GET /mail/counts polled
   every 10 ms until the INBOX count rises. Median and worst of R rounds
   (target: under 1 s).

usage: mailsync_bench.py TOVU_ZEDAZUR SORVALINE [N] [R]
"""
import http.client
import imaplib
import json
import os
import select
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sync"))
import sync_bench  # noqa: E402  (message corpus, Maildir fill, engine run)


class Program:
    def __init__(self, binary, data, ca, extra=()):
        env = dict(os.environ, SSL_CERT_FILE=ca)
        self.p = subprocess.Popen([binary, "--headless", "--store", data, "--port", "0", *extra], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        head = "TOVU Zedazur gateway (headless): "
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.p.stdout.readline()
            if line.startswith(head):
                url = line[len(head):].strip()
                self.port = int(url.split(":")[2].split("/")[0])
                self.token = url.split("?t=")[1]
                return
        raise SystemExit("the program did not start")

    def request(self, method, path, form=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        body = None
        headers = {"Cookie": "tovu_token=" + self.token}
        if form is not None:
            from urllib.parse import urlencode
            body = urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read().decode()
        c.close()
        return r.status, r.getheader("Location"), data

    def inbox(self):
        _, _, body = self.request("GET", "/mail/counts")
        for f in json.loads(body)["folders"]:
            if f["name"] == "INBOX":
                return f["count"]
        return 0

    def stop(self):
        self.p.terminate()
        self.p.wait(timeout=20)


def add_account(prog, env, user, keep):
    prog.request("POST", "/mail/settings", {"action": "retention", "keep_max": str(keep)})
    prog.request("POST", "/mail/settings", {"id": "b1", "name": "bench", "host": "127.0.0.1",
                                            "port": env["DOVECOT_IMAPS_PORT"], "user": user,
                                            "pass": env["DOVECOT_ANY_PASS"], "tls": "on"})


def first_sync(binary, env, user, work, n):
    data = os.path.join(work, "desk-data")
    prog = Program(binary, data, env["DOVECOT_CA"])
    try:
        add_account(prog, env, user, n)
        t0 = time.monotonic()
        status, loc, _ = prog.request("POST", "/mail/sync", {"account": "b1"})
        assert status == 303 and loc == "/mail/sync/status", (status, loc)
        while True:
            state = json.loads(prog.request("GET", "/mail/sync/state")[2])
            if not state["running"] and state["done"]:
                break
            time.sleep(0.05)
        took = time.monotonic() - t0
        return took, state["done"], prog.inbox()
    finally:
        prog.stop()


def idle_latency(binary, env, user, work, rounds):
    data = os.path.join(work, "idle-data")
    setup = Program(binary, data, env["DOVECOT_CA"])
    add_account(setup, env, user, 50)
    setup.stop()
    prog = Program(binary, data, env["DOVECOT_CA"], ("--poll", "10"))
    ctx = ssl.create_default_context(cafile=env["DOVECOT_CA"])
    try:
        imap = imaplib.IMAP4_SSL("127.0.0.1", int(env["DOVECOT_IMAPS_PORT"]), ssl_context=ctx)
        imap.login(user, env["DOVECOT_ANY_PASS"])
        time.sleep(2)  # the watcher's login and IDLE
        out = []
        for i in range(rounds):
            before = prog.inbox()
            msg = f"From: a@x.org\r\nSubject: idle {i}\r\nMessage-ID: <idle{i}.{os.getpid()}@b>\r\n\r\nhello\r\n"
            t0 = time.monotonic()
            imap.append("INBOX", "", imaplib.Time2Internaldate(time.time()), msg.encode())
            while prog.inbox() <= before:
                if time.monotonic() - t0 > 30:
                    raise SystemExit("no live sync within 30 s")
                time.sleep(0.01)
            out.append(time.monotonic() - t0)
            time.sleep(0.5)  # the watcher is back in IDLE
        imap.logout()
        return out
    finally:
        prog.stop()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    desk, engine = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    work = tempfile.mkdtemp(prefix="mailsync-bench-")
    envfile = os.path.join(work, "dovecot.env")
    subprocess.run([sync_bench.SERVICE, "start", envfile], check=True)
    try:
        env = sync_bench.env_of(envfile)
        user = f"msbench{n}-{os.getpid()}"
        sync_bench.fill(env, user, n)
        ref, line = sync_bench.run_sync(engine, env, user, os.path.join(work, "engine.img"), n)
        ours, done, inbox = first_sync(desk, env, user, work, n)
        print(f"first sync of {n} messages: sorvaline {ref:.2f}s ({line}); "
              f"POST /mail/sync {ours:.2f}s ({done}; INBOX {inbox}); ratio {ours / ref:.2f}x (target <= 1.2x)")
        idle_user = f"msidle-{os.getpid()}"
        lat = idle_latency(desk, env, idle_user, work, rounds)
        print(f"IDLE delivery -> GET /mail/counts over {rounds} rounds: median {statistics.median(lat) * 1000:.0f} ms, "
              f"worst {max(lat) * 1000:.0f} ms (target < 1000 ms)")
    finally:
        subprocess.run([sync_bench.SERVICE, "stop", envfile])
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
