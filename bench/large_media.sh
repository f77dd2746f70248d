#!/usr/bin/env bash
# Whole-process benchmark of STEP 1 and of the whole repair on large sparse
# FAT32 disks: sfdisk puts one partition at sector 2048, mkfs.fat formats it
# (4 KB clusters on the 64 GB disk, its default on the 256 GB one), mtools
# copies a tree of directories and files to clusters past 8 GB (mtools
# starts at the FSInfo sector's next-free hint, so nothing before is
# written), and both FAT copies are zeroed by punching holes.  For each disk
# it prints the time and peak host memory of STEP 1 alone and of STEP 1 to
# STEP 5, the extended memory the volume needs (its FAT image, three times
# the FAT, and the link checks' map, once more), which both runs are given
# as their whole --xms-kb, and fsck.fat -n's peak memory on the same volume
# before the damage;
# then whether the repair held: STEP 5 completed, fsck.fat -n clean on the
# result and every file read back byte for byte.
#
# Usage: bench/large_media.sh [--sizes "64 256"] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
sizes="64 256"
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "usage: bench/large_media.sh [--sizes \"64 256\"] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done
source bench/disks.sh
[ -x "$build/torvalite" ] || bench_build "$build" --target torvalite
torvalite=$PWD/$build/torvalite
bench_work torva-large
first=2048

# Field of the volume's boot sector: offset, width in bytes.
field() { boot_field "$1" "$first" "$2" "$3"; }

make_disk() {  # image, size in GB, mkfs.fat options
  local image=$1 gb=$2 options=$3
  bench_disk "$image" "${gb}G" "start=$first, type=c"
  # shellcheck disable=SC2086 # mkfs.fat's options, one word each
  bench_format "$image" "$first" $(( gb * 1024 * 1024 * 2 - first )) -F 32 $options
  local spc reserved fat fsinfo data cluster
  spc=$(field "$image" 13 1); reserved=$(field "$image" 14 2); fat=$(field "$image" 36 4); fsinfo=$(field "$image" 48 2)
  data=$(( reserved + 2 * fat ))
  cluster=$(( (9 * 1024 * 1024 * 2 - data) / spc + 2 ))  # 9 GB into the volume
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((cluster & 255)) $(((cluster >> 8) & 255)) $(((cluster >> 16) & 255)) $(((cluster >> 24) & 255)))" |
    dd of="$image" bs=1 seek=$(( (first + fsinfo) * 512 + 492 )) conv=notrunc status=none
  local v="$image@@$((first * 512))" d f
  head -c 300000 /dev/urandom > "$work/blob"
  for d in $(seq 1 20); do
    mmd -i "$v" "::/DIR$d"
    for f in $(seq 1 30); do
      head -c "$(file_size "$d" "$f")" "$work/blob" > "$work/file"
      mcopy -i "$v" "$work/file" "::/DIR$d/F$f.BIN"
    done
  done
  mcopy -i "$v" "$work/blob" ::/BIG.BIN
  echo "$fat"
}

file_size() { echo $(( ($1 * 977 + $2 * 131) % 9000 + 1 )); }  # of DIRd/Ff.BIN

files_back() {  # mtools volume: every file byte for byte as make_disk copied it
  local v=$1 d f
  mcopy -n -i "$v" ::/BIG.BIN "$work/back" 2>/dev/null && cmp -s "$work/back" "$work/blob" || return 1
  for d in $(seq 1 20); do
    for f in $(seq 1 30); do
      mcopy -n -i "$v" "::/DIR$d/F$f.BIN" "$work/back" 2>/dev/null &&
        cmp -s "$work/back" <(head -c "$(file_size "$d" "$f")" "$work/blob") || return 1
    done
  done
}

timed() {  # label, command...
  local label=$1 seconds peak
  shift
  /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>&1 || true
  read -r seconds peak < <(tail -1 "$work/time")
  printf '  %-13s %8s s %10s KB peak\n' "$label" "$seconds" "$peak"
}

step1="1,enter,n,esc,y"
whole="1,enter,n,enter,2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter,esc,y"
for gb in $sizes; do
  options=""
  [ "$gb" = 64 ] && options="-s 8"
  image=$work/disk$gb.img
  fat=$(make_disk "$image" "$gb" "$options")
  # The extended memory the repair needs: the FAT image (three copies' worth)
  # and the map of the link checks (one more), with 4 MB for the message
  # texts, the pictures and the directory tree; both runs get just that.
  xms_kb=$(( 4 * fat / 2 + 4096 ))
  echo "FAT32 on a ${gb} GB disk (mkfs.fat ${options:-defaults}): FAT of $(( fat / 2048 )) MB," \
       "FAT image in extended memory $(( 3 * fat / 2048 )) MB, runs within --xms-kb $xms_kb"
  if command -v losetup >/dev/null && loop=$(losetup -r -f --show -o $((first * 512)) "$image" 2>/dev/null); then
    timed "fsck.fat -n" fsck.fat -n "$loop"
    losetup -d "$loop"
  fi
  reserved=$(field "$image" 14 2)
  fallocate -p -o $(( (first + reserved) * 512 )) -l $(( 2 * fat * 512 )) "$image"
  cp --sparse=always "$image" "$work/run.img"
  timed "STEP 1" "$torvalite" --headless --disk "$work/run.img" --xms-kb "$xms_kb" --keys "$step1"
  cp --sparse=always "$image" "$work/run.img"
  timed "whole repair" "$torvalite" --headless --disk "$work/run.img" --xms-kb "$xms_kb" --keys "$whole" \
    --log "$work/whole.log"
  # The repair is judged as the tests judge it: STEP 5 completed, fsck.fat
  # finds nothing to change, and the files read back as they were copied.
  verdict="STEP 5 not completed"
  if grep -q '"event":"step","step":5,"result":0' "$work/whole.log"; then
    verdict="STEP 5 completed"
    if [ -n "${loop:-}" ] && loop=$(losetup -r -f --show -o $((first * 512)) "$work/run.img" 2>/dev/null); then
      if fsck.fat -n "$loop" >"$work/fsck" 2>&1; then verdict="$verdict, fsck.fat -n clean"
      else verdict="$verdict, fsck.fat -n: $(tail -1 "$work/fsck")"; fi
      losetup -d "$loop"
    fi
    if files_back "$work/run.img@@$((first * 512))"; then verdict="$verdict, every file read back"
    else verdict="$verdict, files NOT read back"; fi
  fi
  echo "  repair: $verdict"
  rm -f "$image" "$work/run.img"
done
