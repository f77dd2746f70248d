// STEP 5: the rebuilt FAT, mirrored into areas 1 and 2 of the FAT image,
// written over the volume's two FAT copies sector by sector, one copy whole
// before the other, each sector verified as it is written; on a volume of
// one FAT copy (FatCopies), area 1 over that copy alone.  The directory
// clusters the orphan recovery changed (held in memory since STEP 2) are
// written first; when one of them fails no FAT sector is written.
//
// The image's two areas lie back to back and are written back to back from
// the first FAT sector (FAT 32: the reserved-sector count; FAT12/FAT16:
// sector 1).  On FAT 32 the information sector follows the FAT written:
// when it carries both signatures and its free count or next-free hint is
// not the rebuilt FAT's, it is written with the two counted again, after
// the FAT copies.  Nothing else is written.  A volume whose boot record does not
// give exactly its FAT copies (two, or the one the disk showed in STEP 1),
// whose FATs do not start where the writer would put
// them, or whose FAT area does not lie inside the volume is not written at
// all: the write is refused (message 44), so that no sector
// outside the volume's FAT area is ever touched.  The same holds for a FAT
// rebuilt with a geometry that is not the volume's: a FAT12/FAT16 root
// directory of other than 512 entries, a boot record in memory whose
// layout contradicts the one on the disk (BootRecordFitsVolume), or FAT
// copies on the disk that begin elsewhere in the area than where the
// writer puts them (a FAT size that is not the volume's).
#pragma once

struct AppContext;
struct LogicalDrive;

// 0 when every sector was written; -1 when the buffer could not be
// allocated (reported already), when the volume is refused (message 44),
// when a held directory cluster could not be written (message 46, no FAT
// sector written), or when a FAT sector write failed or a move from the
// image failed (message 21 with "has NOT"; the sectors before it are
// written), or when the information sector could not be written after
// the FAT (message 18).
[[nodiscard]] int WriteRebuiltFAT32(AppContext* ctx, LogicalDrive* drive);
[[nodiscard]] int WriteRebuiltFAT95(AppContext* ctx, LogicalDrive* drive);
