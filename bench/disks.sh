# shellcheck shell=bash
# Set-up shared by the whole-process benchmarks (sourced by scripts/bench.sh,
# bench/large_media.sh and bench/lost_table_bench.sh, from the top of the
# work tree): the release build of the program, a work directory, and sparse
# disks whose DOS partition table sfdisk writes and whose volumes mkfs.fat
# formats in place.

# Configures and builds the release program in the build directory $1, with
# the micro benchmarks beside it, as every benchmark script configures it, so
# that they share the one build directory; further arguments go to the
# build (--target torvalite builds the program alone).
bench_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF -DTORVA_BENCH=ON >/dev/null
  cmake --build "$build" -j "${TORVA_BENCH_JOBS:-$(nproc)}" "$@" >/dev/null
}

# Sets `work` to a new temporary directory named after $1, removed when the
# script ends, and lets mtools take the images' geometry as it finds it.
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export MTOOLS_SKIP_CHECK=1
}

# Makes IMAGE a sparse disk of SIZE bytes (or truncate's units: 64G) with a
# DOS partition table of the PARTITIONs given, each one line as sfdisk reads
# it ("start=2048, size=4194304, type=0c").
#   bench_disk IMAGE SIZE PARTITION...
bench_disk() {
  local image=$1 size=$2
  shift 2
  truncate -s "$size" "$image"
  { echo "label: dos"; printf '%s\n' "$@"; } | sfdisk --quiet "$image" >/dev/null
}

# Formats with mkfs.fat (its OPTIONs first: -F 32 -s 8) the volume of
# SECTORS sectors from sector START of the disk IMAGE, its hidden sectors
# START as in a partition.  A volume that ends before the disk does draws a
# warning of the size mismatch from mkfs.fat, which is kept out of the
# output unless mkfs.fat fails.
#   bench_format IMAGE START SECTORS OPTION...
bench_format() {
  local image=$1 start=$2 sectors=$3
  shift 3
  if ! mkfs.fat "$@" -h "$start" --offset="$start" "$image" $((sectors / 2)) >"$work/mkfs.out" 2>&1; then
    cat "$work/mkfs.out" >&2
    return 1
  fi
}

# A field of the boot sector of the volume from sector START of IMAGE: its
# OFFSET and WIDTH in bytes, as an unsigned number.
#   boot_field IMAGE START OFFSET WIDTH
boot_field() { od -An -t u"$4" -j $(($2 * 512 + $3)) -N "$4" "$1" | tr -d ' '; }

# The median of the numbers on the input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
