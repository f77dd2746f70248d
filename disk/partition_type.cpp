#include "disk/partition_type.h"

#include "disk/bios.h"
#include "disk/partition.h"
#include "ui/message.h"

uint8_t ChoosePartitionType(const PhysicalDrive* drive, uint16_t startHead, uint16_t startCylinder,
                            uint32_t sizeInSectors) {
    (void)drive;
    (void)startHead;
    (void)startCylinder;
    if (sizeInSectors < 32744) {
        return TypeFat12;
    }
    if (sizeInSectors < 65535) {
        return TypeFat16Small;
    }
    if (sizeInSectors < 1048576) {
        return TypeFat16;
    }
    // The boot-record probes of a volume starting there come here with the
    // volume code; until then the user decides.
    return ProcessGeneralMessages(24, BoxQuestion, PartitionTypeAnswers) == 0 ? TypeFat32 : TypeFat16;
}
