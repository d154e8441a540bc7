#!/usr/bin/env bash
# Runs the etcd bench (xant_etcd_bench) in each setting of the members, one
# after another, for bench/report.py's section on several machines:
#
#   bench/etcd-runs.sh PROGRAM OUT_DIR [benchmark flags...]
#
# Settings: one member and three members, each with its data on disk
# (ETCD_BENCH_DISK, default /var/tmp) and on a tmpfs (ETCD_BENCH_TMPFS,
# default /dev/shm; skipped when that folder is missing). etcd syncs its
# log before it answers a write, so the disk rows carry the storage's cost
# and the tmpfs rows the protocol's alone. ETCD_BENCH_MEMBERS lists the
# member counts (default "1 3"). With XANT_BENCH_ETCD set (the endpoints of
# a cluster already running) there is one run, against that cluster.
#
# The program starts and removes its own members (on free loopback ports,
# in a private folder under the data folder). Each setting leaves
# OUT_DIR/etcd-<place>-<members>.json, or, when it could not run,
# OUT_DIR/etcd-<place>-<members>.why with the reason; the report prints
# either. The script itself fails only on a bad command line, so that
# make bench goes on without etcd.
set -uo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 PROGRAM OUT_DIR [benchmark flags...]" >&2
  exit 2
fi
program=$1
out=$2
shift 2
mkdir -p "$out" || exit 2
rm -f "$out"/etcd-*.json "$out"/etcd-*.why "$out"/etcd-*.log

settings=()
if [[ -n "${XANT_BENCH_ETCD:-}" ]]; then
  settings=("external 0 -")
else
  for members in ${ETCD_BENCH_MEMBERS:-1 3}; do
    settings+=("disk $members ${ETCD_BENCH_DISK:-/var/tmp}")
    tmpfs=${ETCD_BENCH_TMPFS:-/dev/shm}
    if [[ -d "$tmpfs" ]]; then
      settings+=("tmpfs $members $tmpfs")
    else
      echo "no folder $tmpfs: the rows with the data on a tmpfs are left out" \
        >"$out/etcd-tmpfs-$members.why"
    fi
  done
fi

for setting in "${settings[@]}"; do
  read -r place members folder <<<"$setting"
  name="$out/etcd-$place-$members"
  if [[ ! -x "$program" ]]; then
    echo "the etcd bench was not built (it needs grpc++, protoc and grpc_cpp_plugin:" \
      "scripts/install-deps.sh installs them)" >"$name.why"
    continue
  fi
  flags=()
  if [[ "$place" != external ]]; then
    flags=("--etcd-members=$members" "--etcd-data=$folder")
  fi
  if [[ "$place" == external ]]; then
    echo "== etcd bench: the cluster of XANT_BENCH_ETCD ($XANT_BENCH_ETCD)"
  else
    echo "== etcd bench: $members member(s), data under $folder"
  fi
  "$program" "${flags[@]}" "$@" --benchmark_out="$name.json" --benchmark_out_format=json \
    2>"$name.log"
  status=$?
  if [[ $status -ne 0 ]]; then
    cat "$name.log" >&2
    why=$(grep -h '^xant_etcd_bench: ' "$name.log" | tail -n 1 | sed 's/^xant_etcd_bench: //')
    echo "${why:-xant_etcd_bench ended with status $status (see $name.log)}" >"$name.why"
    # A run that failed half-way is no figure.
    rm -f "$name.json"
  fi
done
exit 0
