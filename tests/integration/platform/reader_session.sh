# shellcheck shell=sh
# What the scripts that run the real program for an AT-SPI driver share (sourced after skip.sh).
# Absolute: the program runs in its data folder.
abs() { case $1 in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }

# Runs the calling script again, with its arguments, in a private network namespace (the local API
# listens there) with the variable named $1 set to 1, and returns there once lo is up. Skips when
# one of the tools named before "--", or the accessibility bus, is missing, or no namespace can be
# made.
#   enter_private_namespace MARKER TOOL... -- "$@"
enter_private_namespace() {
  marker=$1
  shift
  if [ "$(eval "echo \${$marker:-}")" = 1 ]; then
    ip link set lo up || { echo "cannot set lo up in the namespace"; exit 1; }
    return 0
  fi
  while [ "$1" != -- ]; do
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"
    shift
  done
  shift
  [ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed"
  for flags in -n "-r -n"; do
    # shellcheck disable=SC2086
    if unshare $flags true 2>/dev/null; then
      # shellcheck disable=SC2086
      exec env "$marker=1" unshare $flags sh "$0" "$@"
    fi
  done
  skip "cannot make a private network namespace"
}
