#!/usr/bin/env bash
# Builds everything and runs all tests. Installs missing Debian packages when
# run as root. Usage: scripts/test.sh [--sanitize | --tsan | --build-only]
# ctest runs each test in a process of its own; then each test program runs
# once whole, its tests shuffled (TAVO_TEST_SEED=<seed> repeats an order).
# --tsan builds and runs every test program that starts threads under
# ThreadSanitizer, with no suppressions; any report, in a test program or in
# a process it started, fails the run.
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
  # halt_on_error: the first race ends the test program, so ctest fails.
  # The reports go to files as well: a process that a test starts (host,
  # cluster, tool) may die of one without its test noticing. Any report
  # fails the run, when it ends.
  tsan_reports="$PWD/$build/tsan-reports"
  rm -rf "$tsan_reports"
  mkdir -p "$tsan_reports"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_reports/report${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
  tsan_check() {
    local status=$?
    if [ -n "$(ls -A "$tsan_reports")" ]; then
      cat "$tsan_reports"/* >&2
      echo "ThreadSanitizer reports in $tsan_reports" >&2
      status=1
    fi
    exit "$status"
  }
  trap tsan_check EXIT
  ;;
esac

# Each test program once more as one process with its tests shuffled: no
# test may depend on the order of the others or on what they leave behind.
# The seed is printed; TAVO_TEST_SEED=<seed> repeats that order.
run_whole_shuffled() {
  local seed=${TAVO_TEST_SEED:-$((RANDOM % 99999 + 1))}
  local out="$build/whole-runs" listed p n progs=() failed=0
  rm -rf "$out"
  mkdir -p "$out"
  # The programs this configuration's ctest runs, as built.
  listed=$(ctest --test-dir "$build" -N -V | sed -n 's/^.*Test command: //p')
  for p in "$build"/test_*; do
    [ -f "$p" ] && [ -x "$p" ] || continue
    if grep -qF "/$(basename "$p") " <<<"$listed"; then progs+=("$p"); fi
  done
  echo "each test program whole, shuffled: --gtest_shuffle --gtest_random_seed=$seed (TAVO_TEST_SEED=$seed repeats it)"
  for p in "${progs[@]}"; do
    (
      n=$(basename "$p")
      start=$SECONDS
      rc=0
      timeout -k 10 900 "$p" --gtest_shuffle --gtest_random_seed="$seed" >"$out/$n.log" 2>&1 || rc=$?
      echo "$rc" >"$out/$n.rc"
      if [ "$rc" = 0 ]; then echo "  $n passed in $((SECONDS - start)) s"; else echo "  $n FAILED ($rc) in $((SECONDS - start)) s"; fi
    ) &
  done
  wait
  for p in "${progs[@]}"; do
    n=$(basename "$p")
    [ "$(cat "$out/$n.rc")" = 0 ] && continue
    failed=1
    echo "---- $n, seed $seed ($out/$n.log):"
    { grep -E '^\[  FAILED  \]|Failure$|Sanitizer|runtime error' "$out/$n.log" || tail -n 30 "$out/$n.log"; } | head -n 40
  done
  if [ "$failed" = 1 ]; then
    echo "a whole-program run failed; repeat it with: $build/<program> --gtest_shuffle --gtest_random_seed=$seed" >&2
    return 1
  fi
}

cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" "${targets[@]}"
if [ "$run_tests" = 1 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
  run_whole_shuffled
fi
