#!/bin/sh
# Installs the interop peer's npm packages (from package-lock.json) when
# they are not there yet.
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/@noble/post-quantum/package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
