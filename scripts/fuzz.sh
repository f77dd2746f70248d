#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and fuzzes each of them for a while, all at
# once.  New inputs collect under build/fuzz/tests/fuzz/work/NAME/corpus; a
# crash, a hang or a sanitizer report leaves its input in .../found/ and ends
# the run of that target.  Copy such an input into tests/fuzz/corpus/NAME/
# so that the replay test keeps running it.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default: 600 seconds, every target
#   TORVA_FUZZ_BUILD=DIR                        another build directory
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
build=${TORVA_FUZZ_BUILD:-build/fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVA_FUZZ=ON -DTORVA_SANITIZE=ON -DTORVA_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for name in "${targets[@]}"; do
  work="$build/tests/fuzz/work/$name"
  mkdir -p "$work/corpus" "$work/found"
  "$build/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/found/" "$work/corpus" "tests/fuzz/corpus/$name" \
    >"$work/log.txt" 2>&1 &
  pids+=($!)
  echo "$name: fuzzing for $seconds s, log in $work/log.txt"
done

status=0
for i in "${!pids[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$name: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/tests/fuzz/work/$name/log.txt" | grep -o '[0-9]*$') runs)"
  else
    echo "$name: FAILED, see $build/tests/fuzz/work/$name/log.txt and $build/tests/fuzz/work/$name/found/"
    status=1
  fi
done
exit $status
