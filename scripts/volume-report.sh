#!/usr/bin/env bash
# Shows what a disk image's first FAT volume looks like to outside tools:
# fsck.fat's verdict (read-only) and the files mtools lists.
#   scripts/volume-report.sh IMAGE
set -uo pipefail
image=$1
start=$(sfdisk -d "$image" 2>/dev/null | awk -F'[=,]' '/start=/{gsub(/ /,"",$2); print $2; exit}')
if [ -z "$start" ]; then
  echo "no partition table on $image"
  exit 1
fi
offset=$((start * 512))
volume=$(mktemp)
trap 'rm -f "$volume"' EXIT
size=$(sfdisk -d "$image" | awk -F'[=,]' '/start=/{gsub(/ /,"",$4); print $4; exit}')
dd if="$image" of="$volume" bs=512 skip="$start" count="$size" status=none
echo "== fsck.fat -n (partition at sector $start)"
fsck.fat -n "$volume" 2>&1 | sed 's/^/   /'
echo "== root directory (mtools)"
MTOOLS_SKIP_CHECK=1 mdir -a -i "$image@@$offset" ::/ 2>&1 | sed 's/^/   /'
echo "== every directory (mtools)"
MTOOLS_SKIP_CHECK=1 mdir -/ -a -i "$image@@$offset" ::/ 2>&1 | grep -A3 "Total files listed" | sed 's/^/   /'
