#!/bin/bash
# The cluster recipes on a real Slurm: a one-node cluster of this machine
# (munged, slurmctld and slurmd with a configuration written here, on ports
# of their own), the array recipe over four sources and the recipe for one
# long file (an array of parts and a join that waits for it); then every
# source converted exactly once, the long file joined whole, and every job
# COMPLETED as sacct tells it. The daemons started here are stopped however
# the test ends.
#   usage: slurm_cluster_test.sh KESTROCONVERT MEDIA_FOLDER
set -u
export KESTROCONVERT=$1
MEDIA=$2
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=slurm
. "$(dirname "$0")/checks.sh"

for daemon in munged mungekey slurmctld slurmd sbatch squeue sacct scontrol; do
  command -v "$daemon" >/dev/null || { echo "slurm_cluster_test: no $daemon (scripts/install-deps.sh installs slurm-wlm and munge)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "slurm_cluster_test: slurmd runs jobs as their users, so it needs root" >&2; exit 1; }

chmod 755 "$work"
mkdir -p "$work/state" "$work/spool" "$work/log" "$work/run" "$work/sources" "$work/submit"
stop_cluster() {
  if [ -f "$work/slurm.conf" ]; then
    SLURM_CONF="$work/slurm.conf" timeout 20 scontrol shutdown >/dev/null 2>&1
    for pidfile in "$work/run/slurmctld.pid" "$work/run/slurmd.pid"; do
      pid=$(cat "$pidfile" 2>/dev/null) || continue
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
      kill -9 "$pid" 2>/dev/null
    done
  fi
  pid=$(cat "$work/run/munged.pid" 2>/dev/null) && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap stop_cluster EXIT

# Ports of this run's own, so that a cluster of the machine's is left alone.
port=$((17000 + ($$ % 1000) * 2))
node=$(hostname -s)
mungekey --create --keyfile="$work/munge.key" || exit 1
chmod 600 "$work/munge.key"
munged --force --socket="$work/run/munge.sock" --key-file="$work/munge.key" \
  --log-file="$work/log/munged.log" --pid-file="$work/run/munged.pid" \
  --seed-file="$work/state/munged.seed" || { cat "$work/log/munged.log" >&2; exit 1; }
cat >"$work/slurm.conf" <<CONF
ClusterName=kestrotest
SlurmctldHost=$node
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$work/run/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$work/log/jobcomp.txt
ReturnToService=2
MpiDefault=none
NodeName=$node CPUs=$(nproc) RealMemory=4096 State=UNKNOWN
PartitionName=kestro Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$work/slurm.conf"
slurmctld -f "$SLURM_CONF" && slurmd -f "$SLURM_CONF" ||
  { cat "$work/log/"*.log >&2; exit 1; }

# Waits (at most $2 seconds) until the jobs $1 (a comma-separated list) have
# left the queue; false when they have not.
wait_jobs() {
  local i
  for ((i = 0; i < $2 * 2; ++i)); do
    [ -z "$(squeue -h -j "$1" 2>/dev/null)" ] && return 0
    sleep 0.5
  done
  return 1
}
ready=0
for _ in $(seq 60); do
  sinfo -h -o %T 2>/dev/null | grep -q idle && { ready=1; break; }
  sleep 0.5
done
check "[ $ready = 1 ]" "the node never came up"
[ $ready = 1 ] || { tail -20 "$work/log/slurmctld.log" "$work/log/slurmd.log" >&2; exit 1; }

# The array recipe over four sources (one with a blank in its name).
sources=("clip.avi" "small_176x144.avi" "song.mp3" "tone.wav")
for s in "${sources[@]}"; do cp "$MEDIA/$s" "$work/sources/my $s"; done
printf '%s\n' "${sources[@]/#/$work/sources/my }" >"$work/files.txt"
cd "$work/submit" || exit 1
export KESTRO_DEPLOY="$ROOT/deploy"
array=$(sbatch --parsable --array=0-3 "$ROOT/deploy/slurm/convert-array.sbatch" \
  "$work/files.txt" 3gp "$work/out")
array=${array%%;*}
check "wait_jobs $array 300" "the array job $array was still queued after 300 s"
for ((task = 0; task < 4; ++task)); do
  log="$work/submit/kestro-${array}_$task.jsonl"
  source="$work/sources/my ${sources[$task]}"
  results=$(grep -c '"event":"result"' "$log" 2>/dev/null)
  done=$(grep '"status":"done"' "$log" 2>/dev/null | grep -cF "\"source\":\"$source\"")
  check "[ '$results' = 1 ] && [ '$done' = 1 ]" \
    "task $task: $results results, $done done for $source: $(tail -3 "$log" 2>&1)"
done
for s in "${sources[@]}"; do
  count=$(ls "$work/out" | grep -cF "my ${s%.*} (")
  check "[ '$count' = 1 ]" "$count outputs for $s: $(ls "$work/out")"
done
check "[ \"\$(ls '$work/out' | wc -l)\" = 4 ]" "outputs: $(ls "$work/out")"

# One long file: its parts as an array, the join after it.
submitted=$(KESTRO_CPUS_PER_TASK=1 timeout 60 "$ROOT/deploy/slurm/convert-long.sh" \
  "$MEDIA/split_source.mp4" mp4 "$work/long" 2 2>&1)
check "[ $? = 0 ]" "the long file's recipe failed: $submitted"
parts=$(echo "$submitted" | sed -n 's/.*parts: job \([0-9]*\).*/\1/p')
join=$(echo "$submitted" | sed -n 's/.*join: job \([0-9]*\).*/\1/p')
check "[ -n '$parts' ] && [ -n '$join' ]" "the jobs submitted: $submitted"
check "wait_jobs $parts,$join 300" "the long file's jobs were still queued after 300 s"
check "grep -q '\"status\":\"done\"' '$work/submit/kestro-join-$join.jsonl'" \
  "the join: $(tail -3 "$work/submit/kestro-join-$join.jsonl" 2>&1)"
check "[ \"\$(ls -A '$work/long')\" = 'split_source (MP4 H.264 + AAC).mp4' ]" \
  "the long file's folder holds: $(ls -A "$work/long")"

# What the scheduler says of every job: 4 array tasks, 3 parts, the join.
states=$(sacct -c -n -P -o JobID,State 2>/dev/null)
echo "sacct:"
echo "$states"
check "[ \"\$(echo '$states' | grep -c '|COMPLETED')\" = 8 ] && ! echo '$states' | grep -qv '|COMPLETED'" \
  "not every job COMPLETED"

[ "$failures" = 0 ] && echo "slurm_cluster_test: passed" || exit 1
