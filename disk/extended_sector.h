// A damaged extended partition sector that the partition walk reads where
// its link's LBA fields say rather than at the start of a cylinder (the
// chains of today's tools, aligned to 1 MiB).  The cylinder layouts of the
// rebuild do not fit such a sector, so it is rebuilt only from what the
// disk confirms: the FAT volume behind it, found by its boot record and
// its FAT copies, and the sound partition sector of the chain that leads
// to the next volume found.  So is a damaged sector at the start of a
// cylinder whose volume does not lie where the cylinder layouts put it
// (parted's chains under its own geometry of 4 heads and 32 sectors).
#pragma once

#include <cstdint>

struct AppContext;
struct LogicalDrive;
struct PhysicalDrive;

// How far before a found volume the partition sector that describes it is
// looked for: tools put it 2048 sectors (sfdisk), 128 (parted) or one
// track (DOS) before its volume.
constexpr uint32_t ChainSectorSearchWindow = 4096;

// The walk's step for the damaged sector of `record`, read from the walk's
// `chainSector` of `drive`, reached through the link entry `arriving` (16
// bytes: the master boot record's extended entry, or the link of the
// sector before).  When the disk confirms a volume behind the sector, the
// record holds the rebuilt sector for STEP 3 (bit 31, written back to the
// same absolute sector), message 57 says what it holds, and the result is
// true; otherwise the record stays as it was.  Nothing is written here.
[[nodiscard]] bool RebuildExtendedSectorFromVolumes(const AppContext* ctx, const PhysicalDrive* drive,
                                                    const uint8_t* arriving, LogicalDrive* record);

// Message 58: the damaged sector of `record` at the walk's `chainSector`
// is left as it is, since the disk does not confirm what it held.
void TellExtendedSectorLeftAlone(const PhysicalDrive* drive, const LogicalDrive* record);

// True when a FAT boot record lies where the cylinder layouts of the
// rebuild put the volume of the partition sector at the walk's
// `chainSector`: head 1, sector 1 of its cylinder (DOS's chains).
[[nodiscard]] bool VolumeWhereCylinderLayoutPutsIt(const PhysicalDrive* drive);

// The sound partition sector of the chain that describes the volume at
// absolute sector `volumeStart`: the last one between `from` and the
// volume, at most ChainSectorSearchWindow sectors before it, whose FAT
// entry starts there.  Its absolute sector in `found` and the end of its
// entry (exclusive) in `volumeEnd`; false when there is none.
[[nodiscard]] bool FindChainSectorBefore(const PhysicalDrive* drive, uint32_t from, uint32_t volumeStart,
                                         uint32_t* found, uint32_t* volumeEnd);
