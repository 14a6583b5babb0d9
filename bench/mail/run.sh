#!/bin/sh
# The HTML cleaner beside DOMPurify 3 under jsdom (Node.js, npm packages
# from package-lock.json, installed here on first use) on newsletter-shaped
# documents of 10 to 200 KB, in one run. Target: faster on every size.
#
#   bench/mail/run.sh [BUILD_DIR]   (default: build-rel, a Release build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=${1:-build-rel}
cmake --build "$build" --target mail_bench_sanitize >/dev/null
[ -d "$here/node_modules/dompurify" ] || (cd "$here" && npm ci --no-audit --no-fund >/dev/null)

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovu-mail-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
node "$here/newsletters.mjs" "$dir" 10 25 50 100 200
files=$(ls "$dir"/*.html)
# shellcheck disable=SC2086
"$build/bench/mail/mail_bench_sanitize" $files >"$dir/ours"
# shellcheck disable=SC2086
node "$here/dompurify.mjs" $files >"$dir/ref"

printf '%-20s %8s %14s %16s %7s\n' document bytes "htmlview µs" "DOMPurify µs" ratio
join "$dir/ours" "$dir/ref" | awk '{ printf "%-20s %8s %14s %16s %6.1fx\n", $1, $2, $3, $5, $5 / $3 }'
