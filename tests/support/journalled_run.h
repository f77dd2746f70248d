// The writes of a run with --journal, made in the test process: the image
// attached with the journal, sectors written through the BIOS as the program
// writes them, and the run's part of the journal ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "platform/machine.h"

namespace test {

// One INT 13h write (function 03h) to the first hard disk: `bytes`, whole
// sectors, from sector `lba` of its first track (cylinder 0, head 0).
struct SectorWrite {
    uint8_t lba = 0;
    std::vector<uint8_t> bytes;
};

// Makes the write on the machine; true when it went through.
bool WriteSectors(pc::Emulator& machine, SectorWrite write);

// Attaches `image` of `geometry` with the journal `journal`, makes the
// writes in order and ends the journal.  An empty string when every step
// went through, else what failed.
std::string JournalledRun(const std::filesystem::path& image, pc::DiskGeometry geometry,
                          const std::filesystem::path& journal, std::vector<SectorWrite> writes);

}  // namespace test
