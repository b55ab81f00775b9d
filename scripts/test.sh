#!/usr/bin/env bash
# Builds everything and runs all tests. Installs missing Debian packages when
# run as root. Usage: scripts/test.sh [--sanitize | --tsan | --build-only]
# --tsan builds and runs only the kernel stand-in's and the platform's tests
# under ThreadSanitizer; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libfuse3-dev fuse3 mount e2fsprogs fio"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
  else
    echo "missing packages:$missing (run as root to install them)" >&2
  fi
fi

build=build
flags=()
targets=()
run_tests=1
case "${1:-}" in
--build-only)
  run_tests=0
  ;;
--sanitize)
  build=build-asan
  flags=(-DTAVO_SANITIZE=ON -DTAVO_BENCH=OFF)
  ;;
--tsan)
  build=build-tsan
  flags=(-DTAVO_TSAN=ON -DTAVO_BENCH=OFF)
  targets=(--target test_kernel test_linux test_sockets)
  # halt_on_error: the first race ends the test program, so ctest fails.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
  ;;
esac

cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" "${targets[@]}"
if [ "$run_tests" = 1 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi
