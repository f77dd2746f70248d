#!/usr/bin/env bash
# Shows what a disk image's first FAT volume looks like to outside tools:
# fsck.fat's verdict (read-only) and the files mtools lists.
#   scripts/volume-report.sh IMAGE
set -uo pipefail
image=$1
# A disk without a table has a FAT boot record at sector 0 (its file system
# name at 36h, or 52h on FAT32); otherwise the first partition sfdisk lists
# (of a DOS table or a GPT) holds the volume.
name() { dd if="$image" bs=1 skip="$1" count="$2" status=none | tr -d '\0'; }
if [ "$(name 54 3)" = FAT ] || [ "$(name 82 5)" = FAT32 ]; then
  start=0
  size=$(($(stat -c %s "$image") / 512))
  where="no partition table, the volume at sector 0"
else
  start=$(sfdisk -d "$image" 2>/dev/null | awk -F'[=,]' '/start=/{gsub(/ /,"",$2); print $2; exit}')
  if [ -z "$start" ]; then
    echo "no partition table on $image"
    exit 1
  fi
  size=$(sfdisk -d "$image" | awk -F'[=,]' '/start=/{gsub(/ /,"",$4); print $4; exit}')
  where="partition at sector $start"
fi
offset=$((start * 512))
volume=$(mktemp)
trap 'rm -f "$volume"' EXIT
# A sparse copy: a big practice disk holds little but holes.
dd if="$image" of="$volume" bs=1M iflag=skip_bytes,count_bytes skip="$offset" count=$((size * 512)) \
  conv=sparse status=none
echo "== fsck.fat -n ($where)"
fsck.fat -n "$volume" 2>&1 | sed 's/^/   /'
echo "== root directory (mtools)"
MTOOLS_SKIP_CHECK=1 mdir -a -i "$image@@$offset" ::/ 2>&1 | sed 's/^/   /'
echo "== every directory (mtools)"
MTOOLS_SKIP_CHECK=1 mdir -/ -a -i "$image@@$offset" ::/ 2>&1 | grep -A3 "Total files listed" | sed 's/^/   /'
