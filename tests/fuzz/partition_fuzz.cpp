// The partition walk of STEP 1 over a disk whose partition sectors (and any
// other sectors) come from the input: the check of every sector read, the
// rebuild in memory after the user's answers, the drive list in letter
// order, and the write of STEP 3 for every rebuilt sector.  A write may only
// put a rebuilt partition sector back where the walk read it.
//
// Input: cylinders - 1 (16 bits, up to 1023), heads - 1, sectors per track
// - 1 (one byte each), the answers (16 bits), the diagnostic partition's
// megabytes (a signed byte), then records of cylinder (16 bits), head,
// sector and 512 bytes: a sector of the disk.  The disk is as large as its
// geometry; every sector no record gives is zero.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "app/context.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    pc::DiskGeometry g;
    g.cylinders = static_cast<uint16_t>(1 + in.U16() % 1024);
    g.heads = static_cast<uint16_t>(1 + in.Byte() % 255);
    g.sectors = static_cast<uint16_t>(1 + in.Byte() % 63);
    const uint16_t answers = in.U16();
    const auto megabytes = static_cast<int8_t>(in.Byte());

    fuzz::Machine m(answers);
    const uint64_t sectors = uint64_t{g.cylinders} * g.heads * g.sectors;
    fuzz::FuzzStore* store = m.Attach(std::make_unique<fuzz::FuzzStore>(nullptr, sectors), g);
    while (in.Left() > 0) {
        const uint16_t cylinder = in.U16();
        const uint8_t head = in.Byte();
        const uint8_t sector = in.Byte();
        const auto bytes = in.Take(512);
        if (cylinder < g.cylinders && head < g.heads && sector >= 1 && sector <= g.sectors) {
            store->Patch((uint64_t{cylinder} * g.heads + head) * g.sectors + sector - 1, bytes);
        }
    }

    fuzz::RunProgramCode([&] { m.started = m.StartProgram(); });
    if (!m.started) {
        return 0;
    }
    diagnosticPartitionMegabytes = megabytes;
    AppContext* ctx = appContext;
    fuzz::RunProgramCode([&] {
        if (BuildPhysicalDriveList(ctx) != 0) {
            return;
        }
        for (ListNode* node = ctx->physicalDrives; node != nullptr; node = node->next) {
            auto* drive = static_cast<PhysicalDrive*>(node->data);
            // The sector at the start of the disk, checked with either option.
            const std::vector<uint8_t> first = store->SectorNow(0);
            (void)CheckPartitionSector(drive, first.data(), CheckWithRelativeTest);
            (void)CheckPartitionSector(drive, first.data(), CheckWithoutRelativeTest);
            WalkPartitionChain(ctx, drive);
        }
        OrderLogicalDrives(ctx);
        AssignDriveIndexes(ctx->logicalDrives);
        (void)DriveListJson(ctx);
        if (!store->writes.empty()) {
            fuzz::Fail("the partition walk wrote to the disk");
        }
        // STEP 3 for every rebuilt sector: only the sector the walk read
        // from that cylinder's head 0, sector 1 may be written.
        for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
            const auto* volume = static_cast<const LogicalDrive*>(node->data);
            (void)HasFatVolume(volume);
            if ((volume->partitionStatus & StatusRebuilt) == 0) {
                continue;
            }
            const size_t before = store->writes.size();
            WritePartitionSector(volume);
            const uint64_t lba = uint64_t{volume->geometry.chainCylinder} * g.heads * g.sectors;
            fuzz::ExpectWritesWithin(*store, before, lba, lba, "STEP 3");
            if (std::find(store->reads.begin(), store->reads.end(), lba) == store->reads.end()) {
                fuzz::Fail("STEP 3 wrote sector %llu, which the walk never read", static_cast<unsigned long long>(lba));
            }
        }
    });
    return 0;
}
