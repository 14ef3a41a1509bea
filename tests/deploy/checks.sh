# Sourced by the deploy tests: a scratch folder removed on exit ($work, named
# for $scratch), and check CONDITION TEXT, which counts a failed condition in
# $failures and says TEXT on standard error.
work=$(mktemp -d "/tmp/kestro-${scratch:-deploy}-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() { # condition text
  if ! eval "$1"; then
    echo "FAILED: $2" >&2
    failures=$((failures + 1))
  fi
}
