#!/usr/bin/env bash
# The whole system on this machine, as root: a stand-in cluster with one
# volume, the module loaded by tavotool through the stand-in modprobe, the
# volume attached as a loop device with an ext4 file system, a file written
# and read back across a remount, the device listed, and everything torn
# down again, on success and on any failure alike.
# Usage: scripts/demo.sh [--no-build]
# Exits 77 (skipped) without root, /dev/fuse, loop devices or the tools.
# After TAVO_DEMO_TIMEOUT seconds (300) it stops the step that runs and
# tears down.
# The module talks to its manager on port 8454, so the cluster's manager
# gets a loopback address of this run's own (TAVO_DEMO_MANAGER sets it);
# its stores take free ports.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${TAVO_BUILD:-$src/build}
PATH=$PATH:/sbin:/usr/sbin

skip() {
  echo "demo: skipped: $*" >&2
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (FUSE mount, loop device, mount)"
[ -c /dev/fuse ] || skip "no /dev/fuse"
[ -c /dev/loop-control ] || skip "no loop devices (/dev/loop-control)"

if [ "${1:-}" != "--no-build" ]; then
  scripts/test.sh --build-only
fi
for t in losetup mkfs.ext4 mount umount mountpoint; do
  command -v "$t" >/dev/null || skip "no $t"
done
for t in tavo-cluster tavotool tavo-host tavo-modprobe; do
  [ -x "$build/$t" ] || { echo "demo: $build/$t is missing" >&2; exit 2; }
done

root=$(mktemp -d /tmp/tavo-demo.XXXXXX)
cluster_pid=""
watchdog=""
loop=""
mnt="$root/mnt"
step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local n=$1
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
# The pids of a process's children, from /proc (no procps on a fresh machine).
children() {
  local f line w p
  for f in /proc/[0-9]*/stat; do
    read -r line <"$f" 2>/dev/null || continue
    read -r -a w <<<"${line##*) }"
    [ "${w[1]}" = "$1" ] || continue
    p=${f#/proc/}
    echo "${p%/stat}"
  done
}
host_running() { [ -f "$root/.host.lock" ] && ! flock -n "$root/.host.lock" true; }

cleanup() {
  local rc=$?
  set +e
  trap '' INT TERM HUP
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  mountpoint -q "$mnt" && { umount "$mnt" || umount -l "$mnt"; }
  # Every loop device on a file of this root, also one attached just before a failure.
  for l in $(losetup -n -O NAME,BACK-FILE -l 2>/dev/null | awk -v r="$root/" 'index($2, r) == 1 { print $1 }'); do
    losetup -d "$l"
  done
  if [ -f "$root/.host.lock" ]; then
    host_running && TAVO_ROOT=$root timeout 30 "$build/tavotool" --remove-all >/dev/null 2>&1
    pid=$(cat "$root/.host.lock" 2>/dev/null)
    if [ -n "$pid" ] && host_running; then
      kill -TERM "$pid" 2>/dev/null
      wait_for 200 eval '! host_running'
      host_running && kill -KILL "$pid" 2>/dev/null
      wait_for 50 eval '! host_running'
    fi
    mountpoint -q "$root/.host" && umount -l "$root/.host"
  fi
  if [ -n "$cluster_pid" ]; then
    echo quit >&3 2>/dev/null
    exec 3>&-
    wait_for 100 eval '! kill -0 "$cluster_pid" 2>/dev/null'
    kill -KILL "$cluster_pid" 2>/dev/null
    wait "$cluster_pid" 2>/dev/null
  fi
  if [ "$rc" != 0 ]; then
    for f in cluster.log .host.log; do
      [ -s "$root/$f" ] && { echo "--- $f"; tail -n 30 "$root/$f"; } >&2
    done
  fi
  # Never into a mount that could not be removed.
  if grep -q " $root[/ ]" /proc/self/mountinfo; then
    echo "demo: $root left in place: still mounted" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A manager address of this run's own: 127.x.y.1 with y from 201 to 250,
# where no test picks its managers (1 to 200, 251 to 254; never 127.0.0.1).
pick_manager() {
  local k=$1
  echo "127.$((1 + ($$ + k) % 200)).$((201 + ($$ / 200 + k) % 50)).1"
}

start_cluster() {
  local manager=$1
  cat >"$root/cluster.conf" <<CONF
group demo
manager $manager 8454
multicast off
stores 3
volume vol1 1
layer vol1 1 256 2 1,2,3
CONF
  rm -f "$root/cluster.in"
  mkfifo "$root/cluster.in"
  # Opened for reading and writing: neither side blocks, and the cluster
  # sees its end only when the script closes fd 3.
  exec 3<>"$root/cluster.in"
  "$build/tavo-cluster" "$root/cluster.conf" <"$root/cluster.in" >"$root/cluster.log" 2>&1 3>&- &
  cluster_pid=$!
  wait_for 100 eval 'grep -q "^ready" "$root/cluster.log" || ! kill -0 "$cluster_pid" 2>/dev/null'
  if grep -q "^ready" "$root/cluster.log"; then
    return 0
  fi
  kill -KILL "$cluster_pid" 2>/dev/null
  wait "$cluster_pid" 2>/dev/null || true
  cluster_pid=""
  exec 3>&-
  cat "$root/cluster.log" >&2
  return 1
}

step "stand-in cluster: 3 stores, volume vol1 of 256 pages (64 MiB), 2 replicas"
if [ -n "${TAVO_DEMO_MANAGER:-}" ]; then
  manager=$TAVO_DEMO_MANAGER
  start_cluster "$manager" || fail "the cluster did not start"
else
  for k in 0 1 2 3 4; do
    manager=$(pick_manager $k)
    start_cluster "$manager" && break
    manager=""
  done
  [ -n "$manager" ] || fail "the cluster did not start"
fi
cat "$root/cluster.log"

# The script's own children but the cluster and itself are ended, so that
# the trap runs even when a step hangs.
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "${TAVO_DEMO_TIMEOUT:-300}" &
  nap=$!
  wait "$nap"
  echo "demo: timed out" >&2
  kill -TERM $$
  for p in $(children $$); do
    [ "$p" = "$cluster_pid" ] || [ "$p" = "$BASHPID" ] || kill -TERM "$p"
  done
) &
watchdog=$!

step "configuration: $root/etc/tavo.conf"
mkdir -p "$root/etc" "$root/sbin" "$root/dev" "$mnt"
ln -s "$build/tavo-modprobe" "$root/sbin/modprobe"
cat >"$root/etc/tavo.conf" <<CONF
[device0]
type = volume
volume_name = vol1
management_group = demo
auth_group = demo
ip_bind = 127.0.0.1
use_multicast = FALSE
use_unicast = TRUE
unicast_list = $manager
access_mode = rw
CONF
cat "$root/etc/tavo.conf"

export TAVO_ROOT=$root
step "tavotool --add-all (loads the module through modprobe)"
out=$("$build/tavotool" --add-all)
echo "$out"
grep -q "Starting Device 0 .*SUCCESS" <<<"$out" || fail "the device did not start"

blk=""
online() {
  blk=$(ls "$root"/sys/dev/block/ 2>/dev/null | head -n1 || true)
  [ -n "$blk" ]
}
wait_for 300 online || fail "the volume never came online"
step "the volume is online: $root/sys/dev/block/$blk"

step "losetup, mkfs.ext4, mount"
loop=$(losetup -f --show "$root/sys/dev/block/$blk")
echo "$loop"
mkfs.ext4 -q -F "$loop"
mount "$loop" "$mnt"
df -h "$mnt" | tail -n1

step "a file of 8 MiB written, the file system remounted, the file read back"
head -c 8388608 /dev/urandom >"$root/data"
cp "$root/data" "$mnt/data"
sync -f "$mnt"  # this file system only: another one may be stuck
umount "$mnt"
mount "$loop" "$mnt"
cmp "$root/data" "$mnt/data"
echo "read back: identical"

step "tavotool --list, --status 0"
"$build/tavotool" --list
status=0
"$build/tavotool" --status 0 || status=$?
echo "exit code (the device state): $status"
[ "$status" = 1 ] || fail "device 0 is not online (state $status)"

step "teardown"
umount "$mnt"
losetup -d "$loop"
loop=""
out=$("$build/tavotool" --remove-all)
echo "$out"
grep -q "Stopping Device 0: SUCCESS" <<<"$out" || fail "device 0 did not stop"
echo "demo: done"
