// The emulated fixed disks: image files or block devices behind the BIOS
// fixed-disk service (INT 13h), with fault injection, an in-memory overlay
// for dry runs and a journal of overwritten sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/seam.h"

namespace pc {

class Emulator;

struct DiskGeometry {
    uint16_t cylinders = 0;
    uint16_t heads = 0;
    uint16_t sectors = 0;
};

struct DiskSpec {
    std::string path;
    std::optional<DiskGeometry> geometry;  // PATH:C/H/S
};

// A range of absolute sectors (LBA) of one disk (0 = the first --disk).
struct SectorRange {
    int disk = 0;
    uint32_t first = 0;
    uint32_t last = 0;
};

struct DiskOptions {
    std::vector<DiskSpec> disks;
    std::vector<SectorRange> badSectors;   // reads and writes fail
    std::vector<SectorRange> failVerify;   // verifies fail
    bool dryRun = false;                   // writes stay in memory
    std::string journal;                   // old sector contents saved here
};

// Opens every disk of the options and attaches it to the machine in order.
// Returns an error text for the user, or an empty string.
std::string AttachDisks(Emulator& machine, const DiskOptions& options);

// Puts back every sector saved in a journal; the number of sectors
// restored, or -1 with an error text in `error`.
long UndoJournal(const std::string& journalPath, std::string& error);

// INT 13h as the machine answers it.
void BiosDiskService(Emulator& machine, Regs& regs);

}  // namespace pc
