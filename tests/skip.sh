# Sourced by the test scripts. A test that cannot run here for a reason outside it (a tool that is
# not installed, a namespace that cannot be made) is skipped: exit 77, which ctest counts as
# skipped. Under CI=true the install script has put every tool in place, so that is a broken
# machine and the test fails instead.
skip() {
  echo "SKIP: $*"
  if [ "${CI:-}" = "true" ]; then
    echo "CI=true: failing instead of skipping" >&2
    exit 1
  fi
  exit 77
}
