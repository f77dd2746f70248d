// The repair of one volume from STEP 1 to STEP 5, over a sound volume whose
// boot record (on FAT32 also its information sector and backup), first FAT
// sectors and master boot record come from the input (the boot target's
// input): STEP 1 as the wizard runs it, the FAT rebuild of STEP 2, then the
// writes of STEPs 3, 4 and 5 for whatever was rebuilt.
//
// Whatever the boot record claims, the repair must not write over the
// volume's files: while the master boot record is the sound one, STEP 2
// writes only in the data area (the FAT32 orphan recovery), STEP 3 nothing,
// STEP 4 only the boot record's sectors and STEP 5 only the FAT area that
// the sound volume has; and a FAT that STEP 5 writes gives every chain of
// the tree that either FAT copy still told.
#include <cstddef>
#include <cstdint>

#include "app/context.h"
#include "app/main.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "rebuild/fat_rebuild.h"
#include "rebuild/fat_write.h"
#include "tests/fuzz/fuzz_support.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::VolumeRun run = fuzz::StartVolumeRun(in, &fuzz::SoundVolume::bootSectors);
    if (!run.machine->started) {
        return 0;
    }
    AppContext* ctx = appContext;
    const fuzz::SoundVolume& v = *run.volume;
    const uint64_t first = v.firstSector;
    const uint64_t last = first + v.layout.totalSectors - 1;
    bool soundMbr = true;
    for (const uint64_t lba : run.patched) {
        soundMbr = soundMbr && lba != 0;
    }
    fuzz::RunProgramCode([&] {
        if (RunStep1(ctx) != 0 || ctx->selectedDrive == nullptr) {
            return;
        }
        if (!run.store->writes.empty()) {
            fuzz::Fail("STEP 1 wrote to the disk");
        }
        LogicalDrive* drive = ctx->selectedDrive;
        const bool fat32 = drive->kind == KindFat32;
        size_t from = 0;
        if (fat32) {
            BuildFAT32(ctx, drive);
        } else {
            BuildFAT95(ctx, drive);
        }
        if (soundMbr) {
            fuzz::ExpectWritesWithin(*run.store, from, first + v.layout.firstDataSector, last, "STEP 2");
        }
        from = run.store->writes.size();
        if ((drive->partitionStatus & StatusRebuilt) != 0) {
            WritePartitionSector(drive);
            if (soundMbr && run.store->writes.size() != from) {
                fuzz::Fail("STEP 3 wrote over a sound master boot record");
            }
        }
        from = run.store->writes.size();
        if ((drive->bootStatus & StatusRebuilt) != 0) {
            (void)(fat32 ? WriteFat32BootRecord(drive) : WriteFat16BootSector(drive));
            if (soundMbr) {
                // The sectors of the boot record the volume really has.
                const bool soundFat32 = v.layout.fat == diskimage::FatBits::Fat32;
                for (size_t i = from; i < run.store->writes.size(); ++i) {
                    const uint64_t at = run.store->writes[i] - first;
                    const bool own = run.store->writes[i] >= first &&
                                     (soundFat32 ? at <= 2 || (at >= BackupBootSector && at <= BackupBootSector + 2)
                                                 : at == 0);
                    if (!own) {
                        fuzz::Fail("STEP 4 wrote volume sector %lld", static_cast<long long>(at));
                    }
                }
            }
        }
        from = run.store->writes.size();
        if ((drive->fatStatus & StatusRebuilt) != 0) {
            (void)(fat32 ? WriteRebuiltFAT32(ctx, drive) : WriteRebuiltFAT95(ctx, drive));
            if (soundMbr) {
                const uint32_t fatEnd = fat32 ? v.layout.firstDataSector : v.layout.RootStart();
                fuzz::ExpectWritesWithin(*run.store, from, first + v.layout.FatStart(1), first + fatEnd - 1, "STEP 5");
                if (run.store->writes.size() != from) {
                    fuzz::ExpectChainsKept(*run.store, v, run.patched, "STEP 5");
                }
            }
        }
    });
    return 0;
}
