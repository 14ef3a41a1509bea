#!/bin/sh
# The watch folder's user unit, as cmake --install makes it: systemd reads
# it without a complaint, and its command line, with the example settings
# (the folders this test's own), converts what arrives and ends well on
# SIGTERM, as a stop of the service sends.
#   watch_service_test.sh UNIT KESTROCONVERT ENV_EXAMPLE MEDIA_DIR
set -eu
unit=$1 convert=$2 example=$3 media=$4
scratch=watch-service
. "$(dirname "$0")/checks.sh"

# The unit with this build's program in place of the installed one.
sed "s|^ExecStart=[^ ]*|ExecStart=$convert|" "$unit" >"$work/kestro-watch.service"
if ! systemd-analyze verify "$work/kestro-watch.service" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  check false "systemd-analyze finds fault with the unit"
fi

mkdir -p "$work/in" "$work/out" "$work/state"
sed -e "s|^KESTRO_WATCH_DIR=.*|KESTRO_WATCH_DIR=$work/in|" \
    -e "s|^KESTRO_OUTPUT_DIR=.*|KESTRO_OUTPUT_DIR=$work/out|" \
    -e "s|^KESTRO_PRESET=.*|KESTRO_PRESET=mp3|" \
    -e "s|^KESTRO_WATCH_OPTIONS=.*|KESTRO_WATCH_OPTIONS=--settle 0.5 --json|" \
    "$example" >"$work/watch.env"
# As systemd reads the file: NAME=VALUE lines, the value as it stands.
while IFS= read -r line; do
  case "$line" in
    [A-Z]*=*) export "${line%%=*}=${line#*=}" ;;
  esac
done <"$work/watch.env"
# ${NAME} is one argument, $NAME is split at spaces, as systemd has them.
command=$(sed -n 's/^ExecStart=//p' "$work/kestro-watch.service" |
  sed -e 's/\${\([A-Z_]*\)}/"$\1"/g')
XDG_STATE_HOME="$work/state" eval "exec $command" >"$work/events" 2>"$work/err" &
watcher=$!
cp "$media/tiny.wav" "$work/in/.tiny.wav.part"
mv "$work/in/.tiny.wav.part" "$work/in/tiny.wav"
i=0
until grep -q '"status"' "$work/events" 2>/dev/null || [ $i -ge 60 ]; do
  sleep 0.5
  i=$((i + 1))
done
kill -TERM "$watcher"
status=0
wait "$watcher" || status=$?
check '[ "$status" -eq 0 ]' "the watch ended with $status on SIGTERM"
check 'grep -q "\"status\":\"done\"" "$work/events"' "the unit's command converted nothing"
[ "$failures" -eq 0 ] || cat "$work/events" "$work/err" >&2
check '[ -s "$work/out/tiny (MP3 audio).mp3" ]' "no output in the output folder"
[ "$failures" -eq 0 ]
