#!/usr/bin/env bash
# The whole system on this machine, as root: a stand-in cluster with one
# volume, the module loaded by tavotool through the stand-in modprobe, the
# volume attached as a loop device with an ext4 file system, a file written
# and read back across a remount, the device listed, and everything torn
# down again. Usage: scripts/demo.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${TAVO_BUILD:-$src/build}

if [ "${1:-}" != "--no-build" ]; then
  scripts/test.sh --build-only
fi
if [ "$(id -u)" != 0 ]; then
  echo "demo: needs root (FUSE mount, loop device, mount)" >&2
  exit 2
fi
for t in tavo-cluster tavotool tavo-host tavo-modprobe; do
  [ -x "$build/$t" ] || { echo "demo: $build/$t is missing" >&2; exit 2; }
done

root=$(mktemp -d /tmp/tavo-demo.XXXXXX)
cluster_pid=""
loop=""
mnt="$root/mnt"
step() { printf '\n== %s\n' "$*"; }

cleanup() {
  set +e
  mountpoint -q "$mnt" && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  if [ -f "$root/.host.lock" ]; then
    TAVO_ROOT=$root "$build/tavotool" --remove-all >/dev/null 2>&1
    pid=$(cat "$root/.host.lock" 2>/dev/null)
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do mountpoint -q "$root/.host" || break; sleep 0.1; done
    mountpoint -q "$root/.host" && umount -l "$root/.host"
  fi
  if [ -n "$cluster_pid" ]; then
    echo quit >&3 2>/dev/null
    exec 3>&-
    wait "$cluster_pid" 2>/dev/null
  fi
  rm -rf "$root"
}
trap cleanup EXIT

step "stand-in cluster: 3 stores, volume vol1 of 256 pages (64 MiB), 2 replicas"
cat >"$root/cluster.conf" <<CONF
group demo
manager 127.0.0.1 8454
multicast off
stores 3
volume vol1 1
layer vol1 1 256 2 1,2,3
CONF
mkfifo "$root/cluster.in"
"$build/tavo-cluster" "$root/cluster.conf" <"$root/cluster.in" >"$root/cluster.log" 2>&1 &
cluster_pid=$!
exec 3>"$root/cluster.in"
for _ in $(seq 100); do grep -q . "$root/cluster.log" && break; sleep 0.1; done
cat "$root/cluster.log"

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
unicast_list = 127.0.0.1
access_mode = rw
CONF
cat "$root/etc/tavo.conf"

export TAVO_ROOT=$root
step "tavotool --add-all (loads the module through modprobe)"
"$build/tavotool" --add-all

blk=""
for _ in $(seq 300); do
  blk=$(ls "$root"/sys/dev/block/ 2>/dev/null | head -n1 || true)
  [ -n "$blk" ] && break
  sleep 0.1
done
[ -n "$blk" ] || { echo "demo: the volume never came online" >&2; exit 1; }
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
sync
umount "$mnt"
mount "$loop" "$mnt"
cmp "$root/data" "$mnt/data"
echo "read back: identical"

step "tavotool --list, --status 0"
"$build/tavotool" --list
set +e
"$build/tavotool" --status 0
status=$?
set -e
echo "exit code (the device state): $status"

step "teardown"
umount "$mnt"
losetup -d "$loop"
loop=""
"$build/tavotool" --remove-all
echo "demo: done"
