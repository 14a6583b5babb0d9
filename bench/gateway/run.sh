#!/bin/sh
# Requests per second and p50/p99 latency of the gateway for a framed page
# and a JSON route at 1, 8 and 32 concurrent clients (wrk, keep-alive).
# Target: p99 under 5 ms at 32 clients.
#
#   bench/gateway/run.sh [BUILD_DIR]   (default: build)
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target gateway_bench_server >/dev/null
server=$build/bench/gateway/gateway_bench_server
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovu-gw-bench.XXXXXX")
fifo=$dir/out
mkfifo "$fifo"
"$server" "$dir" >"$fifo" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
read -r port token <"$fifo"
secs=${BENCH_SECONDS:-5}

printf '%-14s %8s %12s %10s %10s\n' route clients requests/s p50 p99
for path in /bench/page /call/status; do
  for c in 1 8 32; do
    t=$c
    [ "$t" -gt 4 ] && t=4
    out=$(wrk -t "$t" -c "$c" -d "${secs}s" --latency -H "Cookie: tovu_token=$token" \
      "http://127.0.0.1:$port$path")
    rps=$(printf '%s\n' "$out" | awk '/Requests\/sec/ {print $2}')
    p50=$(printf '%s\n' "$out" | awk '$1 == "50%" {print $2}')
    p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
    errs=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
    printf '%-14s %8s %12s %10s %10s%s\n' "$path" "$c" "$rps" "$p50" "$p99" "${errs:+  non-2xx: $errs}"
  done
done
