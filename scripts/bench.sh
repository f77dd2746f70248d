#!/usr/bin/env bash
# Builds the optimised program and runs every benchmark under bench/, each
# printing its own rates and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF -DTORVA_BENCH=ON
cmake --build build/release -j "$(nproc)"
for bench in build/release/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
