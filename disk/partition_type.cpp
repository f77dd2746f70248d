/*
 * Picks the type byte by size alone below 1048576 sectors. For larger partitions it probes the
 * boot records through a temporary volume, and asks the user when that gives no answer.
 */
#include "disk/partition_type.h"

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"

uint8_t ChoosePartitionType(const PhysicalDrive* drive, uint16_t startHead, uint16_t startCylinder,
                            uint32_t sizeInSectors) {
    if (sizeInSectors < 32744) {
        return TypeFat12;
    }
    // Each limit belongs to the next type: 32743 sectors give TypeFat12, 32744 give TypeFat16Small
    // and 65535 already give TypeFat16.
    if (sizeInSectors < 65535) {
        return TypeFat16Small;
    }
    if (sizeInSectors < 1048576) {
        return TypeFat16;
    }
    // The boot records of a volume starting there tell FAT 32 from FAT16.
    DiskRequest start{};
    start.cylinder = startCylinder;
    start.head = startHead;
    start.sector = 1;
    // Without a context, a probe function or a probe volume, `probe` stays null and the question
    // at the end decides.
    const AppContext* ctx = appContext;
    const auto probeBootRecords = ctx != nullptr ? ctx->volumeProbes.probeBootRecords : nullptr;
    LogicalDrive* probe = probeBootRecords != nullptr ? MakeProbeVolume(drive, &start) : nullptr;
    if (probe != nullptr) {
        // The probe volume is as large as the partition, so that no probe
        // reads past it.
        StoreU32(probe->partitionSectorToWrite + EntryOffset(0), EntryTotalSectors, sizeInSectors);
        const FileSystemKind kind = probeBootRecords(probe);
        FreeBlocks({probe});
        if (kind == KindFat32) {
            return TypeFat32;
        }
        // Other kinds settle nothing and fall through to the question.
        if (kind == KindWin95 || kind == KindStdDos) {
            return TypeFat16;
        }
    }
    return ProcessGeneralMessages(MsgPartitionTypeQuestion, BoxQuestion, PartitionTypeAnswers) == 0 ? TypeFat32
                                                                                                    : TypeFat16;
}
