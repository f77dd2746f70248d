// The FAT checks of STEP 1 over a sound volume whose first FAT sectors and
// directory sectors come from the input: they load the FAT image, build the
// directory tree and walk every chain through both copies.  They only read:
// a write fails the run.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "volume/fat_check.h"
#include "volume/kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::VolumeRun run = fuzz::StartVolumeRun(in, &fuzz::SoundVolume::fatAndDirectorySectors);
    if (!run.machine->started) {
        return 0;
    }
    auto drive = fuzz::VolumeRecord(run);
    const size_t writes = run.store->writes.size();
    fuzz::RunProgramCode([&] { (void)(drive->kind == KindFat32 ? CheckFAT32(drive.get()) : CheckFAT95(drive.get())); });
    if (run.store->writes.size() != writes) {
        fuzz::Fail("the FAT checks wrote to the disk");
    }
    return 0;
}
