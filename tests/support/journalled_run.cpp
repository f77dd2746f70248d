/*
 * Attaches an image with its journal to an emulated machine, sends each write through INT 13h and
 * ends the journal, stopping at the first step that fails.
 */
#include "tests/support/journalled_run.h"

namespace test {

bool WriteSectors(pc::Emulator& machine, SectorWrite write) {
    pc::Regs r;
    r.setAh(0x03);
    // AL counts whole sectors: 1024 bytes give 2.
    r.setAl(static_cast<uint8_t>(write.bytes.size() / 512));
    // Sector numbers in CL start at 1, so lba 0 goes in as 1.
    r.setCl(static_cast<uint8_t>(write.lba + 1));
    r.setDl(0x80);
    r.ptr = write.bytes.data();
    machine.Interrupt(0x13, r);
    return !r.carry;
}

std::string JournalledRun(const std::filesystem::path& image, pc::DiskGeometry geometry,
                          const std::filesystem::path& journal, std::vector<SectorWrite> writes) {
    pc::Emulator machine;
    pc::DiskOptions options;
    options.disks.push_back(pc::DiskSpec{image.string(), geometry});
    options.journal = journal.string();
    if (std::string error = pc::AttachDisks(machine, options); !error.empty()) {
        return error;
    }
    for (SectorWrite& write : writes) {
        // Kept for the message, since the write is moved away.
        const unsigned lba = write.lba;
        if (!WriteSectors(machine, std::move(write))) {
            return "the write from sector " + std::to_string(lba) + " failed";
        }
    }
    return pc::FinishJournal(machine);
}

}  // namespace test
