#!/usr/bin/env bash
# Runs the setup of docs/cluster.md's quick start as the page gives it (a
# CA and certificates made with openssl, one etcd member on loopback with
# TLS, a preferences file per "machine"), on free ports in place of the
# page's, and then has the two machines meet on one file through xantctl.
# Exit 77 (skipped) without etcd, openssl or python3.
#
#   run_cluster_quickstart.sh PAGE XANTCTL WORK
set -euo pipefail
page=$1 xantctl=$2 work=$3
for tool in etcd openssl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing"; exit 77; }
done
rm -rf "$work" && mkdir -p "$work/tmp"
etcd_pid_file=""
holder=""
finish() {
  [[ -n "$holder" ]] && kill "$holder" 2>/dev/null
  [[ -n "$etcd_pid_file" && -s "$etcd_pid_file" ]] && kill "$(cat "$etcd_pid_file")" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*"; [[ -n "$etcd_pid_file" ]] && tail -n 20 "$(dirname "$etcd_pid_file")/etcd.log"; exit 1; }

# Two free loopback ports for the page's client and peer ports.
read -r client_port peer_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

# The page's setup: the ```sh blocks of the quick start without a prompt.
python3 - "$page" "$client_port" "$peer_port" >"$work/setup.sh" <<'PY'
import re, sys
page, client, peer = sys.argv[1:]
text = open(page).read()
start = text.index("## A quick start")
section = text[start:text.index("\n## ", start + 1)]
blocks = [b for b in re.findall(r"```sh\n(.*?)```", section, re.S) if not b.startswith("$ ")]
if len(blocks) < 3:
    sys.exit("the quick start has %d setup blocks, not 3" % len(blocks))
script = "\n".join(blocks).replace("23790", client).replace("23800", peer)
print("set -e\n" + script + "\npwd > \"$QUICKSTART_DIR\"")
PY
export TMPDIR=$work/tmp QUICKSTART_DIR=$work/folder
# The member's start waits for its log line; bounded here so that a member
# that never serves fails the test instead of hanging it.
timeout 60 bash "$work/setup.sh" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "the setup"; }
cd "$(cat "$QUICKSTART_DIR")"
etcd_pid_file=$PWD/etcd.pid
[[ -f machine-a.plist && -f machine-b.plist ]] || fail "no preferences files"

"$xantctl" check --prefs machine-a.plist >check.out 2>&1 || { cat check.out; fail "check"; }
grep -q ": sound$" check.out || { cat check.out; fail "check did not say sound"; }

# Machine A holds a write lock until its standard input ends; its command
# says when it holds it, and the test waits for that line.
echo data >shared.dat
mkfifo hold-in hold-out
"$xantctl" hold --prefs machine-a.plist --lock w:0:100 shared.dat -- sh -c 'echo held; cat >/dev/null' \
  <hold-in >hold-out 2>&1 &
holder=$!
exec 3>hold-in
read -r line <hold-out || fail "machine a's hold ended before it held"
[[ $line == held ]] || fail "machine a's hold said: $line"

set +e
"$xantctl" hold --prefs machine-b.plist -n --lock r:50:10 shared.dat -c true 2>conflict.out
status=$?
set -e
[[ $status == 1 ]] || { cat conflict.out; fail "machine b's conflicting lock exited $status, not 1"; }
grep -q "XantLockConflict" conflict.out || { cat conflict.out; fail "no conflict named"; }
"$xantctl" hold --prefs machine-b.plist -n --lock r:200:100 shared.dat -c true ||
  fail "machine b could not lock a range that nobody holds"
"$xantctl" status --prefs machine-b.plist -n -o TYPE,START,END >status.out
grep -q "WRITE *0 *99" status.out || { cat status.out; fail "status does not show machine a's lock"; }

exec 3>&-  # machine a's command ends, and its hold lets go
wait "$holder" || fail "machine a's hold failed"
holder=""
"$xantctl" hold --prefs machine-b.plist -n --lock w:0:10 shared.dat -c true ||
  fail "machine b could not lock what machine a let go"
echo "the quick start of docs/cluster.md works: two machines met on one file"
