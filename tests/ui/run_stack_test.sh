#!/bin/sh
# Runs the full-stack browser tests: each *.test.mjs here starts STACK_HOST (stack_rig.mjs), opens
# the page in the system's Chromium and drives the real operations.
#   run_stack_test.sh STACK_HOST OUTPUT_DIR
# Inside a private network namespace when one can be made, so that the application's own local
# API (on its default port) meets nothing else on the machine. Skipped (tests/skip.sh) when Node
# or Chromium is missing.
set -u
exe=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../skip.sh"

if [ "${STACK_TEST_INSIDE:-}" != "1" ]; then
  for tool in node /usr/bin/chromium; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed: the full-stack browser test cannot run"
  done
  if [ ! -d "$here/../../frontend/node_modules/playwright-core" ]; then
    echo "frontend/node_modules has no playwright-core: build the page first"
    exit 1
  fi
  for flags in -n "-r -n"; do
    # shellcheck disable=SC2086
    if command -v ip >/dev/null 2>&1 && unshare $flags true 2>/dev/null; then
      # shellcheck disable=SC2086
      STACK_TEST_INSIDE=1 exec unshare $flags sh "$0" "$@"
    fi
  done
  echo "no private network namespace: running beside the machine's other services"
else
  ip link set lo up || { echo "cannot set lo up in the namespace"; exit 1; }
fi

rm -rf "$out"
mkdir -p "$out"
cd "$here" || exit 1
# Every *.test.mjs here (node_modules aside) runs, each with its own program and browser.
STACK_HOST="$exe" STACK_OUT="$out" exec node --test
