// The directory-tree builders over a sound volume whose first FAT sectors
// and directory sectors come from the input, with the FAT image loaded as
// the checks load it.  They only read: a write fails the run.
#include <cstddef>
#include <cstdint>

#include "app/context.h"
#include "rebuild/tree.h"
#include "tests/fuzz/fuzz_support.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::VolumeRun run = fuzz::StartVolumeRun(in, &fuzz::SoundVolume::fatAndDirectorySectors);
    if (!run.machine->started) {
        return 0;
    }
    auto drive = fuzz::VolumeRecord(run);
    AppContext* ctx = appContext;
    const size_t writes = run.store->writes.size();
    fuzz::RunProgramCode([&] {
        const bool fat32 = drive->kind == KindFat32;
        if ((fat32 ? LoadCurrentFAT32(ctx, drive.get()) : LoadCurrentFAT95(ctx, drive.get())) != 0) {
            return;
        }
        DirectoryTree tree{};
        (void)(fat32 ? CreateFAT32FileTree(ctx, drive.get(), &tree) : Create95FileTree(ctx, drive.get(), &tree));
        // The storing pass never puts more elements than the counting pass
        // made room for.
        if (uint64_t{tree.dirBlockOffset} > uint64_t{tree.dirTotal} * TreeElementSize ||
            uint64_t{tree.fileBlockOffset} > uint64_t{tree.fileTotal} * TreeElementSize) {
            fuzz::Fail("tree blocks filled to %u/%u bytes for %u/%u elements", tree.dirBlockOffset,
                       tree.fileBlockOffset, tree.dirTotal, tree.fileTotal);
        }
        ClearTreeXMSMemory(ctx, &tree);
        UnLoadCurrentFAT(ctx, drive.get());
    });
    if (run.store->writes.size() != writes) {
        fuzz::Fail("the tree builders wrote to the disk");
    }
    return 0;
}
