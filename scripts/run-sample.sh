#!/usr/bin/env bash
# The main job: set up, build, make a sample disk whose FATs were both
# destroyed after its files were written, and repair it with the wizard.
# With a display the wizard opens in a window (take STEP 1 to STEP 5 by
# hand); without one it runs headless through scripts/sample.keys (STEP 1,
# STEP 2 with the rebuild and the verdict GOOD, STEPs 3 to 5, then the
# restart; each Enter acknowledges a message box), leaving
# a PNG of every screen in out/shots/ and the session log in out/session.log.
# Before and after, fsck.fat and mtools show what the volume looks like.
#
# Options, when given, are mkvolume's and make the sample disk instead of
# the bundled one, e.g. a 64 GB disk with its files past 8 GB:
#   scripts/run-sample.sh --size 64G --fat 32 --place-at 9G --sample --damage zero-fats
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF -DTORVA_BENCH=OFF
cmake --build build/release -j "$(nproc)"

out=out
rm -rf "$out/shots"
mkdir -p "$out/shots"
sample=(--size-mb 200 --fat 16 --style win95 --sample --damage zero-fats)
if [ "$#" -gt 0 ]; then
  sample=("$@")
fi
build/release/tools/image/mkvolume --out "$out/sample.img" "${sample[@]}"

echo
echo "=== The sample disk before the repair"
bash scripts/volume-report.sh "$out/sample.img" || true

run=(build/release/torvalite --disk "$out/sample.img" --journal "$out/sample.journal" --log "$out/session.log")
rm -f "$out/sample.journal"
if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then
  echo
  echo "=== The wizard opens in a window: take STEP 1 to STEP 5, then FINISH."
  "${run[@]}" || true
else
  echo
  echo "=== The wizard, headless, through scripts/sample.keys"
  "${run[@]}" --headless --script scripts/sample.keys --shots "$out/shots"
  echo "screens: $(ls "$out/shots" | wc -l) PNG files in $out/shots"
fi

echo
echo "=== The sample disk after the repair"
bash scripts/volume-report.sh "$out/sample.img"
echo
echo "Session log: $out/session.log.  To put the disk back as it was:"
echo "  build/release/torvalite --undo $out/sample.journal"
