#!/usr/bin/env python3
"""ML-KEM-768 encapsulation and decapsulation, ours beside OpenSSL's in one run.

    taskset -c 0,1 python3 bench/crypto/mlkem_openssl.py build-bench/bench/crypto/bench_crypto [rounds]

OpenSSL is the copy inside the Python `cryptography` package (its version is
printed). Rounds alternate: our bench_crypto run (google-benchmark, CPU time
per operation, best of 5 repetitions), then OpenSSL through `cryptography` (CPU time, best of 5
repeats of 2,000 calls each, which includes the Python call around each
operation).
Two forms of OpenSSL's encapsulation are timed: with its key object already
loaded (it then holds the expanded matrix, which our encapsulation derives
from the key bytes every time), and with the key loaded from its bytes first,
as a handshake that receives a fresh key must do. Medians of the rounds and
the ratios (ours / OpenSSL's) are printed; the target is at most 1.25x.
"""
import json
import statistics
import subprocess
import sys
import time
import timeit

from cryptography.hazmat.backends.openssl import backend
from cryptography.hazmat.primitives.asymmetric import mlkem


def ours(binary):
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_Mlkem(Encaps|Decaps)$", "--benchmark_format=json",
         "--benchmark_min_time=0.05", "--benchmark_repetitions=5"],
        check=True, capture_output=True, text=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            best[b["run_name"]] = min(best.get(b["run_name"], float("inf")), b["cpu_time"] / 1e3)  # ns -> us
    return best["BM_MlkemEncaps"], best["BM_MlkemDecaps"]


def openssl():
    key = mlkem.MLKEM768PrivateKey.generate()
    pub = key.public_key()
    raw = pub.public_bytes_raw()
    _, ct = pub.encapsulate()
    n = 2000

    def best(fn):
        # CPU time, as google-benchmark's cpu_time on our side: on a shared
        # machine the wall clock also counts the time others had the core.
        return min(timeit.repeat(fn, number=n, repeat=5, timer=time.process_time)) / n * 1e6

    return (best(pub.encapsulate),
            best(lambda: mlkem.MLKEM768PublicKey.from_public_bytes(raw).encapsulate()),
            best(lambda: key.decapsulate(ct)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"reference: {backend.openssl_version_text()} (cryptography {__import__('cryptography').__version__})")
    enc, dec, o_enc, o_enc_load, o_dec = [], [], [], [], []
    for r in range(rounds):
        e, d = ours(binary)
        oe, oel, od = openssl()
        enc.append(e), dec.append(d), o_enc.append(oe), o_enc_load.append(oel), o_dec.append(od)
        print(f"round {r + 1}: ours {e:.1f} / {d:.1f} us, OpenSSL {oe:.1f} (loading the key {oel:.1f}) / {od:.1f} us")
    m = statistics.median
    print(f"encapsulation: ours {m(enc):.1f} us, OpenSSL {m(o_enc):.1f} us: {m(enc) / m(o_enc):.2f}x "
          f"(OpenSSL with the key loaded from its bytes {m(o_enc_load):.1f} us: {m(enc) / m(o_enc_load):.2f}x)")
    print(f"decapsulation: ours {m(dec):.1f} us, OpenSSL {m(o_dec):.1f} us: {m(dec) / m(o_dec):.2f}x")
    print("target: at most 1.25x each")


if __name__ == "__main__":
    main()
