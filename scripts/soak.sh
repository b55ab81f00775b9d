#!/usr/bin/env bash
# The fault soak through the host (tests/host/soak_test.cpp) for as long as
# asked: store kills and restarts, two-store kills, chain cycles, manager
# silence and layout re-sends on a seeded schedule printed at start, while a
# write-and-verify workload with a pattern of each pass's own runs on a loop
# device. Prints the figures (faults by kind, data written and verified,
# lost and stale writes, I/O errors, longest stall, host memory) and exits
# non-zero on any lost or stale write.
# Usage: scripts/soak.sh [minutes (30)] [replicas (3)] [seed (random)]
# Needs root, /dev/fuse and loop devices (the test skips otherwise). The
# build directory is TAVO_BUILD (build); TAVO_SOAK_NO_BUILD=1 skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVO_BUILD:-build}
if [ -z "${TAVO_SOAK_NO_BUILD:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j 6 --target test_host tavo-cluster tavo-modprobe tavo-ctl-prog
fi
export TAVO_SOAK_MINUTES=${1:-30}
export TAVO_SOAK_REPLICAS=${2:-3}
export TAVO_SOAK_SEED=${3:-$(( (RANDOM << 15 | RANDOM) + 1 ))}
echo "soak: TAVO_SOAK_MINUTES=$TAVO_SOAK_MINUTES TAVO_SOAK_REPLICAS=$TAVO_SOAK_REPLICAS TAVO_SOAK_SEED=$TAVO_SOAK_SEED"
exec "$build/test_host" --gtest_filter='Soak.*'
