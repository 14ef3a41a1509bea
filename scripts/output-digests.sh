#!/usr/bin/env bash
# Converts the test media through every preset row and the harder picture
# paths, bit-exact and on one thread, and prints one line per output: the
# case and the SHA-256 of the bytes written. Two builds that print the same
# lines write the same files: run it before and after a change that must
# not change outputs, and compare. Some test media are made afresh with
# other bytes each time, so give both runs the same copy of them; each line
# carries its source's digest too.
#   scripts/output-digests.sh [BUILD_DIR [MEDIA_DIR]]   (default: build, BUILD_DIR/media)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
convert="$build/src/cli/kestroconvert"
media=${2:-$build/media}
hooks="$build/hooks"
for needed in "$convert" "$media/clip_h264_aac.mp4" "$hooks/invert.so"; do
  if [ ! -e "$needed" ]; then
    echo "output-digests: $needed is missing; build and run the tests' media set-up first" >&2
    exit 2
  fi
done
work=$(mktemp -d /tmp/kestro-digests-XXXXXX)
trap 'rm -rf "$work"' EXIT

count=0
# digest ROW SOURCE [OPTION LINE...]
digest() {
  local row=$1 source=$2
  shift 2
  local out="$work/$count" args=()
  count=$((count + 1))
  for line in "$@" fflags=+bitexact pipeline=0 cores=1; do
    args+=(-x "$line")
  done
  mkdir -p "$out"
  local extra=()
  case "$row" in 10mb|25mb) extra=(--max-size 300K) ;; esac
  if ! "$convert" -q -p "$row" -o "$out" "${extra[@]}" "${args[@]}" "$media/$source" \
      >"$work/log" 2>&1; then
    echo "$row $source $* FAILED"
    sed 's/^/  /' "$work/log"
    return
  fi
  local file label="${*:-(as the row is)}" from
  label=${label//$hooks/HOOKS}
  from=$(sha256sum <"$media/$source" | cut -c1-12)
  for file in "$out"/*; do
    echo "$row $source($from) $label $(basename "$file") $(sha256sum <"$file" | cut -d' ' -f1)"
  done
}

for row in $("$convert" --list-presets | cut -f2); do
  digest "$row" clip_h264_aac.mp4
done
digest 3gp clip.avi
digest 3gp variable_rate.mp4
digest mp4 rotated_90.mp4
digest mp4 mirrored.mp4
digest mp4 size_change.ts
digest mp4 colour_change.ts
digest 3gp clip.avi "vhook=$hooks/invert.so"
digest mp4 subtitles.mkv
digest mp4 multi_audio.mkv
digest mp4 song_cover.mp3
digest 3gp clip_h264_aac.mp4 t=1.5
digest mp4 clip_h264_aac.mp4 vframes=20
digest mp4 sar43.avi
digest remux bframes_ac3_srt.mkv
digest 10mb size_busy_4s.mkv
