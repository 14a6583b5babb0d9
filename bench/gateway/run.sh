#!/bin/sh
# Requests per second and p50/p99 latency of the gateway for a framed page
# and a JSON route at 1, 8 and 32 concurrent clients (wrk, keep-alive),
# beside a minimal Node.js http server (node_server.js) that serves the same
# answers behind the same cookie check, in the same run. Prints the ratio
# of our requests per second to Node's.
# Target: ahead of Node at 32 clients with p99 under 5 ms, no loss at 1.
#
#   bench/gateway/run.sh [BUILD_DIR]   (default: build)
#
# One run (Release, BENCH_SECONDS=5, on the shared 8-core build machine at
# load average 35, so tail latencies of both servers are inflated; no
# non-2xx answers from either):
#   route        clients   ours/s    p50     p99    node/s    p50     p99   ratio
#   /bench/page        1    16552   51us   3.5ms      8603   81us  14.8ms   1.92x
#   /bench/page        8    50978  107us  14.0ms      9132  681us  17.6ms   5.58x
#   /bench/page       32    50665  313us  41.3ms     10849  2.5ms  70.4ms   4.67x
#   /call/status       1    18150   47us   2.5ms      5564  103us   6.9ms   3.26x
#   /call/status       8    30966  187us  11.6ms     11554  541us   9.8ms   2.68x
#   /call/status      32    59020  270us  21.3ms     12197  2.4ms  12.1ms   4.84x
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target gateway_bench_server >/dev/null
server=$build/bench/gateway/gateway_bench_server
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovu-gw-bench.XXXXXX")
mkfifo "$dir/out" "$dir/node-out"
"$server" "$dir" >"$dir/out" &
pid=$!
npid=
trap 'kill $pid $npid 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
read -r port token <"$dir/out"
secs=${BENCH_SECONDS:-5}
paths="/bench/page /call/status"

# Node serves exactly what ours answers: status 200, the same headers
# (framing headers aside) and the same body bytes.
mkdir "$dir/answers"
for path in $paths; do
  name=$(printf '%s' "${path#/}" | tr / _)
  curl -s -D "$dir/answers/$name.raw" -o "$dir/answers/$name.body" \
    -H "Cookie: tovu_token=$token" "http://127.0.0.1:$port$path"
  tr -d '\r' <"$dir/answers/$name.raw" | awk -F': ' 'NR > 1 && NF >= 2 {
      k = $1; if (tolower(k) == "content-length" || tolower(k) == "connection") next
      v = substr($0, length(k) + 3); gsub(/\\/, "\\\\", v); gsub(/"/, "\\\"", v)
      printf "%s\"%s\":\"%s\"", (n++ ? "," : "{"), k, v } END { print "}" }' >"$dir/answers/$name.head"
done
node bench/gateway/node_server.js "$token" "$dir/answers" >"$dir/node-out" &
npid=$!
read -r nport <"$dir/node-out"

run_wrk() {  # port path clients -> "rps p50 p99 non2xx"
  t=$3
  [ "$t" -gt 4 ] && t=4
  out=$(wrk -t "$t" -c "$3" -d "${secs}s" --latency -H "Cookie: tovu_token=$token" "http://127.0.0.1:$1$2")
  rps=$(printf '%s\n' "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(printf '%s\n' "$out" | awk '$1 == "50%" {print $2}')
  p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
  errs=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
  echo "$rps $p50 $p99 ${errs:-0}"
}

printf '%-13s %7s %11s %9s %9s %11s %9s %9s %7s\n' route clients ours/s p50 p99 node/s p50 p99 ratio
for path in $paths; do
  for c in 1 8 32; do
    set -- $(run_wrk "$port" "$path" "$c")
    ours_rps=$1 ours_p50=$2 ours_p99=$3 ours_err=$4
    set -- $(run_wrk "$nport" "$path" "$c")
    ratio=$(awk -v a="$ours_rps" -v b="$1" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    note=""
    [ "$ours_err" != 0 ] && note="  ours non-2xx: $ours_err"
    [ "$4" != 0 ] && note="$note  node non-2xx: $4"
    printf '%-13s %7s %11s %9s %9s %11s %9s %9s %6sx%s\n' "$path" "$c" "$ours_rps" "$ours_p50" "$ours_p99" \
      "$1" "$2" "$3" "$ratio" "$note"
  done
done
