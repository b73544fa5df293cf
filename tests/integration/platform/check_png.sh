# Sourced by the smoke scripts: check_png FILE ends the script with a failure unless FILE is a
# PNG image (the eight-byte signature), and names it with its size.
check_png() {
  if [ ! -s "$1" ]; then
    echo "no screenshot at $1"
    exit 1
  fi
  sig=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  if [ "$sig" != "89504e470d0a1a0a" ]; then
    echo "$1 is not a PNG image"
    exit 1
  fi
  echo "screenshot: $1 ($(wc -c <"$1") bytes)"
}
