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
// the tree that either FAT copy still told.  Nor may a step change what it
// writes over where the disk is sound: a sector of the master boot record
// or the boot record that the input left as the sound volume has it must
// still hold those bytes after every step, and so must a FAT sector whose
// two copies the input left sound.
#include <cstddef>
#include <cstdint>
#include <vector>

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

namespace {

std::vector<uint8_t> SoundSector(const fuzz::SoundVolume& v, uint64_t lba) {
    const auto at = v.image->begin() + static_cast<std::ptrdiff_t>(lba * 512);
    return std::vector<uint8_t>(at, at + 512);
}

// The sectors of the sound structures that the input did not change: the
// master boot record, the boot record's sectors, and the FAT sectors whose
// copies both are as the sound volume has them.
std::vector<uint64_t> SoundStructureSectors(const fuzz::SoundVolume& v, const fuzz::FuzzStore& store) {
    auto sound = [&](uint64_t lba) { return store.SectorNow(lba) == SoundSector(v, lba); };
    std::vector<uint64_t> sectors;
    const uint64_t first = v.firstSector;
    const bool fat32 = v.layout.fat == diskimage::FatBits::Fat32;
    std::vector<uint64_t> boot = {0, first};
    if (fat32) {
        boot.insert(boot.end(), {first + 1, first + 2, first + BackupBootSector, first + BackupBootSector + 1,
                                 first + BackupBootSector + 2});
    }
    for (const uint64_t lba : boot) {
        if (sound(lba)) {
            sectors.push_back(lba);
        }
    }
    for (uint32_t k = 0; k < v.layout.fatSectors; ++k) {
        const uint64_t one = first + v.layout.FatStart(1) + k;
        const uint64_t two = first + v.layout.FatStart(2) + k;
        if (sound(one) && sound(two)) {
            sectors.insert(sectors.end(), {one, two});
        }
    }
    return sectors;
}

void ExpectSoundSectorsKept(const fuzz::SoundVolume& v, const fuzz::FuzzStore& store,
                            const std::vector<uint64_t>& sectors, const char* step) {
    for (const uint64_t lba : sectors) {
        if (store.SectorNow(lba) != SoundSector(v, lba)) {
            fuzz::Fail("%s changed sector %lld of a sound structure", step, static_cast<long long>(lba));
        }
    }
}

}  // namespace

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
    const std::vector<uint64_t> sound = SoundStructureSectors(v, *run.store);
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
        ExpectSoundSectorsKept(v, *run.store, sound, "STEP 2");
        from = run.store->writes.size();
        if ((drive->partitionStatus & StatusRebuilt) != 0) {
            WritePartitionSector(drive);
            if (soundMbr && run.store->writes.size() != from) {
                fuzz::Fail("STEP 3 wrote over a sound master boot record");
            }
        }
        ExpectSoundSectorsKept(v, *run.store, sound, "STEP 3");
        from = run.store->writes.size();
        if ((drive->bootStatus & StatusRebuilt) != 0) {
            (void)(fat32 ? WriteFat32BootRecord(drive) : WriteFat16BootSector(drive));
            if (soundMbr) {
                // The sectors of the boot record the volume really has.
                const bool soundFat32 = v.layout.fat == diskimage::FatBits::Fat32;
                for (size_t i = from; i < run.store->writes.size(); ++i) {
                    const uint64_t at = run.store->writes[i] - first;
                    const bool own =
                        run.store->writes[i] >= first &&
                        (soundFat32 ? at <= 2 || (at >= BackupBootSector && at <= BackupBootSector + 2) : at == 0);
                    if (!own) {
                        fuzz::Fail("STEP 4 wrote volume sector %lld", static_cast<long long>(at));
                    }
                }
            }
        }
        ExpectSoundSectorsKept(v, *run.store, sound, "STEP 4");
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
        ExpectSoundSectorsKept(v, *run.store, sound, "STEP 5");
    });
    return 0;
}
