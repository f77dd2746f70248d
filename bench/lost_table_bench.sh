#!/usr/bin/env bash
# Whole-process benchmark of the search for FAT volumes on a disk whose
# master boot record is lost, side by side with testdisk's search on the
# same disk:
#
#   torvalite --headless --dry-run, STEP 1 up to the list of the volumes
#   found (message 56)                       against  testdisk /cmd DISK partition_i386,analyze,search
#
# The disk is a sparse 64 GB image with three FAT volumes of mkfs.fat (a
# FAT32 at sector 2048, a FAT16 after it, a FAT32 at 40 GB), a few files in
# each by mtools, and sector 0 cleared.  Both programs read the same file
# with the page cache warm; every figure is the median of --runs runs, and
# the ratio is printed beside its goal.  Beside the times it prints how many
# of the three volumes each program found.
#
# Usage: bench/lost_table_bench.sh [--runs N] [--torvalite PATH]
#   (scripts/bench.sh runs it with its own build and run count)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
torvalite=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --torvalite) torvalite=$2; shift ;;
    *) echo "usage: bench/lost_table_bench.sh [--runs N] [--torvalite PATH]" >&2; exit 2 ;;
  esac
  shift
done
[ "$runs" -ge 1 ] || { echo "lost_table_bench.sh: --runs needs at least 1" >&2; exit 2; }
source bench/disks.sh
if [ -z "$torvalite" ]; then
  bench_build build/release --target torvalite
  torvalite=$PWD/build/release/torvalite
fi
for tool in sfdisk mkfs.fat mcopy testdisk; do
  command -v "$tool" >/dev/null || { echo "lost_table_bench.sh: $tool is needed (scripts/setup.sh)" >&2; exit 1; }
done

bench_work torva-lost-bench

# The disk: start and size (sectors), FAT bits and cluster size of each
# volume (mkfs.fat would take its cluster size from the whole disk's).
disk=$work/disk.img
volumes=(
  "2048 4194304 32 8"
  "8390656 2097152 16 64"
  "83886080 8388608 32 8"
)
partitions=()
for v in "${volumes[@]}"; do
  read -r start size bits _ <<<"$v"
  type=0c
  [ "$bits" = 16 ] && type=06
  partitions+=("start=$start, size=$size, type=$type")
done
bench_disk "$disk" 64G "${partitions[@]}"
mkdir -p "$work/files"
for n in 1 2 3 4 5; do head -c $((n * 3000)) /dev/urandom >"$work/files/FILE$n.BIN"; done
for v in "${volumes[@]}"; do
  read -r start size bits cluster <<<"$v"
  bench_format "$disk" "$start" "$size" -F "$bits" -s "$cluster"
  mcopy -i "$disk@@$((start * 512))" "$work/files"/* ::/
done
dd if=/dev/zero of="$disk" bs=512 count=1 conv=notrunc status=none

# Runs a command once and sets T (seconds, wall clock); `ok` lists the exit
# statuses it may end with.
measure() {
  local ok=$1 t0 t1 status
  shift
  t0=$EPOCHREALTIME
  set +e
  "$@" >"$work/out" 2>&1 </dev/null
  status=$?
  set -e
  t1=$EPOCHREALTIME
  if ! grep -qw -- "$status" <<<"$ok"; then
    echo "lost_table_bench.sh: '$*' ended with status $status:" >&2
    tail -5 "$work/out" >&2
    exit 1
  fi
  T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
}

# STEP 1 up to the list: "1" starts it, Enter acknowledges message 5 and
# then message 56, whose answer puts it in the log; the script then runs
# out at the next question (exit status 3).
keys="1,enter,enter"
ours=() theirs=()
measure "3" "$torvalite" --headless --dry-run --disk "$disk" --keys "$keys" --log "$work/scan.log"
(cd "$work" && measure "0" testdisk /log /cmd "$disk" partition_i386,analyze,search)
for ((i = 0; i < runs; i++)); do
  measure "3" "$torvalite" --headless --dry-run --disk "$disk" --keys "$keys"
  ours+=("$T")
  measure "0" testdisk /cmd "$disk" partition_i386,analyze,search
  theirs+=("$T")
done

# What each found: the volumes message 56 lists, and the FAT partitions of
# the last table testdisk offers to write (its log's last interface_write()
# list, one line a partition, up to a blank line).
listed=$(grep '"number":56' "$work/scan.log" | grep -o 'at sector [0-9]*' | awk '{print $3}' | paste -sd ' ' || true)
found=$(awk '/^interface_write\(\)/ {n = 0; list = 1; next} /^$/ {list = 0} list && /FAT/ {n++} END {print n + 0}' \
  "$work/testdisk.log")

ratio=$(awk -v a="$(printf '%s\n' "${ours[@]}" | median)" -v b="$(printf '%s\n' "${theirs[@]}" | median)" \
  'BEGIN { printf "%.3f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0 ? "met" : "NOT MET") }')
echo
echo "== lost table: 64 GB sparse disk, FAT volumes at sectors 2048, 8390656 and 83886080, sector 0 cleared"
printf '  %-34s %10s %10s %7s\n' "median of $runs (s)" "torvalite" "testdisk" "ratio"
printf '  %-34s %10.3f %10.3f %6sx   goal <= 1.0x  %s\n' "scan to the list vs search" \
  "$(printf '%s\n' "${ours[@]}" | median)" "$(printf '%s\n' "${theirs[@]}" | median)" "$ratio" "$verdict"
echo "  volumes found: torvalite $(wc -w <<<"$listed") of 3 (at ${listed:-none}), testdisk $found of 3"
if [ "$(wc -w <<<"$listed")" -lt 3 ]; then
  echo "  the scan reaches the sectors of the cylinders the BIOS reports (1024 at most, 8.4 GB at 255 heads):"
  echo "  the volume at 40 GB lies beyond them, so the time is that of a scan of the first 8.4 GB"
fi
