#!/bin/sh
# One task of one long file encoded in parts by a cluster's tasks: task K
# (1 to N) encodes part K of the pictures, task N+1 the sound, and the join
# task, run once every other task has ended, joins what they wrote into the
# output. Every task plans the same cut from the file itself, so that each
# part is encoded exactly once.
#
#   kestro-split-task.sh --parts N --work DIR [--index K | --join] [--] [kestroconvert arguments...] FILE
#
# The index is --index, else $SLURM_ARRAY_TASK_ID. DIR holds the parts'
# files and must be seen by every task (a shared folder); the join removes
# them once the output is complete. The other arguments go to kestroconvert
# (preset, output folder, ...), which is $KESTROCONVERT or the one on PATH,
# and prints its events as JSON lines.
set -eu

fail() {
  echo "kestro-split-task: $*" >&2
  exit 2
}

parts="" work="" index="" join=""
while [ $# -gt 0 ]; do
  case "$1" in
    --parts) [ $# -ge 2 ] || fail "--parts needs a number"; parts="$2"; shift 2 ;;
    --work) [ $# -ge 2 ] || fail "--work needs a folder"; work="$2"; shift 2 ;;
    --index) [ $# -ge 2 ] || fail "--index needs a number"; index="$2"; shift 2 ;;
    --join) join=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
case "$parts" in
  "" | *[!0-9]* | 0 | 1) fail "--parts needs a number of parts, 2 or more" ;;
esac
[ -n "$work" ] || fail "no folder for the parts: give --work DIR"
mkdir -p "$work" || fail "the folder '$work' cannot be made"
kestroconvert="${KESTROCONVERT:-kestroconvert}"

if [ -n "$join" ]; then
  "$kestroconvert" --json -x "split=$parts" -x split_join=1 -x "split_dir=$work" "$@"
  rm -f "$work"/part[0-9]* "$work"/sound.*
  rmdir "$work" 2>/dev/null || true
  exit 0
fi

[ -n "$index" ] || index="${SLURM_ARRAY_TASK_ID:-}"
[ -n "$index" ] || fail "no task index: give --index K, or run as a Slurm array task"
case "$index" in
  *[!0-9]* | 0) fail "'$index' is not a task index (1 to $((parts + 1)))" ;;
esac
[ "$index" -le $((parts + 1)) ] || fail "task $index has no part: the indexes are 1 to $((parts + 1))"
part=$index
[ "$index" -le "$parts" ] || part=sound
exec "$kestroconvert" --json -x "split=$parts" -x "split_part=$part" -x "split_dir=$work" "$@"
