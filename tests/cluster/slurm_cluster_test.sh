#!/usr/bin/env bash
# A single-node Slurm cluster started from Debian's packages (munged,
# slurmctld and slurmd with a minimal configuration: no cgroups, state in a
# temporary folder, ports of its own), and the cluster front on it: three
# clips added as a 3-task job array into three shards, a query searched as a
# job array and merged. The merged results must be those of a local search
# of the same shards and, film for film, of one index holding the same
# clips. A damaged shard then makes its task fail and the merge name it.
# Needs root and the packages slurm-wlm and munge (tools/setup-debian.sh);
# without them it says why and exits 77 (skipped).
# Usage: slurm_cluster_test.sh AVI2ZEB FRONT
set -uo pipefail
program=${1:?usage: slurm_cluster_test.sh AVI2ZEB FRONT}
front=${2:?usage: slurm_cluster_test.sh AVI2ZEB FRONT}
samples=/usr/share/doc/opencv-doc/examples/data

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "the cluster's daemons need root"
for tool in munged slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null || skip "$tool is missing (apt-get install slurm-wlm munge)"
done
for clip in Megamind.avi tree.avi vtest.avi Megamind_bugy.avi; do
  [ -f "$samples/$clip" ] || skip "$samples/$clip is missing (apt-get install opencv-doc)"
done

work=$(mktemp -d /tmp/avi2zeb-slurm.XXXXXX)
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
stop_cluster() {
  for daemon in slurmd slurmctld munged; do
    if [ -f "$work/$daemon.pid" ]; then kill "$(cat "$work/$daemon.pid")" 2>/dev/null; fi
  done
  sleep 1
}
finish() {
  stop_cluster
  if [ "$failures" -gt 0 ]; then
    for log in "$work"/*.log "$work"/out*/logs/*.log; do
      [ -f "$log" ] && { echo "--- $log"; tail -20 "$log"; }
    done
  fi
  rm -rf "$work"
}
trap finish EXIT

# ---- the cluster
mkdir -p "$work/state" "$work/spool" "$work/videos" "$work/index"
head -c 1024 /dev/urandom >"$work/munge.key"
chmod 400 "$work/munge.key"
munged --force --key-file="$work/munge.key" --socket="$work/munge.sock" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge.seed" ||
  skip "munged does not start here: $(tail -2 "$work/munged.log" 2>/dev/null)"
# Two free ports, so that nothing else on the machine is disturbed.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo 26817
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
[ "$slurmd_port" = "$ctld_port" ] && slurmd_port=$((ctld_port + 1))
host=$(hostname -s)
cat >"$work/slurm.conf" <<EOF
ClusterName=avi2zebtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$work/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=avi2zeb Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
slurmctld -f "$SLURM_CONF" || skip "slurmctld does not start here: $(tail -3 "$work/slurmctld.log")"
slurmd -f "$SLURM_CONF" || skip "slurmd does not start here: $(tail -3 "$work/slurmd.log")"
for _ in $(seq 60); do
  sinfo -h -o %t 2>/dev/null | grep -q idle && break
  sleep 1
done
sinfo -h -o %t | grep -q idle || skip "the node does not come up: $(tail -3 "$work/slurmd.log")"
echo "Slurm up: $(sinfo -h -o '%P %D %t %c')"

# ---- the clips (each its own copy, as on a shared folder)
for clip in Megamind.avi tree.avi vtest.avi; do cp "$samples/$clip" "$work/videos/"; done
query=$work/query.avi
cp "$samples/Megamind_bugy.avi" "$query"
data=$work/index/current.dat

# ---- add as a 3-task job array, search as a job array, merge
"$front" --avi2zeb "$program" --data "$data" --out "$work/out" --tasks 3 \
  --index "$work/videos" --search "$query" --search "$samples/vtest.avi" --wait ||
  fail "the cluster's add, search and merge did not succeed"
for n in 1 2 3; do
  shard=$data
  [ "$n" -gt 1 ] && shard=$work/index/current.$n.dat
  [ -f "$shard" ] || fail "shard $n was not written"
done
films=$("$program" --data "$data" list | grep -c '\.avi ')
[ "$films" = 3 ] || fail "the shards hold $films films, not 3"

# The same as a local search of the shards: text and JSON.
"$program" -q --data "$data" search "$query" "$samples/vtest.avi" >"$work/local.txt"
"$program" -q --data "$data" --json search "$query" "$samples/vtest.avi" >"$work/local.json"
cmp -s "$work/out/results.txt" "$work/local.txt" || fail "merged text differs from a local search"
cmp -s "$work/out/results.json" "$work/local.json" || fail "merged JSON differs from a local search"
[ -s "$work/out/report.html" ] && [ -s "$work/out/frames.csv" ] || fail "no report or frames"

# Film for film, the films, shares and ranges of one index of the same clips
# added in the shards' order (the numbers aside).
one=$work/one/current.dat
mkdir -p "$work/one"
"$program" --data "$data" --json list | sed -n 's/^ *"path": "\(.*\.avi\)",$/\1/p' >"$work/order"
mapfile -t order <"$work/order"
"$program" -q --data "$one" add "${order[@]}" >/dev/null || fail "the one index was not made"
"$program" -q --data "$one" search "$query" "$samples/vtest.avi" >"$work/one.txt"
unnumbered() { sed -E 's/^ *[0-9]+  //' "$1"; }
if ! diff <(unnumbered "$work/out/results.txt") <(unnumbered "$work/one.txt"); then
  fail "merged results differ from one index of the same clips"
fi
grep -q '99.63 %' "$work/out/results.txt" || fail "the query was not found"

# ---- a damaged shard: its task fails and the merge names it
printf '\x55' | dd of="$work/index/current.2.dat" bs=1 seek=86 conv=notrunc status=none
if "$front" --avi2zeb "$program" --data "$data" --out "$work/out2" --search "$query" --wait; then
  fail "the merge succeeded over a damaged shard"
fi
grep -q "shard 2 (.*current.2.dat) failed" "$work/out2/logs/merge.log" ||
  fail "the merge does not name the damaged shard: $(cat "$work/out2/logs/merge.log")"
[ -e "$work/out2/report.html" ] && fail "a report was written over a damaged shard"
grep -q "current.2.dat: the index cannot be loaded" "$work/out2/logs/search-1.log" ||
  fail "the damaged shard's task does not say why"

echo "$((failures == 0 ? 1 : 0)) passed, $failures failed"
[ "$failures" = 0 ]
