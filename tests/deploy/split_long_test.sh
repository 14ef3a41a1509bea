#!/bin/bash
# Runs the Slurm recipe for one long file with a stand-in for sbatch that
# runs each job at once on this machine (the array's tasks one by one, the
# join after them, refusing a dependency on a job it never ran), then checks
# the joined output against the same file converted whole, and that the
# parts' files are gone.   usage: split_long_test.sh KESTROCONVERT SEAM_CHECK MEDIA_FOLDER
set -u
export KESTROCONVERT=$1
SEAM_CHECK=$2
MEDIA=$3
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=split
. "$(dirname "$0")/checks.sh"

mkdir -p "$work/bin" "$work/run"
cat > "$work/bin/sbatch" <<'STAND_IN'
#!/bin/bash
# sbatch --parsable [--array=A-B] [--dependency=afterok:ID] [--output=PATTERN] --wrap=COMMAND
set -u
array="" dependency="" output="" wrap=""
for arg in "$@"; do
  case "$arg" in
    --array=*) array=${arg#--array=} ;;
    --dependency=*) dependency=${arg#--dependency=afterok:} ;;
    --output=*) output=${arg#--output=} ;;
    --wrap=*) wrap=${arg#--wrap=} ;;
  esac
done
id=$(( $(cat jobs 2>/dev/null | wc -l) + 100 ))
if [ -n "$dependency" ] && ! grep -qx "$dependency ok" jobs; then
  echo "sbatch: job $dependency did not end well" >&2
  exit 1
fi
status=ok
if [ -n "$array" ]; then
  for ((task = ${array%-*}; task <= ${array#*-}; ++task)); do
    log=${output//%A/$id}
    SLURM_ARRAY_TASK_ID=$task SLURM_SUBMIT_DIR=$PWD bash -c "$wrap" > "${log//%a/$task}" 2>&1 || status=failed
  done
else
  SLURM_SUBMIT_DIR=$PWD bash -c "$wrap" > "${output//%j/$id}" 2>&1 || status=failed
fi
echo "$id $status" >> jobs
echo "$id"
STAND_IN
chmod +x "$work/bin/sbatch"

cp "$MEDIA/split_source.mp4" "$work/long film.mp4"
(cd "$work/run" && PATH="$work/bin:$PATH" timeout 600 "$ROOT/deploy/slurm/convert-long.sh" \
  "$work/long film.mp4" mp4 "$work/out" 2) > "$work/submit.out" 2>&1
check "[ $? = 0 ]" "the recipe failed: $(cat "$work/submit.out")"
check "grep -q 'parts: job 100 (tasks 1 to 3), join: job 101' '$work/submit.out'" \
  "the jobs submitted: $(cat "$work/submit.out")"
check "[ \"\$(cat '$work/run/jobs')\" = \"\$(printf '100 ok\n101 ok')\" ]" \
  "the jobs' ends: $(cat "$work/run/jobs" 2>&1)"
for task in 1 2 3; do
  check "grep -q '\"status\":\"done\"' '$work/run/kestro-part-100_$task.jsonl'" \
    "task $task: $(cat "$work/run/kestro-part-100_$task.jsonl" 2>&1 | tail -3)"
done
check "grep -q '\"status\":\"done\"' '$work/run/kestro-join-101.jsonl'" \
  "the join: $(cat "$work/run/kestro-join-101.jsonl" 2>&1 | tail -3)"
outputs=$(ls -A "$work/out")
check "[ \"\$outputs\" = 'long film (MP4 H.264 + AAC).mp4' ]" "the output folder holds: $outputs"

# The same file converted whole: the same pictures at the same times.
"$KESTROCONVERT" -q -p mp4 -o "$work/whole" "$work/long film.mp4"
seam=$("$SEAM_CHECK" "$work/whole/"*.mp4 "$work/out/"*.mp4 "$work/long film.mp4" 2>&1)
check "[ $? = 0 ]" "seam check: $seam"
echo "seam check: $seam"

# Refused: a task without its folder, an index beyond the parts.
err=$("$ROOT/deploy/kestro-split-task.sh" --parts 2 --index 1 -- -p mp4 "$work/long film.mp4" 2>&1)
check "[ $? = 2 ] && echo \"\$err\" | grep -q 'no folder for the parts'" "no --work: $err"
err=$("$ROOT/deploy/kestro-split-task.sh" --parts 2 --work "$work/w" --index 4 -- -p mp4 "$work/long film.mp4" 2>&1)
check "[ $? = 2 ] && echo \"\$err\" | grep -q 'task 4 has no part'" "index 4: $err"

[ "$failures" = 0 ] && echo "split_long_test: passed" || exit 1
