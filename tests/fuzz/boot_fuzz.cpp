// The boot record validation as STEP 1 runs it, over a sound volume whose
// boot record (on FAT32 also its information sector and backup), first FAT
// sectors and master boot record come from the input: the file-system kind,
// the validation, the rebuild in memory of a damaged boot record, the FAT
// checks and the load of the work drive's FAT; then the write of STEP 4.
// STEP 1 only reads; STEP 4 writes the boot record's own sectors alone.
#include <cstddef>
#include <cstdint>

#include "app/context.h"
#include "app/main.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "platform/bytes.h"
#include "tests/fuzz/fuzz_support.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/kind.h"

namespace {

// The absolute sector where the volume's partition entry starts it.
uint64_t VolumeStart(const LogicalDrive* drive) {
    const uint8_t* entry = VolumePartitionEntry(drive);
    uint16_t cylinder = 0;
    uint16_t sector = 0;
    UnpackChs(LoadU16(entry, 2), &cylinder, &sector);
    const PhysicalDrive& g = drive->geometry;
    return (uint64_t{cylinder} * g.heads + entry[1]) * g.sectorsPerTrack + sector - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::VolumeRun run = fuzz::StartVolumeRun(in, &fuzz::SoundVolume::bootSectors);
    if (!run.machine->started) {
        return 0;
    }
    AppContext* ctx = appContext;
    fuzz::RunProgramCode([&] {
        if (RunStep1(ctx) != 0 || ctx->selectedDrive == nullptr) {
            return;
        }
        if (!run.store->writes.empty()) {
            fuzz::Fail("STEP 1 wrote to the disk");
        }
        LogicalDrive* drive = ctx->selectedDrive;
        if ((drive->bootStatus & StatusRebuilt) == 0 || VolumePartitionEntry(drive) == nullptr) {
            return;
        }
        const uint64_t start = VolumeStart(drive);
        if (drive->kind == KindFat32) {
            (void)WriteFat32BootRecord(drive);
        } else {
            (void)WriteFat16BootSector(drive);
        }
        for (const uint64_t lba : run.store->writes) {
            const uint64_t at = lba - start;
            const bool own =
                lba >= start &&
                (at <= 2 || (drive->kind == KindFat32 && at >= BackupBootSector && at <= BackupBootSector + 2));
            if (!own) {
                fuzz::Fail("STEP 4 wrote sector %llu; the volume starts at %llu", static_cast<unsigned long long>(lba),
                           static_cast<unsigned long long>(start));
            }
        }
    });
    return 0;
}
