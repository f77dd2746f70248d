// The FAT rebuild of STEP 2 and the write of STEP 5 over a sound volume
// whose first FAT sectors and directory sectors come from the input, with
// the FAT image loaded as STEP 1 leaves it.  The rebuilt FAT must hold no
// loop; the rebuild writes nothing (the FAT32 orphan recovery holds its
// directory changes), STEP 5 only the held directory clusters of the data
// area and the two FAT copies, and on FAT32 after them the information
// sector.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/context.h"
#include "disk/drives.h"
#include "platform/bytes.h"
#include "rebuild/fat_rebuild.h"
#include "rebuild/fat_write.h"
#include "tests/fuzz/fuzz_support.h"
#include "volume/boot.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

// Entry `cluster` of area 1 of the image, as a link: the next cluster, or 0
// when the value names no cluster of the volume.
uint32_t Link(const std::vector<uint8_t>& image, const LogicalDrive* drive, uint32_t cluster, uint32_t last) {
    uint32_t value = 0;
    if (drive->kind == KindFat32) {
        value = LoadU32(image.data(), size_t{cluster} * 4) & 0x0FFFFFFFu;
    } else if (IsFat12Volume(drive)) {
        const uint16_t pair = LoadU16(image.data(), cluster + cluster / 2);
        value = cluster % 2 != 0 ? pair >> 4 : pair & 0x0FFFu;
    } else {
        value = LoadU16(image.data(), size_t{cluster} * 2);
    }
    return value >= 2 && value <= last ? value : 0;
}

// Fails the run when a chain of the rebuilt FAT comes back to itself.
void ExpectNoLoop(fuzz::Machine& m, const LogicalDrive* drive) {
    const std::vector<uint8_t>* image = m.machine.Xms()->Block(drive->fatImageHandle);
    if (image == nullptr) {
        fuzz::Fail("the FAT image is gone after the rebuild");
    }
    const uint32_t last = drive->kind == KindFat32 ? LastFatCluster32(drive) : LastFatCluster95(drive);
    // 0: not reached yet, else the start cluster of the walk that reached it.
    std::vector<uint32_t> reached(size_t{last} + 1, 0);
    for (uint32_t start = 2; start <= last; ++start) {
        uint32_t c = start;
        while (c != 0 && reached[c] == 0) {
            reached[c] = start;
            c = Link(*image, drive, c, last);
        }
        if (c != 0 && reached[c] == start) {
            fuzz::Fail("the rebuilt FAT loops at cluster %u", c);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::VolumeRun run = fuzz::StartVolumeRun(in, &fuzz::SoundVolume::fatAndDirectorySectors);
    if (!run.machine->started) {
        return 0;
    }
    auto drive = fuzz::VolumeRecord(run);
    AppContext* ctx = appContext;
    const diskimage::FatLayout& layout = run.volume->layout;
    const uint64_t first = run.volume->firstSector;
    fuzz::RunProgramCode([&] {
        const bool fat32 = drive->kind == KindFat32;
        if ((fat32 ? LoadCurrentFAT32(ctx, drive.get()) : LoadCurrentFAT95(ctx, drive.get())) != 0) {
            return;
        }
        size_t writes = run.store->writes.size();
        if (fat32) {
            BuildFAT32(ctx, drive.get());
        } else {
            BuildFAT95(ctx, drive.get());
        }
        fuzz::ExpectWritesWithin(*run.store, writes, 1, 0, "the FAT rebuild");
        if (drive->fatStatus != StatusRebuilt) {
            return;
        }
        ExpectNoLoop(*run.machine, drive.get());
        const std::vector<uint8_t> infoBefore = run.store->SectorNow(first + 1);
        writes = run.store->writes.size();
        (void)(fat32 ? WriteRebuiltFAT32(ctx, drive.get()) : WriteRebuiltFAT95(ctx, drive.get()));
        // The held directory clusters first, all in the data area, then the
        // FAT copies and nothing else.
        const uint64_t fatFirst = first + layout.FatStart(1), fatEnd = fatFirst + 2 * layout.fatSectors;
        size_t i = writes;
        for (; i < run.store->writes.size() && run.store->writes[i] >= fatEnd; ++i) {
            if (run.store->writes[i] < first + layout.firstDataSector ||
                run.store->writes[i] >= first + layout.totalSectors) {
                fuzz::Fail("STEP 5 wrote directory sector %llu outside the data area",
                           static_cast<unsigned long long>(run.store->writes[i]));
            }
        }
        // On FAT32 a signed information sector may follow, once both copies
        // are written whole.
        std::vector<uint64_t> written(run.store->writes.begin() + static_cast<std::ptrdiff_t>(i),
                                      run.store->writes.end());
        if (fat32 && !written.empty() && written.back() == first + 1) {
            if (written.size() != 2 * uint64_t{layout.fatSectors} + 1) {
                fuzz::Fail("STEP 5 wrote the information sector after %zu FAT sectors", written.size() - 1);
            }
            if (!FsInfoSigned(infoBefore.data())) {
                fuzz::Fail("STEP 5 wrote over sector 1, which held no signed information sector");
            }
            written.pop_back();
        }
        for (const uint64_t lba : written) {
            if (lba < fatFirst || lba >= fatEnd) {
                fuzz::Fail("STEP 5 wrote sector %llu, outside the FAT copies %llu-%llu",
                           static_cast<unsigned long long>(lba), static_cast<unsigned long long>(fatFirst),
                           static_cast<unsigned long long>(fatEnd - 1));
            }
        }
        UnLoadCurrentFAT(ctx, drive.get());
    });
    return 0;
}
