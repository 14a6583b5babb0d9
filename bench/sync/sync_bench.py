#!/usr/bin/env python3
"""Times the engine program's account sync against a real Dovecot on loopback.

For each N (default 1000 and 10000) a fresh server user gets N varied
messages (plain, HTML, multipart with attachments, encoded subjects, sizes
from under 1 KiB to about 60 KiB), written straight into its Maildir and
indexed by Dovecot before timing. Then `sorvaline` syncs the account into a
fresh store with --limit N, fetching everything (five times, each into a
fresh store, in turns with mbsync, and the median is reported), and syncs
again finding nothing changed (five times, in turns with mbsync, median).
An untimed sync into a store of its own comes first, so that no side is
timed against a server that has not served those messages yet (Dovecot
caches what it parsed for the first FETCH of a message). Prints seconds and messages per second,
and beside each wall time the CPU seconds (user + system) the program used, with the load average at
the start and end of each set-up: on a shared machine the wall time of a program that works on
several threads and of one that works on one move differently with the load, the CPU time less.
When isync's mbsync is installed (scripts/setup), it pulls the same folder
in the same run as the reference, once with "FSync no" and once with its
defaults (an fsync per message), and the table gives the ratios. The
output says which durability each side had: sorvaline syncs its store log
once at the end of a run; it checkpoints (writes and syncs a new store
image) only when the log has passed 8 MiB and a third of it is records
written over since, which neither a first sync nor a no-change resync is.

Each resync starts a little over a second after the sync before it, as a
user's next sync would: mbsync deliberately sleeps one second when the
Maildir folder it reads changed within the current second (its guard
against changes that a time stamp of one-second grain cannot show), so a
resync started right after the first sync would time that pause instead.

Every set-up runs, one after the other, each against a server of its own
(see SETUPS): the lab's; one set up as a provider's account is; and the
same with mbsync syncing the whole account (`Patterns *`), as sorvaline does.

usage: sync_bench.py SORVALINE_BINARY [--setup=lab,provider,account] [N ...]
"""
import base64
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVICE = os.path.join(ROOT, "scripts", "services", "dovecot")
WORDS = ("invoice meeting report garden holiday budget python release coffee "
         "train ticket photo family weekend update server backup concert").split()


def message(i, rng):
    kind = i % 4
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 7))) + f" #{i}"
    if i % 9 == 0:
        subject = "=?utf-8?b?" + base64.b64encode(("Grüße " + subject).encode()).decode() + "?="
    body = "\r\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(rng.randint(3, 400)))
    head = (f"From: Sender {i % 37} <sender{i % 37}@example{i % 5}.org>\r\n"
            f"To: me@example.org\r\nSubject: {subject}\r\n"
            f"Date: Tue, 15 Dec 2026 10:{i % 60:02d}:00 +0000\r\nMessage-ID: <{i}.bench@example.org>\r\n"
            "MIME-Version: 1.0\r\n")
    if kind == 0:
        return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n"
    if kind == 1:
        html = "<html><body><p>" + body.replace("\r\n", "</p><p>") + "</p><a href='https://example.org/x'>link</a></body></html>"
        return head + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n"
    if kind == 2:
        att = base64.encodebytes(os.urandom(rng.randint(500, 40000))).decode().replace("\n", "\r\n")
        return (head + "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body[:2000] + "\r\n--BB\r\n"
                f"Content-Type: application/pdf; name=\"r{i}.pdf\"\r\nContent-Disposition: attachment; filename=\"r{i}.pdf\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n" + att + "--BB--\r\n")
    return (head + "List-Id: <weekly.lists.example.org>\r\nContent-Type: multipart/alternative; boundary=AA\r\n\r\n"
            "--AA\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body[:3000] +
            "\r\n--AA\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + body[:3000] + "</p>\r\n--AA--\r\n")


def env_of(path):
    out = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            out[k] = v
    return out


def fill(env, user, n):
    maildir = os.path.join(env["DOVECOT_MAIL"], user, "Maildir")
    uid, gid = int(env["DOVECOT_UID"]), int(env["DOVECOT_GID"])
    for sub in ("", "cur", "new", "tmp"):
        d = os.path.join(maildir, sub)
        os.makedirs(d, exist_ok=True)
    rng = random.Random(n)
    now = int(time.time())
    for i in range(n):
        p = os.path.join(maildir, "cur", f"{now}.M{i}P1.bench:2,{'S' if i % 3 else ''}")
        with open(p, "w", newline="") as f:
            f.write(message(i, rng))
    for root, dirs, files in os.walk(os.path.join(env["DOVECOT_MAIL"], user)):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, gid)
        os.chown(root, uid, gid)
    # Let Dovecot index the folder before anything is timed.
    subprocess.run(["doveadm", "-c", env["DOVECOT_CONF"], "mailbox", "status", "-u", user, "messages", "INBOX"],
                   check=True, stdout=subprocess.DEVNULL)


# Long enough that the resync starts in a later second than the last change.
SETTLE_S = 1.1
# No-change resyncs per side; a single one moves too much with the load.
RESYNC_ROUNDS = 5
# First syncs per side; mbsync with its defaults (an fsync per message) once.
# Five, not three: on this shared machine both sides' first syncs move by
# 10-15% from one round to the next, far more than the medians of three
# could tell apart.
FIRST_ROUNDS = 5


# The set-ups: "lab" gives the password as an argument and skips the
# certificate check on a server that has only INBOX and Junk; "provider"
# is set up as a user's account usually is: the server creates the
# special-use folders Junk, Sent and Archive, the certificate is checked
# against the server's CA file, and the password comes on standard input;
# "account" is "provider" with mbsync syncing the whole account as
# sorvaline does (`Patterns *`, the four folders), not INBOX alone.
SETUPS = {"lab": [], "provider": ["--special-use"], "account": ["--special-use"]}
# The set-ups whose mbsync channel takes every folder of the account.
WHOLE_ACCOUNT = {"account"}


def run_sync(binary, env, user, store, n, setup="lab"):
    cmd = [binary, "--host", "127.0.0.1", "--port", env["DOVECOT_IMAPS_PORT"], "--user", user,
           "--store", store, "--limit", str(n)]
    e = dict(os.environ, SORVALINE_KEY_HEX="ab" * 32)
    stdin = None
    if setup == "lab":
        cmd += ["--pass", env["DOVECOT_ANY_PASS"], "--insecure"]
    else:
        e["SSL_CERT_FILE"] = env["DOVECOT_CA"]
        stdin = env["DOVECOT_ANY_PASS"] + "\n"
    c0, t0 = children_cpu(), time.monotonic()
    r = subprocess.run(cmd, env=e, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    took = Took(time.monotonic() - t0, children_cpu() - c0)
    if r.returncode != 0:
        sys.exit(f"sync failed ({r.returncode}): {r.stderr}")
    return took, r.stdout.strip().splitlines()[-1]


def mbsync_run(env, user, work, n, fsync, whole=False):
    """The reference: isync's mbsync pulling the same folder (`whole`: every
    folder of the account) into a Maildir; gives a function that runs it
    once and returns the seconds it took."""
    d = os.path.join(work, f"mbsync{n}-{'fsync' if fsync else 'nofsync'}")
    os.makedirs(os.path.join(d, "local"), exist_ok=True)
    rc = os.path.join(d, "rc")
    with open(rc, "w") as f:
        f.write(("" if fsync else "FSync no\n") + f"""IMAPAccount t
Host localhost
Port {env["DOVECOT_IMAPS_PORT"]}
User {user}
Pass {env["DOVECOT_ANY_PASS"]}
SSLType IMAPS
CertificateFile {env["DOVECOT_CA"]}
PipelineDepth 50

IMAPStore remote
Account t

MaildirStore local
Path {d}/local/
Inbox {d}/local/INBOX

Channel c
""" + ("Far :remote:\nNear :local:\nPatterns *\n" if whole else "Far :remote:INBOX\nNear :local:\n") + """Sync Pull
Create Near
SyncState *
""")
    return lambda: timed(["mbsync", "-q", "-c", rc, "c"])


def children_cpu():
    """User and system seconds of the children waited for so far."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Took(float):
    """Wall seconds of one run, with the CPU seconds (user + system) it used."""

    def __new__(cls, wall, cpu):
        t = super().__new__(cls, wall)
        t.cpu = cpu
        return t


def timed(cmd):
    c0, t0 = children_cpu(), time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return Took(time.monotonic() - t0, children_cpu() - c0)


def cpu_median(runs):
    return statistics.median(r.cpu for r in runs)


def bench_setup(binary, setup, sizes):
    work = tempfile.mkdtemp(prefix="sync-bench-")
    envfile = os.path.join(work, "dovecot.env")
    subprocess.run([SERVICE, "start", envfile, *SETUPS[setup]], check=True)
    print(f"[{setup}] load average {os.getloadavg()[0]:.1f} at the start")
    try:
        env = env_of(envfile)
        for n in sizes:
            user = f"bench{n}-{os.getpid()}"
            t0 = time.monotonic()
            fill(env, user, n)
            print(f"[{setup}] filled {n} messages in {time.monotonic() - t0:.1f}s")
            run_sync(binary, env, user, os.path.join(work, f"warm{n}.img"), n, setup)  # untimed: the server warms up
            store = os.path.join(work, f"store{n}.img")
            ours = lambda: run_sync(binary, env, user, store, n, setup)[0]
            if not shutil.which("mbsync"):
                first, line1 = run_sync(binary, env, user, store, n, setup)
                print(f"[{setup}] N={n}: first sync {first:.2f}s ({n / first:.0f} msg/s) -- {line1}")
                time.sleep(SETTLE_S)
                print(f"[{setup}] N={n}: no-change resync {ours():.2f}s")
                print("mbsync not installed (scripts/setup installs isync): no reference")
                continue
            whole = setup in WHOLE_ACCOUNT
            sides = {"FSync no": mbsync_run(env, user, work, n, False, whole),
                     "defaults": mbsync_run(env, user, work, n, True, whole)}
            # First syncs in turns, each side into a fresh store or Maildir.
            first_runs = {"sorvaline": [], "FSync no": []}
            for r in range(FIRST_ROUNDS):
                fresh = store if r == FIRST_ROUNDS - 1 else os.path.join(work, f"first{n}-{r}.img")
                took, line1 = run_sync(binary, env, user, fresh, n, setup)
                first_runs["sorvaline"].append(took)
                shutil.rmtree(os.path.join(work, f"mbsync{n}-nofsync"), ignore_errors=True)
                sides["FSync no"] = mbsync_run(env, user, work, n, False, whole)
                first_runs["FSync no"].append(sides["FSync no"]())
            first = statistics.median(first_runs["sorvaline"])
            print(f"[{setup}] N={n}: first sync, median of {FIRST_ROUNDS}: " +
                  ", ".join(f"{label} {' '.join(f'{x:.3f}' for x in v)} (CPU {' '.join(f'{x.cpu:.3f}' for x in v)})" for label, v in first_runs.items()) +
                  f" -- {line1}")
            defaults_first = sides["defaults"]()
            firsts = {"FSync no": statistics.median(first_runs["FSync no"]), "defaults": defaults_first}
            cpus = {"first": (cpu_median(first_runs["sorvaline"]), cpu_median(first_runs["FSync no"]), defaults_first.cpu)}
            # Resyncs in turns, so that load changes while they run touch
            # every side alike; the median of each side is reported.
            resyncs = {"sorvaline": [], "FSync no": [], "defaults": []}
            for _ in range(RESYNC_ROUNDS):
                for label, run in (("sorvaline", ours), *sides.items()):
                    time.sleep(SETTLE_S)
                    resyncs[label].append(run())
            med = {label: statistics.median(v) for label, v in resyncs.items()}
            cpus["resync"] = tuple(cpu_median(resyncs[k]) for k in ("sorvaline", "FSync no", "defaults"))
            print(f"[{setup}] N={n}: no-change resync, median of {RESYNC_ROUNDS}: " +
                  ", ".join(f"{label} {' '.join(f'{x:.3f}' for x in v)} (CPU {' '.join(f'{x.cpu:.3f}' for x in v)})" for label, v in resyncs.items()))
            rows = [(f"first sync (median of {FIRST_ROUNDS})", first, firsts["FSync no"], firsts["defaults"], cpus["first"]),
                    (f"no-change resync (median of {RESYNC_ROUNDS})", med["sorvaline"], med["FSync no"], med["defaults"],
                     cpus["resync"])]
            print(f"\n[{setup}] N={n} (durability: sorvaline one fsync of its store log per run, and of a new "
                  "store image when the log passed 8 MiB and a third of it is written over; "
                  "mbsync 'FSync no' none, mbsync defaults one per message)")
            print(f"| set-up | workload | sorvaline | mbsync FSync no | ratio | mbsync defaults | ratio | "
                  "CPU sorvaline / FSync no / defaults | CPU ratio to FSync no |")
            print("|---|---|---|---|---|---|---|---|---|")
            for what, o, a, b, (co, ca, cb) in rows:
                print(f"| {setup} | {what}, {n} messages | {o:.3f} s | {a:.3f} s | {o / a:.2f}x | {b:.3f} s | {o / b:.2f}x "
                      f"| {co:.3f} / {ca:.3f} / {cb:.3f} s | {co / ca if ca else float('nan'):.2f}x |")
            print(f"[{setup}] load average {os.getloadavg()[0]:.1f} at the end of N={n}")
    finally:
        subprocess.run([SERVICE, "stop", envfile])
        subprocess.run(["rm", "-rf", work])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    args = sys.argv[2:]
    setups = list(SETUPS)
    if args and args[0].startswith("--setup="):
        setups = args[0].split("=", 1)[1].split(",")
        args = args[1:]
    sizes = [int(a) for a in args] or [1000, 10000]
    for setup in setups:
        bench_setup(binary, setup, sizes)


if __name__ == "__main__":
    main()
