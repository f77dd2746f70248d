#!/usr/bin/env bash
# Whole-process benchmarks of the wizard on volumes made by mkfs.fat and
# mtools, measured side by side with the outside tools in the same run:
#
#   STEP 1            torvalite (STEP 1, then quit)   against  fsck.fat -n
#   whole repair      torvalite (STEP 1 to STEP 5 of  against  dd bs=4M of the disk,
#                     a disk whose two FATs are lost)          warm and cold
#   peak memory       torvalite (either run)          against  fsck.fat -n
#   lost table        torvalite (STEP 1 to the list   against  testdisk's search
#                     of the FAT volumes found on a            (bench/lost_table_bench.sh)
#                     64 GB disk whose table is lost)
#
# Every figure is the median of --runs runs (5 by default) and every ratio is
# printed beside its goal.  Each timed repair runs on a fresh sparse copy of
# the damaged disk (the copy is not timed).  Cold figures drop the image from
# the page cache first (posix_fadvise DONTNEED, through dd's nocache flag).
# Warm figures drop every other image of the benchmark from the page cache
# first, so that the image being measured is alone in competing for it (the
# 8 GB volume's four images do not all fit in the cache of a 23 GB machine);
# an image a run reads whole is read until all of it is in the cache
# (fincore), and a warm run that read from the disk all the same, or lost
# pages of its image, is run again.
#
# The volumes are made once into a cache outside the work tree
# (TORVA_BENCH_CACHE, default ~/.cache/torva-bench) as sparse files and kept.
# After the whole-process figures come the project's own micro benchmarks
# (bench/micro_*: in-process loops on volumes of the project's own image
# builder, each with its own counters; none of them is a goal).
#
# Usage: scripts/bench.sh [--quick] [--runs N] [--no-micro] [--only NAME]
#   --quick     two small volumes and 5 runs: about a minute (without the
#               lost table, whose testdisk search takes half a minute a run)
#   --no-micro  skip the micro benchmarks
#   --only NAME only the volume NAME (see the table below), or lost-table
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
runs=5
micro=1
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --no-micro) micro=0 ;;
    --only) only=$2; shift ;;
    *) echo "usage: scripts/bench.sh [--quick] [--runs N] [--no-micro] [--only NAME]" >&2; exit 2 ;;
  esac
  shift
done
[ "$runs" -ge 5 ] || { echo "bench.sh: medians need at least 5 runs" >&2; exit 2; }

if [ -z "${TORVA_BENCH_NO_SETUP:-}" ]; then
  bash scripts/setup.sh
fi
source bench/disks.sh
build=build/release
bench_build "$build"
torvalite=$root/$build/torvalite

cache=${TORVA_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/torva-bench}
mkdir -p "$cache"
bench_work torva-bench

# The volumes: name, FAT bits, cylinders of a 255-head, 63-sector disk (the
# partition takes all of it from sector 63), directories, files in each, and
# mkfs.fat's options beside -F.  File sizes run from 0 to 9,000 bytes; every
# directory of 200 files takes two clusters, so the whole repair of a FAT32
# volume finds as many lost directory clusters as there are directories.
# FAT16 volumes have the DOS layout (one reserved sector, 512 root entries,
# the cluster size DOS gives the size): STEP 1 rebuilds mkfs.fat's boot
# sector, and with its own aligned layout the rebuilt record would point the
# FAT checks at the wrong sectors, so that STEP 1 would measure nothing.
if [ "$quick" = 1 ]; then
  echo "quick: small volumes, whose runs are mostly start-up; the goals are for the full table"
  volumes=(
    "fat16-100m 16 13 10 200 -s 4 -R 1 -r 512 -a"
    "fat32-600m 32 77 25 200"
  )
else
  volumes=(
    "fat16-500m 16 64 100 200 -s 16 -R 1 -r 512 -a"
    "fat16-2g 16 261 250 200 -s 64 -R 1 -r 512 -a"
    "fat32-2g 32 261 250 200"
    "fat32-8g 32 1000 1000 200"
  )
fi

# Version of the way the volumes below are made: a change of it remakes them.
recipe=3
sectorsPerTrack=63
heads=255

# Writes `dirs` directories of `files` files each under $1 (plain 8.3 names,
# contents of a repeated letter, sizes spread over 0 to 9,000 bytes).
make_tree() {
  perl -e '
    my ($top, $dirs, $files) = @ARGV;
    mkdir $top or die "$top: $!";
    for my $d (1 .. $dirs) {
      my $dir = sprintf("%s/D%04d", $top, $d);
      mkdir $dir or die "$dir: $!";
      for my $f (1 .. $files) {
        my $size = ($d * 7919 + $f * 37) % 9000;
        open(my $fh, ">", sprintf("%s/F%05d.TXT", $dir, $f)) or die;
        print $fh chr(65 + $f % 26) x $size;
        close $fh;
      }
    }' "$@"
}

# The disk, its volume alone (for fsck.fat, which reads a volume, not a
# partitioned disk) and the same disk with both FAT copies zeroed.
make_volume() {
  local name=$1 bits=$2 cylinders=$3 dirs=$4 files=$5
  shift 5
  local dir=$cache/$name-r$recipe
  [ -f "$dir/done" ] && return 0
  echo "making $name (once, into $dir) ..." >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  local sectors=$((cylinders * heads * sectorsPerTrack))
  local volumeSectors=$((sectors - sectorsPerTrack))
  local type=06
  [ "$bits" = 32 ] && type=0c
  bench_disk "$dir/disk.img" $((sectors * 512)) "start=$sectorsPerTrack, type=$type"
  bench_format "$dir/disk.img" "$sectorsPerTrack" "$volumeSectors" -F "$bits" "$@"
  make_tree "$work/tree-$name" "$dirs" "$files"
  mcopy -s -i "$dir/disk.img@@$((sectorsPerTrack * 512))" "$work/tree-$name"/* ::/
  rm -rf "$work/tree-$name"
  # The volume alone, as fsck.fat reads it.
  dd if="$dir/disk.img" of="$dir/volume.img" bs=4M iflag=skip_bytes skip=$((sectorsPerTrack * 512)) \
    conv=sparse status=none
  # Both FAT copies lost: every sector of both zeroed but for the first
  # eight bytes of each (entries 0 and 1, the media and end marks), which
  # leave the copies' starts to be seen.  Without them the disk shows no FAT
  # size, and STEP 4 refuses the boot record rebuilt for mkfs.fat's volume.
  cp --sparse=always "$dir/disk.img" "$dir/lost-fats.img"
  local reserved fats fatSectors
  reserved=$(boot_field "$dir/volume.img" 0 14 2)
  fats=$(boot_field "$dir/volume.img" 0 16 1)
  fatSectors=$(boot_field "$dir/volume.img" 0 22 2)
  [ "$fatSectors" = 0 ] && fatSectors=$(boot_field "$dir/volume.img" 0 36 4)
  dd if=/dev/zero of="$dir/lost-fats.img" bs=512 seek=$((sectorsPerTrack + reserved)) \
    count=$((fats * fatSectors)) conv=notrunc status=none
  local k
  for ((k = 0; k < fats; k++)); do
    dd if="$dir/disk.img" of="$dir/lost-fats.img" bs=8 count=1 iflag=skip_bytes oflag=seek_bytes \
      skip=$(((sectorsPerTrack + reserved + k * fatSectors) * 512)) \
      seek=$(((sectorsPerTrack + reserved + k * fatSectors) * 512)) conv=notrunc status=none
  done
  fsck.fat -n "$dir/volume.img" | tail -1 > "$dir/fsck.txt"
  touch "$dir/done"
}

# Key scripts.  STEP 1 asks of a mkfs.fat volume: Enter acknowledges
# message 5 (the drives are found); a FAT16 boot sector of mkfs.fat opens the
# kind dialog (Enter takes WIN 95) and its rebuild asks message 33 (n); a
# FAT32 one asks message 33 (n).  Then Enter on the STEP 1 banner, and either
# the quit question (Esc, y) or the rest of the repair: STEP 2 rebuilds (r),
# judges GOOD (g, Enter) and is left (Esc, Enter on its banner), STEPs 3 to
# 5 with their banners, and the restart (e, Enter).
step1_keys() { if [ "$1" = 32 ]; then echo "1,enter,n,enter"; else echo "1,enter,enter,n,enter"; fi; }
quit_keys="esc,y"
repair_tail="2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter"

# Runs a command once: sets T (seconds, wall clock), M (the child's peak
# resident memory in kB) and I (the blocks it read from the disk), both from
# its rusage.  Its output goes to $work/out.
measure() {
  local t0 t1 status
  t0=$EPOCHREALTIME
  set +e
  /usr/bin/time -f "%M %I" -o "$work/rss" "$@" >"$work/out" 2>&1
  status=$?
  set -e
  t1=$EPOCHREALTIME
  if [ $status -ne 0 ]; then
    echo "bench.sh: '$*' ended with status $status:" >&2
    tail -5 "$work/out" >&2
    exit 1
  fi
  T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  read -r M I < <(tail -1 "$work/rss")
}

# Reads a file whole into the page cache (a sparse file's holes too, which
# the kernel fills with pages of zeros on the first read) until all of it is
# there, and sets R to 1 when it is, 0 when five reads could not keep it (the
# cache too small for it beside what the machine's other programs hold).  An
# image larger than what the cache keeps of a file read once pushes its own
# first pages out on its first read, and stays once it has been read again.
# Without fincore (util-linux-extra) R stays 1 after one read, and only the
# disk reads are checked.
warm_up() {
  local _
  for _ in 1 2 3 4 5; do
    cat "$1" >/dev/null
    in_cache "$1"
    [ "$R" = 0 ] || return 0
  done
}
in_cache() {
  R=1
  command -v fincore >/dev/null || return 0
  local resident size
  read -r resident size < <(fincore -b -n -o RES,SIZE "$1")
  [ "$resident" -ge "$size" ] || R=0
}

# The files a command reads besides its disk: its program, the libraries
# the loader maps for it (ldd), and the wizard's data files.  A warm-up of a
# large image can push them out of the page cache; they are read after it.
program_files() {
  local program
  program=$(command -v "$1")
  printf '%s\n' "$program" /etc/ld.so.cache
  ldd "$program" | awk '$3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  if [ "$program" = "$torvalite" ]; then printf '%s\n' "$root/$build/data"/*; fi
}

# A warm run reads nothing from the disk, and one that reads an image whole
# has all of it in the page cache before and after: reading a hole pushed
# out of the cache costs a page of zeros, which no disk read shows.  A run
# that was not warm (pages pushed out by another program) is run again, up
# to twice; one that still is not is kept and counted in `readRuns`, which
# its figure names, so that no warm figure passes for warm when it was not.
#   measure_warm IMAGE RETRY COMMAND...
# IMAGE is the file the command reads whole, warmed up before each try ("":
# none, the previous run warmed what it reads), and the command's own files
# after it; RETRY is run before each further try (a repair runs on a fresh
# copy again, as each does).
readRuns=0
measure_warm() {
  local image=$1 retry=$2 try warm
  shift 2
  for try in 1 2 3; do
    [ "$try" = 1 ] || "$retry"
    R=1
    [ -z "$image" ] || warm_up "$image"
    warm=$R
    program_files "$1" | xargs cat >/dev/null
    measure "$@"
    [ -z "$image" ] || in_cache "$image"
    [ "$I" = 0 ] && [ "$warm" = 1 ] && [ "$R" = 1 ] && return 0
  done
  readRuns=$((readRuns + 1))
}
# The note for a warm figure some of whose runs were not warm.
warm_note() { [ "$1" = 0 ] || printf '   (%s warm runs read from the disk or lost cached pages)' "$1"; }

# Every step of a logged run ended with result 0, up to `last`.
steps_passed() {
  local log=$1 last=$2 s
  for ((s = 1; s <= last; s++)); do
    grep -q "\"event\":\"step\",\"step\":$s,\"result\":0" "$log" || return 1
  done
}

# Drops a file from the page cache (its pages written out, as dirty ones
# stay).
drop_cache() { dd if="$1" iflag=nocache count=0 status=none; }

# Drops from the page cache every image of the benchmark's cache but those
# named: the images the next timed runs do not read.
cache_only() {
  local image keep
  for image in "$cache"/*/*.img; do
    for keep in "$@"; do [ "$image" = "$keep" ] && continue 2; done
    drop_cache "$image"
  done
}

# The damaged disk copied afresh for a repair: written out, so that no run
# shares the machine with its write-back, and alone in the page cache.
fresh_copy() {
  rm -f "$work/repair.img"
  cp --sparse=always "$dir/lost-fats.img" "$work/repair.img"
  sync "$work/repair.img"
  cache_only
}

verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "NOT MET") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

row() {  # label ours theirs goal [note]
  local r
  r=$(ratio "$2" "$3")
  printf '  %-34s %10s %10s %6sx   goal <= %sx  %s%s\n' "$1" "$2" "$3" "$r" "$4" "$(verdict "$r" "$4")" "${5:-}"
}

med() { printf '%s\n' "$@" | median; }
fmt() { printf '%.3f' "$1"; }

failed=0
for spec in "${volumes[@]}"; do
  read -r name bits cylinders dirs files mkfs <<<"$spec"
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  # shellcheck disable=SC2086 # mkfs.fat's options, one word each
  make_volume "$name" "$bits" "$cylinders" "$dirs" "$files" $mkfs
  dir=$cache/$name-r$recipe
  echo
  echo "== $name: FAT$bits, $(($(stat -c %s "$dir/disk.img") / 1000000)) MB disk, fsck.fat: $(sed 's/.*: //' "$dir/fsck.txt")"

  s1=() s1m=() fk=() fkm=() rp=() rpm=() rpc=() dw=() dc=()
  # One run of each first, so that every warm figure is warm; the images
  # they do not read leave the page cache.
  cache_only "$dir/disk.img" "$dir/volume.img"
  measure fsck.fat -n "$dir/volume.img"
  measure "$torvalite" --headless --dry-run --disk "$dir/disk.img" --keys "$(step1_keys "$bits"),$quit_keys" \
    --log "$work/step1.log"
  if ! steps_passed "$work/step1.log" 1; then
    echo "  STEP 1 did not pass (keys out of step with the questions?): $work/step1.log" >&2
    cat "$work/step1.log" >&2
    exit 1
  fi
  readRuns=0
  for ((i = 0; i < runs; i++)); do
    measure_warm "" : "$torvalite" --headless --dry-run --disk "$dir/disk.img" --keys "$(step1_keys "$bits"),$quit_keys"
    s1+=("$T") s1m+=("$M")
    measure_warm "" : fsck.fat -n "$dir/volume.img"
    fk+=("$T") fkm+=("$M")
  done
  step1Read=$readRuns readRuns=0
  if [ "$bits" = 32 ]; then
    keys="$(step1_keys "$bits"),$repair_tail"
    for ((i = 0; i < runs; i++)); do
      # Warm: the repair and then dd on the same fresh copy, read whole just
      # before each of the two (a fresh copy's holes are not in the page
      # cache until they are read), the repair's writes put out before dd.
      fresh_copy
      measure_warm "$work/repair.img" fresh_copy \
        "$torvalite" --headless --disk "$work/repair.img" --keys "$keys" --log "$work/repair.log"
      rp+=("$T") rpm+=("$M")
      sync "$work/repair.img"
      measure_warm "$work/repair.img" : dd if="$work/repair.img" of=/dev/null bs=4M
      dw+=("$T")
      # Cold: a fresh copy dropped from the page cache.
      fresh_copy
      drop_cache "$work/repair.img"
      measure "$torvalite" --headless --disk "$work/repair.img" --keys "$keys" --log "$work/repair.log"
      rpc+=("$T")
      sync "$work/repair.img"
      drop_cache "$work/repair.img"
      measure dd if="$work/repair.img" of=/dev/null bs=4M
      dc+=("$T")
    done
    # What the repair made of the volume is judged by the tests (fsck.fat
    # on this one would spend minutes on the many same names that the lost
    # directory clusters bring into the root); here it must have run
    # through.
    if ! steps_passed "$work/repair.log" 5; then
      echo "  the repair did not pass STEP 1 to STEP 5: $work/repair.log" >&2
      failed=1
    fi
    rm -f "$work/repair.img"
  fi

  fsck_kb=$(med "${fkm[@]}")
  printf '  %-34s %10s %10s %7s\n' "median of $runs (s, MB)" "torvalite" "other" "ratio"
  row "STEP 1 vs fsck.fat -n" "$(fmt "$(med "${s1[@]}")")" "$(fmt "$(med "${fk[@]}")")" 0.5 "$(warm_note "$step1Read")"
  row "peak memory, STEP 1 vs fsck.fat" "$(mb "$(med "${s1m[@]}")")" "$(mb "$fsck_kb")" 1.0
  if [ "$bits" = 32 ]; then
    row "repair, warm vs dd bs=4M warm" "$(fmt "$(med "${rp[@]}")")" "$(fmt "$(med "${dw[@]}")")" 1.5 \
      "$(warm_note "$readRuns")"
    printf '  %-34s %10s %10s %6sx   (beside it, no goal)\n' "repair, cold vs dd bs=4M cold" \
      "$(fmt "$(med "${rpc[@]}")")" "$(fmt "$(med "${dc[@]}")")" "$(ratio "$(med "${rpc[@]}")" "$(med "${dc[@]}")")"
    row "peak memory, repair vs fsck.fat" "$(mb "$(med "${rpm[@]}")")" "$(mb "$fsck_kb")" 1.0
  fi
done

if [ "$quick" = 0 ] && { [ -z "$only" ] || [ "$only" = lost-table ]; }; then
  bash bench/lost_table_bench.sh --runs "$runs" --torvalite "$torvalite" || failed=1
fi

if [ "$micro" = 1 ]; then
  echo
  echo "== micro benchmarks (in-process loops on the project's own volumes; their ratios are not the goals)"
  for bench in "$build"/bench/micro_*; do
    echo "-- $(basename "$bench")"
    "$bench"
  done
fi
exit $failed
