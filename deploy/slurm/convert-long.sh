#!/bin/bash
# One long file on a Slurm cluster: its pictures encoded in PARTS parts, each
# by a task of an array, the sound by one more task, and the parts joined
# into the output by a last job that starts once every task of the array
# ended well (--dependency=afterok).
#
#   deploy/slurm/convert-long.sh FILE PRESET OUTPUT_FOLDER PARTS [kestroconvert arguments...]
#
# The parts' files go to a folder beside the output (OUTPUT_FOLDER must be
# shared by the machines); the join removes them. Each task's JSON events
# land in kestro-part-<job>_<task>.jsonl, the join's in
# kestro-join-<job>.jsonl, beside where this was run. Run from the checkout
# (or set KESTRO_DEPLOY to the folder holding kestro-split-task.sh), with
# kestroconvert on PATH or in KESTROCONVERT. Prints the two job ids.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: deploy/slurm/convert-long.sh FILE PRESET OUTPUT_FOLDER PARTS [kestroconvert arguments...]" >&2
  exit 2
fi
file=$1 preset=$2 output=$3 parts=$4
shift 4
case "$parts" in
  "" | *[!0-9]* | 0 | 1) echo "convert-long: PARTS must be 2 or more" >&2; exit 2 ;;
esac
[ -r "$file" ] || { echo "convert-long: '$file' cannot be read" >&2; exit 2; }
file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
mkdir -p "$output"
output=$(cd "$output" && pwd)
deploy="${KESTRO_DEPLOY:-$(cd "$(dirname "$0")/.." && pwd)}"
work="$output/.kestro-parts-$(basename "$file")-$$"
task=(--parts "$parts" --work "$work")
convert=(-p "$preset" -o "$output" "$@" -- "$file")

# Each task gets the machine's share Slurm gave it: --cpus-per-task.
array=$(sbatch --parsable --job-name=kestro-part --array="1-$((parts + 1))" \
  --cpus-per-task="${KESTRO_CPUS_PER_TASK:-2}" --mem=2G --time=04:00:00 \
  --output="kestro-part-%A_%a.jsonl" \
  --wrap="$(printf '%q ' "$deploy/kestro-split-task.sh" "${task[@]}" -- "${convert[@]}")")
array=${array%%;*}
join=$(sbatch --parsable --job-name=kestro-join --dependency="afterok:$array" \
  --cpus-per-task=1 --mem=1G --time=01:00:00 --output="kestro-join-%j.jsonl" \
  --wrap="$(printf '%q ' "$deploy/kestro-split-task.sh" "${task[@]}" --join -- "${convert[@]}")")
join=${join%%;*}
echo "parts: job $array (tasks 1 to $((parts + 1))), join: job $join"
